// A fresh state root for one test: made empty, installed with
// SetStateRoot, removed afterwards. Optionally seeded with the demo
// platform, with the simulated health driver registered.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "compat/win32/state_root.h"
#include "sim/demo_platform.h"
#include "sim/health_driver.h"
#include "sim/health_store.h"

namespace zx::test {

class SimRoot {
 public:
  enum class Seed { kNone, kDevice, kDemo };

  explicit SimRoot(Seed seed = Seed::kDevice) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zxsim-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
    zx::platform::SetStateRoot(path_);
    zx::sim::RegisterHealthDriver();
    if (seed == Seed::kDevice) {
      zx::sim::HealthStore::Open(path_)->SetDevicePresent(true);
    } else if (seed == Seed::kDemo) {
      std::string error;
      EXPECT_TRUE(zx::sim::SeedDemoPlatform(path_, error)) << error;
    }
  }
  SimRoot(const SimRoot&) = delete;
  SimRoot& operator=(const SimRoot&) = delete;
  ~SimRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  zx::sim::HealthStore& store() const { return *zx::sim::HealthStore::Open(path_); }

 private:
  std::filesystem::path path_;
};

}  // namespace zx::test
