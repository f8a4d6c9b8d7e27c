#include "ipmi/ipmi_health_device.h"

#include <algorithm>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compat/win32/byte_order.h"
#include "ipmi/rom_asset_tag.h"
#include "sim/health_device.h"
#include "sim/log_record.h"
#include "sim/smbios_image.h"

namespace zx::ipmi {
namespace {

using sim::kLogBlockSize;

bool AcceptableRecord(std::uint32_t length, std::size_t in_size) {
  return length >= sim::kRecordHeaderSize && length <= sim::kMaxRecordSize &&
         32 + length <= in_size;
}

class IndexHealthDevice final : public zx::platform::DeviceBackend {
 public:
  IndexHealthDevice(std::shared_ptr<HealthLog> log, SmbiosSource smbios)
      : platform_(std::move(log)), smbios_(std::move(smbios)) {}

  DWORD Control(DWORD code, std::span<const BYTE> in, std::span<BYTE> out,
                DWORD& returned) override {
    returned = 0;
    try {
      switch (code) {
        case sim::kIoctlLogRequest:
          return LogRequest(in, out, returned);
        case sim::kIoctlQueryHealthData:
          return QueryHealthData(in, out, returned);
        case sim::kIoctlReadRomVariable:
          return ReadRomVariable(in, out, returned);
        case sim::kIoctlWriteRomVariable:
          return RefuseRomWrite(out, returned);
        case sim::kIoctlReadPhysicalMemory:
          return ReadPhysicalMemory(in, out, returned);
        default:
          return ERROR_INVALID_FUNCTION;
      }
    } catch (const std::exception&) {
      returned = 0;
      return ERROR_GEN_FAILURE;
    }
  }

 private:
  DWORD LogRequest(std::span<const BYTE> in, std::span<BYTE> out, DWORD& returned) {
    if (in.size() < 32) return ERROR_INVALID_PARAMETER;
    if (out.size() < kLogBlockSize) return ERROR_INSUFFICIENT_BUFFER;
    returned = static_cast<DWORD>(kLogBlockSize);
    const std::uint32_t length = bytes::Le32(in, 8);
    const std::uint32_t number = bytes::Le32(in, 12);
    switch (bytes::Le32(in, 0)) {
      case sim::kLogAdd: {
        if (!AcceptableRecord(length, in.size())) {
          out[1] = sim::kStatusTooSmall;
          return ERROR_SUCCESS;
        }
        bytes::PutLe32(out, 12, platform_->AddRecord(in.subspan(32, length)));
        out[1] = sim::kStatusSuccess;
        return ERROR_SUCCESS;
      }
      case sim::kLogRead: {
        const auto record = platform_->ReadRecord(number);
        if (!record) {
          out[1] = sim::kStatusNoRecord;
          return ERROR_SUCCESS;
        }
        const auto size = static_cast<std::uint32_t>(record->record.size());
        bytes::PutLe32(out, 8, size);
        bytes::PutLe32(out, 12, record->number);
        if (size > length || size > sim::kMaxRecordSize) {
          out[1] = sim::kStatusTooSmall;
          return ERROR_SUCCESS;
        }
        std::copy(record->record.begin(), record->record.end(), out.begin() + 32);
        out[1] = sim::kStatusSuccess;
        return ERROR_SUCCESS;
      }
      case sim::kLogUpdate:
        if (!AcceptableRecord(length, in.size())) {
          out[1] = sim::kStatusTooSmall;
          return ERROR_SUCCESS;
        }
        out[1] = platform_->UpdateRecord(number, in.subspan(32, length)) ? sim::kStatusSuccess
                                                                         : sim::kStatusNoRecord;
        return ERROR_SUCCESS;
      case sim::kLogClear:
        platform_->ClearLog();
        out[1] = sim::kStatusSuccess;
        return ERROR_SUCCESS;
      default:
        out[1] = sim::kStatusBadRequest;
        return ERROR_SUCCESS;
    }
  }

