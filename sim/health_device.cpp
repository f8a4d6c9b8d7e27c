#include "sim/health_device.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "compat/win32/byte_order.h"
#include "compat/win32/state_root.h"
#include "sim/health_store.h"
#include "sim/log_record.h"
#include "sim/platform_data.h"
#include "sim/platform_services.h"
#include "sim/sqlite_store.h"

namespace zx::sim {
namespace {

std::uint8_t StatusByte(std::uint32_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

// A record the driver accepts: a whole header, at most 256 bytes, all of it
// inside the request.
bool AcceptableRecord(std::uint32_t length, std::size_t in_size) {
  return length >= kRecordHeaderSize && length <= kMaxRecordSize && 32 + length <= in_size;
}

// A record changed (Repair) or the log cleared through the driver is told
// to the rest of the management stack as a logged event is:
// ZX_IndicationToLogEvent moves, so that every other process on the root
// (a service's log cache, a watch) reads the log again. The change itself
// is made already; a counter the registry refuses costs the others that
// notice, not the request.
void NoteLogChanged() {
  try {
    AdvanceChangeCounter(L"ZX_IndicationToLogEvent");
  } catch (const std::exception&) {
  }
}

DWORD LogRequest(HealthStore& store, std::span<const BYTE> in, std::span<BYTE> out,
                 DWORD& returned) {
  if (in.size() < 32) return ERROR_INVALID_PARAMETER;
  if (out.size() < kLogBlockSize) return ERROR_INSUFFICIENT_BUFFER;
  returned = static_cast<DWORD>(kLogBlockSize);
  const std::uint32_t length = bytes::Le32(in, 8);
  const std::uint32_t number = bytes::Le32(in, 12);
  switch (bytes::Le32(in, 0)) {
    case kLogAdd: {
      if (const auto status = store.Fault(kFaultAddRefused)) {
        out[1] = StatusByte(*status);
        return ERROR_SUCCESS;
      }
      if (!AcceptableRecord(length, in.size())) {
        out[1] = kStatusTooSmall;
        return ERROR_SUCCESS;
      }
      // Whoever logs a record signals it (zxsim log add unless
      // --no-signal); the module's own add after a clear happens under the
      // log's lock with the clear, which has signalled.
      const AddResult added = store.Add(in.subspan(32, length));
      bytes::PutLe16(out, 4, added.wrapped ? 1 : 0);
      bytes::PutLe32(out, 12, added.number);
      out[1] = kStatusSuccess;
      return ERROR_SUCCESS;
    }
    case kLogRead: {
      const DriverRead read = store.ReadForDriver(number);
      const auto& record = read.record;
      if (!record) {
        out[1] = kStatusNoRecord;
        return ERROR_SUCCESS;
      }
      if (read.readable && record->position >= *read.readable) return ERROR_GEN_FAILURE;
      const auto size = static_cast<std::uint32_t>(record->bytes.size());
      bytes::PutLe32(out, 8, size);
      bytes::PutLe32(out, 12, record->number);
      if (size > length || size > kMaxRecordSize) {
        out[1] = kStatusTooSmall;
        return ERROR_SUCCESS;
      }
      std::copy(record->bytes.begin(), record->bytes.end(), out.begin() + 32);
      out[1] = kStatusSuccess;
      return ERROR_SUCCESS;
    }
    case kLogUpdate: {
      if (store.Fault(kFaultUpdateRefused)) {
        out[1] = kStatusTooSmall;
        return ERROR_SUCCESS;
      }
      if (const auto status = store.Fault(kFaultUpdateStatus)) {
        out[1] = StatusByte(*status);
        return ERROR_SUCCESS;
      }
      if (!AcceptableRecord(length, in.size())) {
        out[1] = kStatusTooSmall;
        return ERROR_SUCCESS;
      }
      if (!store.Update(number, in.subspan(32, length))) {
        out[1] = kStatusNoRecord;
        return ERROR_SUCCESS;
      }
      NoteLogChanged();
      out[1] = kStatusSuccess;
      return ERROR_SUCCESS;
    }
    case kLogClear:
      // The flag in byte 4 is accepted and changes nothing: the simulated
      // log always drops every record.
      if (store.Fault(kFaultClear)) return ERROR_GEN_FAILURE;
      store.Clear();
      NoteLogChanged();
      out[1] = kStatusSuccess;
      return ERROR_SUCCESS;
    default:
      out[1] = kStatusBadRequest;
      return ERROR_SUCCESS;
  }
}

DWORD QueryHealthData(HealthStore& store, std::span<const BYTE> in, std::span<BYTE> out,
                      DWORD& returned) {
  if (in.size() < 4) return ERROR_INVALID_PARAMETER;
  if (out.size() < 2) return ERROR_INSUFFICIENT_BUFFER;
  if (bytes::Le16(in, 0) != kSelectorLogState) return ERROR_NOT_SUPPORTED;
  if (store.Fault(kFaultLogState)) return ERROR_GEN_FAILURE;
  const LogState state = store.State();
  BYTE data[kLogStateSize] = {};
  std::span<BYTE> reply(data);
  reply[0] = 1;
  bytes::PutLe32(reply, 1, state.record_count);
  bytes::PutLe32(reply, 5, state.change_stamp);
  const std::uint32_t room =
      state.capacity > state.record_count ? state.capacity - state.record_count : 0;
  bytes::PutLe16(reply, 9, static_cast<std::uint16_t>(std::min<std::uint32_t>(room, 0xFFFF)));
  const std::size_t m =
      std::min({kLogStateSize, static_cast<std::size_t>(bytes::Le16(in, 2)), out.size() - 2});
  bytes::PutLe16(out, 0, static_cast<std::uint16_t>(m));
  std::copy_n(data, m, out.begin() + 2);
  returned = static_cast<DWORD>(2 + m);
  return ERROR_SUCCESS;
}

DWORD ReadRomVariable(HealthStore& store, std::span<const BYTE> in, std::span<BYTE> out,
                      DWORD& returned) {
  const auto nul = std::find(in.begin(), in.end(), BYTE{0});
  if (nul == in.end()) return ERROR_INVALID_PARAMETER;
  if (out.size() < 8) return ERROR_INSUFFICIENT_BUFFER;
  returned = 8;
  const std::string name(in.begin(), nul);
  if (const auto status = store.Fault(kFaultRomRead)) {
    bytes::PutLe32(out, 0, *status);
    return ERROR_SUCCESS;
  }
  const auto value = name.empty() ? std::nullopt : store.RomVariable(name);
  if (!value) {
    bytes::PutLe32(out, 0, kStatusNoVariable);
    return ERROR_SUCCESS;
  }
  bytes::PutLe32(out, 4, static_cast<std::uint32_t>(value->size()));
  if (value->size() > out.size() - 8 || value->size() > kRomValueMax) {
    bytes::PutLe32(out, 0, kStatusTooSmall);
    return ERROR_SUCCESS;
  }
  std::copy(value->begin(), value->end(), out.begin() + 8);
  returned = static_cast<DWORD>(8 + value->size());
  return ERROR_SUCCESS;
}

DWORD WriteRomVariable(HealthStore& store, std::span<const BYTE> in, std::span<BYTE> out,
                       DWORD& returned) {
  if (in.size() < 4 + kRomNameField) return ERROR_INVALID_PARAMETER;
  if (out.size() < 4) return ERROR_INSUFFICIENT_BUFFER;
  returned = 4;
  const std::uint32_t length = bytes::Le32(in, 0);
  const auto field = in.subspan(4, kRomNameField);
  const auto nul = std::find(field.begin(), field.end(), BYTE{0});
  if (nul == field.end() || nul == field.begin() || length > kRomValueMax ||
      length > in.size() - (4 + kRomNameField)) {
    bytes::PutLe32(out, 0, kStatusTooSmall);
    return ERROR_SUCCESS;
  }
  if (const auto status = store.Fault(kFaultRomWrite)) {
    bytes::PutLe32(out, 0, *status);
    return ERROR_SUCCESS;
  }
  store.SetRomVariable(std::string(field.begin(), nul), in.subspan(4 + kRomNameField, length));
  bytes::PutLe32(out, 0, kStatusSuccess);
  return ERROR_SUCCESS;
}

DWORD ReadPhysicalMemory(const std::filesystem::path& root, HealthStore& store,
                         std::span<const BYTE> in, std::span<BYTE> out, DWORD& returned) {
  if (in.size() < 4) return ERROR_INVALID_PARAMETER;
  if (store.Fault(kFaultPhysicalMemory)) return ERROR_GEN_FAILURE;
  // Without an image (or with one a 2.x entry point cannot name) the
  // memory holds no tables: every byte reads as 0.
  PhysicalMemory memory;
  std::string error;
  if (const auto image = CurrentSmbios(root, error); image && image->table.size() <= 0xFFFF) {
    memory = PhysicalMemory(*image);
  }
  if (!memory.Read(bytes::Le32(in, 0), out)) return ERROR_INVALID_PARAMETER;
  returned = static_cast<DWORD>(out.size());
  return ERROR_SUCCESS;
}

DWORD Dispatch(const std::filesystem::path& root, HealthStore& store, DWORD code,
               std::span<const BYTE> in, std::span<BYTE> out, DWORD& returned) {
  switch (code) {
    case kIoctlLogRequest:
      return LogRequest(store, in, out, returned);
    case kIoctlQueryHealthData:
      return QueryHealthData(store, in, out, returned);
    case kIoctlReadRomVariable:
      return ReadRomVariable(store, in, out, returned);
    case kIoctlWriteRomVariable:
      return WriteRomVariable(store, in, out, returned);
    case kIoctlReadPhysicalMemory:
      return ReadPhysicalMemory(root, store, in, out, returned);
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

// One open device: the root's store is looked up at the first request and
// kept while its database file stays the same, so that a request costs one
// look at the file rather than building its path and opening the store
// again. A database removed or made anew in between is noticed as before.
class HealthBackend final : public zx::platform::DeviceBackend {
 public:
  explicit HealthBackend(std::filesystem::path root)
      : root_(std::move(root)), database_(HealthDatabasePath(root_)) {}
  DWORD Control(DWORD code, std::span<const BYTE> in, std::span<BYTE> out,
                DWORD& returned) override {
    returned = 0;
    try {
      struct stat info {};
      if (stat(database_.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return ERROR_DEV_NOT_EXIST;
      }
      const FileId file{info.st_dev, info.st_ino};
      if (!store_ || file != file_) {
        store_ = HealthStore::Open(root_);
        file_ = file;
      }
      return Dispatch(root_, *store_, code, in, out, returned);
    } catch (const std::exception&) {
      returned = 0;
      return ERROR_GEN_FAILURE;
    }
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path database_;
  std::shared_ptr<HealthStore> store_;
  FileId file_;
};

}  // namespace

DWORD HandleHealthRequest(const std::filesystem::path& root, DWORD code, std::span<const BYTE> in,
                          std::span<BYTE> out, DWORD& returned) {
  returned = 0;
  try {
    if (!HealthStore::Exists(root)) return ERROR_DEV_NOT_EXIST;
    return Dispatch(root, *HealthStore::Open(root), code, in, out, returned);
  } catch (const std::exception&) {
    returned = 0;
    return ERROR_GEN_FAILURE;
  }
}

bool HealthDevicePresent(const std::filesystem::path& root) {
  try {
    if (!HealthStore::Exists(root)) return false;
    auto store = HealthStore::Open(root);
    return store->DevicePresent() && !store->Fault(kFaultAbsent);
  } catch (const std::exception&) {
    return false;
  }
}

std::shared_ptr<zx::platform::DeviceBackend> OpenSimulatedHealthDevice(
    const std::filesystem::path& root) {
  if (!HealthDevicePresent(root)) return nullptr;
  return std::make_shared<HealthBackend>(root);
}

void RegisterHealthDriver() {
  zx::platform::RegisterDeviceBackend(kHealthDeviceName, [](DWORD) {
    return OpenSimulatedHealthDevice(zx::platform::StateRoot());
  });
}

}  // namespace zx::sim
