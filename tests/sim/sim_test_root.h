// A fresh state root for one test (a ScratchRoot) with the simulated health
// driver registered, optionally seeded with the device or the demo platform.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "compat/win32/state_root.h"
#include "sim/demo_platform.h"
#include "sim/health_device.h"
#include "sim/health_store.h"
#include "tests/support/scratch_dir.h"

namespace zx::test {

class SimRoot : public ScratchRoot {
 public:
  enum class Seed { kNone, kDevice, kDemo };

  explicit SimRoot(Seed seed = Seed::kDevice) : ScratchRoot("zxsim") {
    zx::sim::RegisterHealthDriver();
    if (seed == Seed::kDevice) {
      zx::sim::HealthStore::Open(path())->SetDevicePresent(true);
    } else if (seed == Seed::kDemo) {
      std::string error;
      EXPECT_TRUE(zx::sim::SeedDemoPlatform(path(), error)) << error;
    }
  }

  zx::sim::HealthStore& store() const { return *zx::sim::HealthStore::Open(path()); }
};
}  // namespace zx::test