  DWORD QueryHealthData(std::span<const BYTE> in, std::span<BYTE> out, DWORD& returned) {
    if (in.size() < 4) return ERROR_INVALID_PARAMETER;
    if (out.size() < 2) return ERROR_INSUFFICIENT_BUFFER;
    if (bytes::Le16(in, 0) != sim::kSelectorLogState) return ERROR_NOT_SUPPORTED;
    const LogStateReply state = platform_->SyncLog();
    BYTE data[sim::kLogStateSize] = {};
    std::span<BYTE> reply(data);
    reply[0] = 1;
    bytes::PutLe32(reply, 1, state.record_count);
    bytes::PutLe32(reply, 5, state.change_stamp);
    bytes::PutLe16(reply, 9,
                   static_cast<std::uint16_t>(std::min<std::uint32_t>(state.room, 0xFFFF)));
    const std::size_t m = std::min(
        {sim::kLogStateSize, static_cast<std::size_t>(bytes::Le16(in, 2)), out.size() - 2});
    bytes::PutLe16(out, 0, static_cast<std::uint16_t>(m));
    std::copy_n(data, m, out.begin() + 2);
    returned = static_cast<DWORD>(2 + m);
    return ERROR_SUCCESS;
  }

  // No ROM variables here: the asset tag's variable is read from SMBIOS (a
  // platform without a tag has none), every other variable is missing.
  DWORD ReadRomVariable(std::span<const BYTE> in, std::span<BYTE> out, DWORD& returned) {
    const auto nul = std::find(in.begin(), in.end(), BYTE{0});
    if (nul == in.end()) return ERROR_INVALID_PARAMETER;
    if (out.size() < 8) return ERROR_INSUFFICIENT_BUFFER;
    returned = 8;
    std::optional<std::string> tag;
    if (std::string_view(reinterpret_cast<const char*>(in.data()),
                         static_cast<std::size_t>(nul - in.begin())) == kAssetTagVariable) {
      if (const auto tables = smbios_()) tag = SmbiosChassisAssetTag(tables->table);
    }
    if (!tag || tag->empty()) {
      bytes::PutLe32(out, 0, sim::kStatusNoVariable);
      return ERROR_SUCCESS;
    }
    const std::vector<std::uint8_t> value = AssetTagRomValue(*tag);
    bytes::PutLe32(out, 4, static_cast<std::uint32_t>(value.size()));
    if (value.size() > out.size() - 8) {
      bytes::PutLe32(out, 0, sim::kStatusTooSmall);
      return ERROR_SUCCESS;
    }
    bytes::PutLe32(out, 0, sim::kStatusSuccess);
    std::copy(value.begin(), value.end(), out.begin() + 8);
    returned = static_cast<DWORD>(8 + value.size());
    return ERROR_SUCCESS;
  }

  // A variable cannot be written where there are none: the write fails as
  // a ROM that refuses the variable.
  static DWORD RefuseRomWrite(std::span<BYTE> out, DWORD& returned) {
    if (out.size() < 4) return ERROR_INSUFFICIENT_BUFFER;
    bytes::PutLe32(out, 0, sim::kStatusNoVariable);
    returned = 4;
    return ERROR_SUCCESS;
  }

  DWORD ReadPhysicalMemory(std::span<const BYTE> in, std::span<BYTE> out, DWORD& returned) {
    if (in.size() < 4) return ERROR_INVALID_PARAMETER;
    // Without tables (or with a table a 2.x entry point cannot name) every
    // byte reads as 0.
    sim::PhysicalMemory memory;
    if (auto tables = smbios_(); tables && tables->table.size() <= 0xFFFF) {
      memory = sim::PhysicalMemory(
          sim::SmbiosImage{tables->major, tables->minor, std::move(tables->table)});
    }
    if (!memory.Read(bytes::Le32(in, 0), out)) return ERROR_INVALID_PARAMETER;
    returned = static_cast<DWORD>(out.size());
    return ERROR_SUCCESS;
  }

  std::shared_ptr<HealthLog> platform_;
  SmbiosSource smbios_;
};

}  // namespace

std::shared_ptr<zx::platform::DeviceBackend> MakeIndexHealthDevice(std::shared_ptr<HealthLog> log,
                                                                   SmbiosSource smbios) {
  return std::make_shared<IndexHealthDevice>(std::move(log), std::move(smbios));
}

}  // namespace zx::ipmi
