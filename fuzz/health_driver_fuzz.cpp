// The health driver's replies as the module reads them: every request of
// the driver channel, and the management-log reader's walk over the
// records (refresh, repair of one entry, repair of all), against a device
// whose every reply comes from the input.
//
// Input: operation bytes, each followed by what that operation needs; the
// device takes its replies from the same input as it is asked: a flag byte
// (bit 7: the request fails), a length word and that many reply bytes.
//
// Checked: codes are the documented ones; a record read copies no more than
// the buffer holds and reports a length that fits the record block; nothing
// is written past the caller's buffers (guard bytes).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "compat/win32/devices.h"
#include "compat/win32/handles.h"
#include "fuzz/fuzz_support.h"
#include "sim/health_device.h"
#include "zxwmisys/framework/provider/data_list.h"
#include "zxwmisys/mgmtlog/quelvan_access.h"
#include "zxwmisys/platform/health_driver.h"

namespace {

// The input the device answers from while one input runs.
std::mutex g_mutex;
zx::fuzz::Input* g_input = nullptr;

class ScriptedDevice final : public zx::platform::DeviceBackend {
 public:
  DWORD Control(DWORD, std::span<const BYTE>, std::span<BYTE> out, DWORD& returned) override {
    returned = 0;
    if (g_input == nullptr) return ERROR_GEN_FAILURE;
    const std::uint8_t flags = g_input->Byte();
    if ((flags & 0x80) != 0) return ERROR_GEN_FAILURE;
    const auto reply = g_input->Bytes(g_input->Word());
    std::fill(out.begin(), out.end(), BYTE{0});
    const std::size_t n = std::min(reply.size(), out.size());
    std::copy_n(reply.begin(), n, out.begin());
    returned = static_cast<DWORD>((flags & 1) != 0 ? out.size() : n);
    return ERROR_SUCCESS;
  }
};

const bool g_registered = [] {
  zx::fuzz::PrivateStateRoot();
  zx::platform::RegisterDeviceBackend(zx::sim::kHealthDeviceName,
                                      [](DWORD) -> std::shared_ptr<zx::platform::DeviceBackend> {
                                        return std::make_shared<ScriptedDevice>();
                                      });
  return true;
}();

constexpr BYTE kGuard = 0xA5;

// A buffer of `size` bytes followed by guard bytes that must stay as they are.
struct Guarded {
  explicit Guarded(std::size_t size) : bytes(size + 16, kGuard), size(size) {}
  BYTE* data() { return bytes.data(); }
  bool Intact() const {
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(size), bytes.end(),
                       [](BYTE b) { return b == kGuard; });
  }
  std::vector<BYTE> bytes;
  std::size_t size;
};

void OneOperation(std::uint8_t op, zx::fuzz::Input& in, HANDLE device) {
  namespace hw = zx::hw;
  switch (op % 9) {
    case 0: {
      Guarded record(256);
      const auto given = in.Bytes(256);
      std::copy(given.begin(), given.end(), record.data());
      const DWORD length = in.Word() % 300;
      DWORD number = 0;
      bool flag = false;
      const int code = hw::LogAddRecord(device, record.data(), length, in.Dword(), &number, &flag);
      ZX_FUZZ_CHECK(code == hw::kLogOk || code == hw::kLogAddNoSuchRecord ||
                    code == hw::kLogFailed);
      ZX_FUZZ_CHECK(record.Intact());
      break;
    }
    case 1: {
      const DWORD capacity = in.Word() % 300;
      Guarded buffer(capacity);
      DWORD length = capacity;
      DWORD number = in.Dword();
      const int code = hw::LogReadRecord(device, buffer.data(), &length, &number);
      ZX_FUZZ_CHECK(code == hw::kLogOk || code == hw::kLogNoMoreRecords ||
                    code == hw::kLogBufferTooSmall || code == hw::kLogFailed);
      if (code == hw::kLogNoMoreRecords) ZX_FUZZ_CHECK(length == 0 && number == 0xFFFFFFFFu);
      ZX_FUZZ_CHECK(buffer.Intact());
      break;
    }
    case 2: {
      Guarded record(256);
      const DWORD length = in.Word() % 300;
      const int code = hw::LogUpdateRecord(device, record.data(), in.Dword(), length);
      ZX_FUZZ_CHECK(code == hw::kLogOk || code == hw::kLogUpdateNoSuchRecord ||
                    code == hw::kLogUpdateRefused || code == hw::kLogFailed);
      ZX_FUZZ_CHECK(record.Intact());
      break;
    }
    case 3: {
      const int code = hw::LogClear(device, (in.Byte() & 1) != 0);
      ZX_FUZZ_CHECK(code == hw::kLogOk || code == hw::kLogFailed);
      break;
    }
    case 4: {
      const WORD reply_length = static_cast<WORD>(in.Word() % 600);
      Guarded reply(reply_length);
      BYTE parameters[16] = {};
      const DWORD parameter_count = in.Byte() % 17;
      const int code = hw::QueryHealthData(device, in.Word(), reply_length, parameters,
                                           parameter_count, reply.data());
      ZX_FUZZ_CHECK(code == 0 || code == 1);
      ZX_FUZZ_CHECK(reply.Intact());
      break;
    }
    case 5: {
      const DWORD capacity = in.Word() % 300;
      Guarded buffer(capacity);
      DWORD length = capacity;
      const int code = hw::ReadRomVariable(device, "VRHLS2", buffer.data(), &length);
      ZX_FUZZ_CHECK(code == 0 || code == 1);
      if (code == 0) ZX_FUZZ_CHECK(length <= capacity);
      ZX_FUZZ_CHECK(buffer.Intact());
      break;
    }
    case 6: {
      const auto data = in.Bytes(in.Word() % 300);
      const int code =
          hw::WriteRomVariable(device, "VRHLS2", data.data(), static_cast<DWORD>(data.size()));
      ZX_FUZZ_CHECK(code == 0 || code == 1);
      break;
    }
    case 7: {
      const DWORD length = in.Word() % 4096;
      Guarded buffer(length);
      hw::ReadPhysicalMemory(0xF0000u + in.Word(), length, buffer.data());
      ZX_FUZZ_CHECK(buffer.Intact());
      break;
    }
    default: {
      // The reader's walk: the log state, then records one by one.
      zx::mgmtlog::CZXQuelvanAccess reader;
      {
        zx::provider::ListLock lock(reader);
        reader.Refresh(nullptr);
        for (std::size_t i = 0; i < reader.Count(); ++i) {
          const auto& entry = reader.Item(i);
          ZX_FUZZ_CHECK(entry.Description().size() < 256);
        }
      }
      const std::uint8_t what = in.Byte();
      if ((what & 1) != 0) reader.RepairEntry(in.Dword());
      if ((what & 2) != 0) reader.RepairAllEntries();
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  zx::fuzz::Input input(bytes, size);
  std::lock_guard lock(g_mutex);
  g_input = &input;
  HANDLE device = zx::hw::OpenHealthDevice();
  ZX_FUZZ_CHECK(device != INVALID_HANDLE_VALUE);
  for (int step = 0; step < 16 && !input.Empty(); ++step) OneOperation(input.Byte(), input, device);
  CloseHandle(device);
  g_input = nullptr;
  return 0;
}
