// The channel against a driver that answers outside the layouts: whatever
// a reply's lengths and statuses say, nothing is read or written beyond the
// fixed blocks and the caller's buffers (AddressSanitizer watches every
// copy), and every request goes out exactly as laid down.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>

#include "compat/win32/devices.h"
#include "compat/win32/handles.h"
#include "sim/health_device.h"
#include "zxwmisys/platform/health_driver.h"

namespace zx::hw {
namespace {

struct Request {
  DWORD code = 0;
  std::vector<BYTE> in;
  std::size_t out_size = 0;
};

// A device whose replies the test writes.
class ScriptedDevice {
 public:
  using Script = std::function<DWORD(const Request&, std::span<BYTE> out, DWORD& returned)>;

  explicit ScriptedDevice(Script script) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    auto state = state_;
    zx::platform::RegisterDeviceBackend(
        L"VrqHlth", [state](DWORD) { return std::make_shared<Backend>(state); });
    handle_ = OpenHealthDevice();
  }
  ~ScriptedDevice() {
    CloseHandle(handle_);
    zx::platform::RegisterDeviceBackend(L"VrqHlth", nullptr);
  }
  ScriptedDevice(const ScriptedDevice&) = delete;
  ScriptedDevice& operator=(const ScriptedDevice&) = delete;

  HANDLE handle() const { return handle_; }
  const Request& last() const { return state_->last; }

 private:
  struct State {
    Script script;
    Request last;
  };
  class Backend final : public zx::platform::DeviceBackend {
   public:
    explicit Backend(std::shared_ptr<State> state) : state_(std::move(state)) {}
    DWORD Control(DWORD code, std::span<const BYTE> in, std::span<BYTE> out,
                  DWORD& returned) override {
      state_->last = Request{code, std::vector<BYTE>(in.begin(), in.end()), out.size()};
      return state_->script(state_->last, out, returned);
    }

