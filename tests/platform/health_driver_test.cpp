// The module's driver channel against the simulated health driver.
#include "zxwmisys/platform/health_driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>

#include "compat/win32/clock.h"
#include "compat/win32/handles.h"
#include "sim/health_store.h"
#include "sim/log_record.h"
#include "sim/smbios_image.h"
#include "tests/sim/sim_test_root.h"

namespace zx::hw {
namespace {

using zx::test::SimRoot;

// An open device handle for one test.
class Device {
 public:
  Device() : handle_(OpenHealthDevice()) {}
  ~Device() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

std::vector<BYTE> Record(WORD event_class, WORD code, std::size_t data_size = 8) {
  zx::sim::RecordFields f;
  f.event_class = event_class;
  f.code = code;
  f.severity = zx::sim::kSeverityCaution;
  f.created = zx::sim::RecordTime{2023, 5, 8, 3, 44};
  f.updated = f.created;
  f.data.assign(data_size, 0x5A);
  return zx::sim::BuildRecord(f);
}

DWORD Add(HANDLE device, std::vector<BYTE> record) {
  DWORD number = 0;
  bool flag = true;
  EXPECT_EQ(
      LogAddRecord(device, record.data(), static_cast<DWORD>(record.size()), 0, &number, &flag),
      kLogOk);
  EXPECT_FALSE(flag);
  return number;
}

TEST(PlatformHealthDriver, WithoutTheDeviceEveryOperationFails) {
  SimRoot root(SimRoot::Seed::kNone);
  HANDLE device = OpenHealthDevice();
  ASSERT_EQ(device, INVALID_HANDLE_VALUE);
  auto record = Record(33, 2);
  const auto length = static_cast<DWORD>(record.size());
  DWORD number = 0, read_length = 256;
  bool flag = false;
  std::array<BYTE, 256> buffer{};
  std::array<BYTE, 11> state{};
  DWORD rom_length = 128;
  struct Case {
    const char* operation;
    int code;
    int expected;
  };
  const Case cases[] = {
      {"LogAddRecord", LogAddRecord(device, record.data(), length, 0, &number, &flag), 127},
      {"LogReadRecord", LogReadRecord(device, buffer.data(), &read_length, &number), 127},
      {"LogUpdateRecord", LogUpdateRecord(device, record.data(), 1, length), 127},
      {"LogClear", LogClear(device, true), 127},
      {"QueryHealthData", QueryHealthData(device, kSelectorLogState, 11, nullptr, 0, state.data()),
       1},
      {"ReadRomVariable", ReadRomVariable(device, "VRHLS2", buffer.data(), &rom_length), 1},
      {"WriteRomVariable", WriteRomVariable(device, "VRHLS2", buffer.data(), 4), 1},
      {"ReadPhysicalMemory", ReadPhysicalMemory(0xF0000, 16, buffer.data()) ? 1 : 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, c.expected) << c.operation;

  // A root whose device was switched off, or is "absent" by fault, is the same.
  SimRoot off;
  off.store().SetDevicePresent(false);
  EXPECT_EQ(OpenHealthDevice(), INVALID_HANDLE_VALUE);
  off.store().SetDevicePresent(true);
  off.store().SetFault(zx::sim::kFaultAbsent, 0);
  EXPECT_EQ(OpenHealthDevice(), INVALID_HANDLE_VALUE);
}

TEST(PlatformHealthDriver, AddNumbersTheRecordAndAWalkReadsItBack) {
  SimRoot root;
  Device device;
  ASSERT_NE(device.get(), INVALID_HANDLE_VALUE);
  auto record = Record(2, 2);
  record[0] = record[1] = 0;  // the add writes the length itself
  DWORD number = 0;
  bool flag = true;
  ASSERT_EQ(LogAddRecord(device.get(), record.data(), static_cast<DWORD>(record.size()), 0, &number,
                         &flag),
            kLogOk);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(record[0], record.size());
  EXPECT_EQ(record[2], 1);  // EventID
  Add(device.get(), Record(3, 1, 20));
  Add(device.get(), Record(11, 1, 0));

  // The walk of the log readers: 0 first, then the returned number + 1.
  std::vector<DWORD> numbers, lengths;
  std::array<BYTE, 256> buffer{};
  DWORD next = 0, length = 0;
  int code = kLogOk;
  for (int guard = 0; guard < 10; ++guard) {
    length = 256;
    DWORD asked = next;
    code = LogReadRecord(device.get(), buffer.data(), &length, &asked);
    if (code != kLogOk) break;
    numbers.push_back(asked);
    lengths.push_back(length);
    EXPECT_EQ(buffer[2], asked);
    next = asked + 1;
  }
  EXPECT_EQ(numbers, (std::vector<DWORD>{1, 2, 3}));
  EXPECT_EQ(lengths, (std::vector<DWORD>{36, 48, 28}));
  // Past the last record: 1, length 0, number 0xFFFFFFFF.
  EXPECT_EQ(code, kLogNoMoreRecords);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(next, 4u);
  DWORD past = 4;
  length = 256;
  EXPECT_EQ(LogReadRecord(device.get(), buffer.data(), &length, &past), kLogNoMoreRecords);
  EXPECT_EQ(past, 0xFFFFFFFFu);
}

TEST(PlatformHealthDriver, ReadIntoASmallBufferCopiesNothing) {
  SimRoot root;
  Device device;
  const DWORD n = Add(device.get(), Record(3, 1, 12));  // 40 bytes
  std::array<BYTE, 32> buffer;
  buffer.fill(0xEE);
  DWORD length = 20, number = 0;
  EXPECT_EQ(LogReadRecord(device.get(), buffer.data(), &length, &number), kLogBufferTooSmall);
  EXPECT_EQ(length, 40u);
  EXPECT_EQ(number, n);
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], i < 20 ? 0 : 0xEE) << i;  // zeroed up to its length, no further
  }
}

TEST(PlatformHealthDriver, UpdateStampsTheLocalTimeAndRewritesInPlace) {
  SimRoot root;
  Device device;
  const char* old_tz = getenv("TZ");
  const std::string saved_tz = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "UTC", 1);
  auto clock = std::make_shared<zx::platform::ManualClock>(
      std::chrono::sys_days{std::chrono::year{2024} / 6 / 1} + std::chrono::hours{12} +
      std::chrono::minutes{34});
  auto previous = zx::platform::InstallClock(clock);

