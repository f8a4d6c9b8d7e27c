// What the management-log tests share: a fresh state root per test with the
// simulated health driver, the module's string table, UTC as the time zone,
// record and counter helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compat/win32/library.h"
#include "compat/win32/registry.h"
#include "compat/win32/resources.h"
#include "compat/win32/state_root.h"
#include "sim/health_store.h"
#include "sim/log_record.h"
#include "tests/sim/sim_test_root.h"
#include "zxwmisys/framework/resource_strings.h"
#include "zxwmisys/mgmtlog/quelvan_access.h"
#include "zxwmisys/platform/smbios.h"
#include "zxwmisys/resources/string_table.h"

namespace zx::test {

// The module is not loaded in the test program: its string table is served
// for the handle the text loader finds for the module's file name.
class MgmtlogTexts : public ::testing::Environment {
 public:
  void SetUp() override {
    zx::platform::RegisterStringResources(GetModuleHandleW(zx::framework::kModuleFileName),
                                          &zx_string_resources);
  }
};

// Sets or removes one volatile change counter.
inline void SetCounter(const wchar_t* key_path, const wchar_t* value_name,
                       std::optional<DWORD> value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (value) {
    const DWORD data = *value;
    EXPECT_EQ(RegSetValueExW(key, value_name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                             sizeof(data)),
              ERROR_SUCCESS);
  } else {
    RegDeleteValueW(key, value_name);
  }
  RegCloseKey(key);
}

inline void SetLogCounter(std::optional<DWORD> value) {
  SetCounter(zx::mgmtlog::kLogEventCounterKey, zx::mgmtlog::kLogEventCounterValue, value);
}
inline void SetProcessorCounter(std::optional<DWORD> value) {
  SetCounter(zx::mgmtlog::kProcessorEventCounterKey, zx::mgmtlog::kProcessorEventCounterValue,
             value);
}

// A record of the system's kind: header 1, the given class, code and
// severity, created and updated at `time`, data as given.
inline zx::sim::RecordFields Fields(
    std::uint16_t event_class, std::uint16_t code, std::uint8_t severity,
    std::optional<zx::sim::RecordTime> time = zx::sim::RecordTime{2023, 5, 8, 3, 44},
    std::vector<std::uint8_t> data = {}) {
  zx::sim::RecordFields f;
  f.event_class = event_class;
  f.code = code;
  f.severity = severity;
  f.created = time;
  f.updated = time;
  f.data = std::move(data);
  return f;
}

// A fresh root per test with the simulated driver present and an empty log,
// or the demo platform; the time zone is UTC so that record times read back
// unchanged, and the SMBIOS table is loaded from this root. The root is made
// in the constructor, before the members of a derived fixture: a reader
// member makes its named mutex in the root in force when it is built.
class MgmtlogTest : public ::testing::Test {
 protected:
  explicit MgmtlogTest(SimRoot::Seed seed = SimRoot::Seed::kDevice)
      : root_(std::make_unique<SimRoot>(seed)) {
    setenv("TZ", "UTC", 1);
    zx::hw::LoadSmbios();
  }

  zx::sim::HealthStore& store() { return root_->store(); }
  // Adds a record as an agent would and returns its number.
  std::uint32_t Add(const zx::sim::RecordFields& fields) {
    return store().Add(zx::sim::BuildRecord(fields)).number;
  }
  // Adds raw bytes as they stand (whatever their length field says).
  std::uint32_t AddBytes(const std::vector<std::uint8_t>& bytes) {
    return store().Add(bytes).number;
  }
  void Fault(const char* name, std::uint32_t value = 0) { store().SetFault(name, value); }
  void NoFault(const char* name) { store().ClearFault(name); }

 private:
  std::unique_ptr<SimRoot> root_;
};

}  // namespace zx::test