   private:
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

void Put32(std::span<BYTE> out, std::size_t at, DWORD value) { std::memcpy(&out[at], &value, 4); }
DWORD Get32(const std::vector<BYTE>& in, std::size_t at) {
  DWORD value;
  std::memcpy(&value, &in.at(at), 4);
  return value;
}

// A log reply block: status, uint16 at 4, uint32s at 8 and 12, filler bytes.
ScriptedDevice::Script LogReply(BYTE status, DWORD length, DWORD number, BYTE fill = 0xAB) {
  return [=](const Request&, std::span<BYTE> out, DWORD& returned) {
    std::fill(out.begin(), out.end(), fill);
    out[1] = status;
    Put32(out, 8, length);
    Put32(out, 12, number);
    returned = static_cast<DWORD>(out.size());
    return DWORD{ERROR_SUCCESS};
  };
}

TEST(PlatformHostileDriver, ReadRepliesWithLengthsBeyondTheBuffers) {
  struct Case {
    const char* name;
    BYTE status;
    DWORD reply_length;
    DWORD buffer_length;
    int code;
    std::size_t copied;
  };
  const Case cases[] = {
      {"huge length, full buffer", 0, 0xFFFFFFFF, 256, kLogOk, 256},
      {"huge length, small buffer", 0, 0xFFFFFFFF, 40, kLogOk, 40},
      {"length beyond the block", 0, 300, 400, kLogOk, 256},
      {"too small with a huge length", 0x88, 0xFFFFFFFF, 40, kLogBufferTooSmall, 0},
      {"unknown status", 0x01, 12, 256, kLogFailed, 0},
  };
  for (const Case& c : cases) {
    ScriptedDevice device(LogReply(c.status, c.reply_length, 7));
    std::vector<BYTE> buffer(512, 0xEE);
    DWORD length = c.buffer_length, number = 0;
    EXPECT_EQ(LogReadRecord(device.handle(), buffer.data(), &length, &number), c.code) << c.name;
    std::size_t filled = 0;
    while (filled < buffer.size() && buffer[filled] == 0xAB) ++filled;
    EXPECT_EQ(filled, c.copied) << c.name;
    // Beyond the caller's length nothing was touched.
    for (std::size_t i = c.buffer_length; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], 0xEE) << c.name << " byte " << i;
    }
  }
}

TEST(PlatformHostileDriver, UnknownStatusesOfUpdateAndClear) {
  std::vector<BYTE> record(40, 0);
  {
    ScriptedDevice device(LogReply(0x42, 0, 0));
    EXPECT_EQ(LogUpdateRecord(device.handle(), record.data(), 3, 40), kLogOk);
    EXPECT_EQ(LogClear(device.handle(), false), kLogOk);
  }
  {
    ScriptedDevice device(LogReply(0x00, 0, 0));
    EXPECT_EQ(LogUpdateRecord(device.handle(), record.data(), 3, 20),
              kLogFailed);  // no update field
    EXPECT_EQ(LogUpdateRecord(device.handle(), record.data(), 3, 257), kLogFailed);
  }
}

TEST(PlatformHostileDriver, RepliesThatOverflowTheOutputFail) {
  ScriptedDevice device([](const Request&, std::span<BYTE> out, DWORD& returned) {
    returned = static_cast<DWORD>(out.size() + 100);
    return DWORD{ERROR_SUCCESS};
  });
  std::array<BYTE, 256> buffer{};
  DWORD length = 256, number = 0;
  EXPECT_EQ(LogReadRecord(device.handle(), buffer.data(), &length, &number), kLogFailed);
}

TEST(PlatformHostileDriver, HealthDataCountBeyondTheReply) {
  ScriptedDevice device([](const Request&, std::span<BYTE> out, DWORD& returned) {
    std::fill(out.begin(), out.end(), 0xAB);
    out[0] = 0xFF;
    out[1] = 0xFF;  // 65535 bytes "returned"
    returned = static_cast<DWORD>(out.size());
    return DWORD{ERROR_SUCCESS};
  });
  std::array<BYTE, 16> reply;
  reply.fill(0xEE);
  EXPECT_EQ(QueryHealthData(device.handle(), kSelectorLogState, 11, nullptr, 0, reply.data()), 0);
  EXPECT_EQ(device.last().out_size, 14u);  // n + 3
  for (std::size_t i = 0; i < reply.size(); ++i) EXPECT_EQ(reply[i], i < 11 ? 0xAB : 0xEE) << i;
}

TEST(PlatformHostileDriver, RomValueLengthsBeyondTheBlock) {
  ScriptedDevice device([](const Request&, std::span<BYTE> out, DWORD& returned) {
    Put32(out, 0, 0);
    Put32(out, 4, 1000);
    returned = static_cast<DWORD>(out.size());
    return DWORD{ERROR_SUCCESS};
  });
  std::vector<BYTE> buffer(2000, 0xEE);
  DWORD length = 2000;
  EXPECT_EQ(ReadRomVariable(device.handle(), "VRHLS2", buffer.data(), &length), 1);
  EXPECT_EQ(length, 2000u);
  EXPECT_EQ(buffer[0], 0xEE);
  length = 128;
  EXPECT_EQ(ReadRomVariable(device.handle(), "VRHLS2", buffer.data(), &length), 1);
  EXPECT_EQ(length, 1000u);
}

TEST(PlatformHostileDriver, RequestsGoOutAsLaidDown) {
  ScriptedDevice device([](const Request&, std::span<BYTE> out, DWORD& returned) {
    returned = static_cast<DWORD>(out.size());
    return DWORD{ERROR_SUCCESS};
  });
  const HANDLE h = device.handle();

  std::vector<BYTE> record(40, 0x11);
  DWORD number = 0;
  bool flag = false;
  LogAddRecord(h, record.data(), 40, 9, &number, &flag);
  Request r = device.last();
  EXPECT_EQ(r.code, kIoctlLogRequest);
  ASSERT_EQ(r.in.size(), 288u);
  EXPECT_EQ(r.out_size, 288u);
  EXPECT_EQ(Get32(r.in, 0), 0xE800u);
  EXPECT_EQ(Get32(r.in, 4), 9u);
  EXPECT_EQ(Get32(r.in, 8), 40u);
  EXPECT_EQ(Get32(r.in, 12), 0u);
  EXPECT_TRUE(std::all_of(r.in.begin() + 16, r.in.begin() + 32, [](BYTE b) { return b == 0; }));
  EXPECT_EQ(r.in[32], 40);  // the length written into the record
  EXPECT_EQ(r.in[32 + 39], 0x11);
  EXPECT_EQ(r.in[32 + 40], 0);

  std::array<BYTE, 256> buffer{};
  DWORD length = 200;
  number = 17;
  LogReadRecord(h, buffer.data(), &length, &number);
  r = device.last();
  EXPECT_EQ(Get32(r.in, 0), 0xE801u);
  EXPECT_EQ(Get32(r.in, 4), 0u);
  EXPECT_EQ(Get32(r.in, 8), 200u);
  EXPECT_EQ(Get32(r.in, 12), 17u);

  LogUpdateRecord(h, record.data(), 23, 40);
  r = device.last();
  EXPECT_EQ(Get32(r.in, 0), 0xE802u);
  EXPECT_EQ(Get32(r.in, 8), 40u);
  EXPECT_EQ(Get32(r.in, 12), 23u);

  for (bool clear_flag : {true, false}) {
    LogClear(h, clear_flag);
    r = device.last();
    EXPECT_EQ(Get32(r.in, 0), 0xE803u);
    EXPECT_EQ(Get32(r.in, 4), clear_flag ? 1u : 0u);
  }

  const BYTE parameters[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::array<BYTE, 11> reply{};
  QueryHealthData(h, 0x34, 11, parameters, 10, reply.data());
  r = device.last();
  EXPECT_EQ(r.code, kIoctlQueryHealthData);
  EXPECT_EQ(r.in, (std::vector<BYTE>{0x34, 0, 11, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));

  DWORD rom_length = 128;
  ReadRomVariable(h, "VRHLS2", buffer.data(), &rom_length);
  r = device.last();
  EXPECT_EQ(r.code, kIoctlReadRomVariable);
  EXPECT_EQ(r.in, (std::vector<BYTE>{'V', 'R', 'H', 'L', 'S', '2', 0}));
  EXPECT_EQ(r.out_size, 264u);

  const BYTE data[3] = {7, 8, 9};
  WriteRomVariable(h, "VRHLS2", data, 3);
  r = device.last();
  EXPECT_EQ(r.code, kIoctlWriteRomVariable);
  ASSERT_EQ(r.in.size(), 263u);
  EXPECT_EQ(Get32(r.in, 0), 3u);
  EXPECT_EQ(std::memcmp(r.in.data() + 4, "VRHLS2", 7), 0);
  EXPECT_EQ(r.in[259], 0);
  EXPECT_EQ(r.in[260], 7);
  EXPECT_EQ(r.out_size, 9u);

  ReadPhysicalMemory(0x000F0010, 64, buffer.data());
  r = device.last();
  EXPECT_EQ(r.code, kIoctlReadPhysicalMemory);
  EXPECT_EQ(r.in, (std::vector<BYTE>{0x10, 0x00, 0x0F, 0x00}));
  EXPECT_EQ(r.out_size, 64u);
}

}  // namespace
}  // namespace zx::hw