  const DWORD n = Add(device.get(), Record(2, 2));
  std::array<BYTE, 256> buffer{};
  DWORD length = 256, number = n;
  ASSERT_EQ(LogReadRecord(device.get(), buffer.data(), &length, &number), kLogOk);
  buffer[7] = zx::sim::kSeverityRepaired;
  EXPECT_EQ(LogUpdateRecord(device.get(), buffer.data(), n, length), kLogOk);
  const std::array<BYTE, 6> stamp = {20, 24, 6, 1, 12, 34};
  EXPECT_TRUE(std::equal(stamp.begin(), stamp.end(), buffer.begin() + 18));

  std::array<BYTE, 256> again{};
  length = 256;
  number = 0;
  ASSERT_EQ(LogReadRecord(device.get(), again.data(), &length, &number), kLogOk);
  EXPECT_EQ(number, n);
  EXPECT_EQ(again, buffer);
  EXPECT_EQ(root.store().State().record_count, 1u);

  zx::platform::InstallClock(previous);
  if (old_tz != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

TEST(PlatformHealthDriver, UpdateCodes) {
  struct Case {
    const char* name;
    const char* fault;
    DWORD value;
    int code;
    bool changed;
  };
  const Case cases[] = {
      {"accepted", nullptr, 0, kLogOk, true},
      {"refused", zx::sim::kFaultUpdateRefused, 0, kLogUpdateRefused, false},
      {"unknown status", zx::sim::kFaultUpdateStatus, 0x5A, kLogOk, false},
      {"no such record", nullptr, 0, kLogUpdateNoSuchRecord, false},
  };
  for (const Case& c : cases) {
    SimRoot root;
    Device device;
    const DWORD n = Add(device.get(), Record(2, 2));
    if (c.fault != nullptr) root.store().SetFault(c.fault, c.value);
    auto record = Record(2, 5);
    const DWORD target = c.code == kLogUpdateNoSuchRecord ? n + 7 : n;
    EXPECT_EQ(
        LogUpdateRecord(device.get(), record.data(), target, static_cast<DWORD>(record.size())),
        c.code)
        << c.name;
    const auto stored = zx::sim::ParseRecord(root.store().Records().at(0).bytes);
    EXPECT_EQ(stored->code, c.changed ? 5 : 2) << c.name;
  }
}

TEST(PlatformHealthDriver, AddCodes) {
  struct Case {
    const char* name;
    std::optional<DWORD> refused_status;
    std::size_t length;
    int code;
  };
  const Case cases[] = {
      {"status 0x87", 0x87, 36, kLogAddNoSuchRecord},
      {"status 0x88", 0x88, 36, kLogFailed},
      {"other status", 0x33, 36, kLogFailed},
      {"record over 256 bytes", std::nullopt, 257, kLogFailed},
      {"record without an EventID field", std::nullopt, 5, kLogFailed},
      {"driver refuses a record shorter than a header", std::nullopt, 20, kLogFailed},
  };
  for (const Case& c : cases) {
    SimRoot root;
    Device device;
    if (c.refused_status) root.store().SetFault(zx::sim::kFaultAddRefused, *c.refused_status);
    std::vector<BYTE> record(300, 0);
    DWORD number = 0xABCD;
    bool flag = false;
    EXPECT_EQ(
        LogAddRecord(device.get(), record.data(), static_cast<DWORD>(c.length), 0, &number, &flag),
        c.code)
        << c.name;
    EXPECT_EQ(number, 0xABCDu) << c.name;
    EXPECT_EQ(root.store().State().record_count, 0u) << c.name;
  }
}

TEST(PlatformHealthDriver, ClearAndTheLogStateStamp) {
  SimRoot root;
  Device device;
  auto stamp = [&] {
    std::array<BYTE, 11> state{};
    EXPECT_EQ(QueryHealthData(device.get(), kSelectorLogState, kLogStateReplyLength, nullptr, 0,
                              state.data()),
              0);
    DWORD value;
    std::memcpy(&value, state.data() + 5, 4);
    return value;
  };
  const DWORD empty = stamp();
  Add(device.get(), Record(2, 2));
  const DWORD one = stamp();
  EXPECT_NE(one, empty);
  std::array<BYTE, 256> buffer{};
  DWORD length = 256, number = 0;
  LogReadRecord(device.get(), buffer.data(), &length, &number);
  EXPECT_EQ(stamp(), one);  // reading changes nothing

  root.store().SetFault(zx::sim::kFaultClear, 0);
  EXPECT_EQ(LogClear(device.get(), true), kLogFailed);
  EXPECT_EQ(root.store().State().record_count, 1u);
  root.store().ClearFault(zx::sim::kFaultClear);
  EXPECT_EQ(LogClear(device.get(), true), kLogOk);
  EXPECT_EQ(root.store().State().record_count, 0u);
  EXPECT_NE(stamp(), one);

  root.store().SetFault(zx::sim::kFaultLogState, 0);
  std::array<BYTE, 11> state{};
  EXPECT_EQ(QueryHealthData(device.get(), kSelectorLogState, 11, nullptr, 0, state.data()), 1);
  EXPECT_EQ(QueryHealthData(device.get(), 0x35, 11, nullptr, 0, state.data()), 1);
}

TEST(PlatformHealthDriver, RomVariables) {
  SimRoot root;
  Device device;
  const BYTE value[] = {'A', 'B', 'C', 'D', 'E', 0};
  ASSERT_EQ(WriteRomVariable(device.get(), "VRHLS2", value, 6), 0);

  struct Case {
    const char* name;
    const char* fault;
    DWORD status;
    const char* variable;
    DWORD length;
    int code;
    DWORD length_after;
    bool copied;
  };
  const Case cases[] = {
      {"whole value", nullptr, 0, "VRHLS2", 128, 0, 6, true},
      {"exact buffer", nullptr, 0, "VRHLS2", 6, 0, 6, true},
      {"short buffer", nullptr, 0, "VRHLS2", 4, 1, 6, false},
      {"no such variable", nullptr, 0, "VRNONE", 128, 1, 128, false},
      {"status 0x86", zx::sim::kFaultRomRead, 0x86, "VRHLS2", 128, 1, 128, false},
      {"status 0x88", zx::sim::kFaultRomRead, 0x88, "VRHLS2", 128, 1, 128, false},
      {"unknown status", zx::sim::kFaultRomRead, 0x42, "VRHLS2", 128, 0, 128, false},
  };
  for (const Case& c : cases) {
    if (c.fault != nullptr) root.store().SetFault(c.fault, c.status);
    std::array<BYTE, 128> buffer;
    buffer.fill(0xEE);
    DWORD length = c.length;
    EXPECT_EQ(ReadRomVariable(device.get(), c.variable, buffer.data(), &length), c.code) << c.name;
    EXPECT_EQ(length, c.length_after) << c.name;
    EXPECT_EQ(buffer[0], c.copied ? 'A' : 0xEE) << c.name;
    EXPECT_EQ(buffer[6], 0xEE) << c.name;
    root.store().ClearFaults();
  }

  root.store().SetFault(zx::sim::kFaultRomWrite, 0x86);
  EXPECT_EQ(WriteRomVariable(device.get(), "VRHLS2", value, 2), 1);
  root.store().SetFault(zx::sim::kFaultRomWrite, 0x42);
  EXPECT_EQ(WriteRomVariable(device.get(), "VRHLS2", value, 2), 0);  // reported as written
  root.store().ClearFaults();
  EXPECT_EQ(root.store().RomVariable("VRHLS2")->size(), 6u);  // neither write stored
  const std::string long_name(256, 'N');
  EXPECT_EQ(WriteRomVariable(device.get(), long_name.c_str(), value, 2), 1);
  const std::string longest(255, 'N');
  EXPECT_EQ(WriteRomVariable(device.get(), longest.c_str(), value, 2), 0);
  EXPECT_TRUE(root.store().RomVariable(longest));
}

TEST(PlatformHealthDriver, PhysicalMemoryHoldsTheEntryPoint) {
  SimRoot root(SimRoot::Seed::kDemo);
  const std::size_t handles = zx::platform::OpenHandleCount();
  std::array<BYTE, 4> anchor{};
  ASSERT_TRUE(ReadPhysicalMemory(zx::sim::kEntryPointAddress, 4, anchor.data()));
  EXPECT_EQ(std::memcmp(anchor.data(), "_SM_", 4), 0);
  root.store().SetFault(zx::sim::kFaultPhysicalMemory, 0);
  EXPECT_FALSE(ReadPhysicalMemory(zx::sim::kEntryPointAddress, 4, anchor.data()));
  EXPECT_EQ(zx::platform::OpenHandleCount(), handles);  // opened and closed per read
}

}  // namespace
}  // namespace zx::hw
