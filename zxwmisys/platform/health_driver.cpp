#include "zxwmisys/platform/health_driver.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "compat/win32/devices.h"
#include "compat/win32/files.h"
#include "compat/win32/handles.h"
#include "compat/win32/time.h"

namespace zx::hw {
namespace {

using LogBlock = std::array<BYTE, kLogBlockSize>;

constexpr BYTE kStatusNoRecord = 0x87;
constexpr BYTE kStatusTooSmall = 0x88;  // read: buffer too small; update: refused
constexpr DWORD kRomStatusNoVariable = 0x86;
constexpr DWORD kRomStatusRefused = 0x88;

void Put32(BYTE* at, DWORD value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>((value >> (8 * i)) & 0xFF);
}

void Put16(BYTE* at, WORD value) {
  at[0] = static_cast<BYTE>(value & 0xFF);
  at[1] = static_cast<BYTE>(value >> 8);
}

DWORD Get32(const BYTE* at) {
  return static_cast<DWORD>(at[0]) | (static_cast<DWORD>(at[1]) << 8) |
         (static_cast<DWORD>(at[2]) << 16) | (static_cast<DWORD>(at[3]) << 24);
}

WORD Get16(const BYTE* at) { return static_cast<WORD>(at[0] | (at[1] << 8)); }

// One management-log request: the 288-byte request block in, the 288-byte
// reply block (zeroed first) out.
bool SendLogRequest(HANDLE device, LogBlock& request, LogBlock& reply) {
  reply.fill(0);
  DWORD returned = 0;
  return DeviceIoControl(device, kIoctlLogRequest, request.data(), kLogBlockSize, reply.data(),
                         kLogBlockSize, &returned, nullptr) != FALSE;
}

}  // namespace

HANDLE OpenHealthDevice() {
  return CreateFileW(kHealthDevicePath, GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

int LogAddRecord(HANDLE device, BYTE* record, DWORD length, DWORD parameter, DWORD* number,
                 bool* flag) {
  // The length and the assigned number are written into the record itself,
  // and the record must fit the request block: anything else cannot be
  // sent without writing or reading outside a buffer.
  if (record == nullptr || length < 6 || length > kMaxRecordLength) return kLogFailed;
  Put16(record, static_cast<WORD>(length));
  LogBlock request{};
  Put32(request.data(), kLogSubAdd);
  Put32(request.data() + 4, parameter);
  Put32(request.data() + 8, length);
  std::memcpy(request.data() + kLogRecordOffset, record, length);
  LogBlock reply;
  if (!SendLogRequest(device, request, reply)) return kLogFailed;
  const BYTE status = reply[1];
  if (status == kStatusNoRecord) return kLogAddNoSuchRecord;
  if (status != 0) return kLogFailed;
  const DWORD assigned = Get32(reply.data() + 12);
  Put32(record + 2, assigned);
  if (number != nullptr) *number = assigned;
  if (flag != nullptr) *flag = Get16(reply.data() + 4) != 0;
  return kLogOk;
}

int LogReadRecord(HANDLE device, BYTE* buffer, DWORD* length, DWORD* number) {
  if (buffer == nullptr || length == nullptr || number == nullptr) return kLogFailed;
  const DWORD capacity = *length;
  std::memset(buffer, 0, capacity);
  LogBlock request{};
  Put32(request.data(), kLogSubRead);
  Put32(request.data() + 8, capacity);
  Put32(request.data() + 12, *number);
  LogBlock reply;
  if (!SendLogRequest(device, request, reply)) return kLogFailed;
  switch (reply[1]) {
    case 0: {
      *length = Get32(reply.data() + 8);
      *number = Get32(reply.data() + 12);
      const DWORD copy = std::min({*length, capacity, kMaxRecordLength});
      std::memcpy(buffer, reply.data() + kLogRecordOffset, copy);
      return kLogOk;
    }
    case kStatusNoRecord:
      *length = 0;
      *number = 0xFFFFFFFF;
      return kLogNoMoreRecords;
    case kStatusTooSmall:
      *length = Get32(reply.data() + 8);
      *number = Get32(reply.data() + 12);
      return kLogBufferTooSmall;
    default:
      return kLogFailed;
  }
}

int LogUpdateRecord(HANDLE device, BYTE* record, DWORD number, DWORD length) {
  // The update time lies at bytes 18-23; a shorter record has none to stamp.
  if (record == nullptr || length < 24 || length > kMaxRecordLength) return kLogFailed;
  SYSTEMTIME now{};
  GetLocalTime(&now);
  record[18] = static_cast<BYTE>(now.wYear / 100);
  record[19] = static_cast<BYTE>(now.wYear % 100);
  record[20] = static_cast<BYTE>(now.wMonth);
  record[21] = static_cast<BYTE>(now.wDay);
  record[22] = static_cast<BYTE>(now.wHour);
  record[23] = static_cast<BYTE>(now.wMinute);
  LogBlock request{};
  Put32(request.data(), kLogSubUpdate);
  Put32(request.data() + 8, length);
  Put32(request.data() + 12, number);
  std::memcpy(request.data() + kLogRecordOffset, record, length);
  LogBlock reply;
  if (!SendLogRequest(device, request, reply)) return kLogFailed;
  if (reply[1] == kStatusNoRecord) return kLogUpdateNoSuchRecord;
  if (reply[1] == kStatusTooSmall) return kLogUpdateRefused;
  return kLogOk;
}

int LogClear(HANDLE device, bool flag) {
  LogBlock request{};
  Put32(request.data(), kLogSubClear);
  request[4] = flag ? 1 : 0;
  LogBlock reply;
  return SendLogRequest(device, request, reply) ? kLogOk : kLogFailed;
}

int QueryHealthData(HANDLE device, WORD selector, WORD reply_length, const BYTE* parameters,
                    DWORD parameter_count, BYTE* reply) {
  std::array<BYTE, 16> request{};
  Put16(request.data(), selector);
  Put16(request.data() + 2, reply_length);
  if (parameters != nullptr) {
    std::memcpy(request.data() + 8, parameters, std::min<DWORD>(parameter_count, 8));
  }
  std::vector<BYTE> out;
  try {
    out.assign(static_cast<std::size_t>(reply_length) + 3, 0);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  DWORD returned = 0;
  if (!DeviceIoControl(device, kIoctlQueryHealthData, request.data(),
                       static_cast<DWORD>(request.size()), out.data(),
                       static_cast<DWORD>(out.size()), &returned, nullptr)) {
    return 1;
  }
  const WORD count = std::min(reply_length, Get16(out.data()));
  if (reply != nullptr) std::memcpy(reply, out.data() + 2, count);
  return 0;
}

int ReadRomVariable(HANDLE device, const char* name, BYTE* buffer, DWORD* length) {
  if (name == nullptr || buffer == nullptr || length == nullptr) return 1;
  const std::size_t name_size = std::strlen(name) + 1;
  std::array<BYTE, kRomReplySize> reply{};
  DWORD returned = 0;
  if (!DeviceIoControl(device, kIoctlReadRomVariable, const_cast<char*>(name),
                       static_cast<DWORD>(name_size), reply.data(), kRomReplySize, &returned,
                       nullptr)) {
    return 1;
  }
  const DWORD status = Get32(reply.data());
  if (status == kRomStatusNoVariable || status == kRomStatusRefused) return 1;
  if (status != 0) return 0;  // unknown status: nothing copied, length kept
  const DWORD value_length = Get32(reply.data() + 4);
  if (value_length > *length) {
    *length = value_length;
    return 1;
  }
  // A reply naming more than its block holds cannot be copied from.
  if (value_length > kRomValueMax) return 1;
  std::memcpy(buffer, reply.data() + 8, value_length);
  *length = value_length;
  return 0;
}

int WriteRomVariable(HANDLE device, const char* name, const BYTE* data, DWORD length) {
  if (name == nullptr || (data == nullptr && length != 0)) return 1;
  const std::size_t name_length = std::strlen(name);
  // The name must fit its field with its NUL, and the request's size its
  // 32-bit length.
  if (name_length >= kRomNameField || length > 0xFFFFFFFFu - (4 + kRomNameField)) return 1;
  std::vector<BYTE> request;
  try {
    request.assign(static_cast<std::size_t>(length) + 4 + kRomNameField, 0);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  Put32(request.data(), length);
  std::memcpy(request.data() + 4, name, name_length);
  if (length != 0) std::memcpy(request.data() + 4 + kRomNameField, data, length);
  std::array<BYTE, 9> reply{};
  DWORD returned = 0;
  if (!DeviceIoControl(device, kIoctlWriteRomVariable, request.data(),
                       static_cast<DWORD>(request.size()), reply.data(),
                       static_cast<DWORD>(reply.size()), &returned, nullptr)) {
    return 1;
  }
  const DWORD status = Get32(reply.data());
  return status == kRomStatusNoVariable || status == kRomStatusRefused ? 1 : 0;
}

bool ReadPhysicalMemory(DWORD address, DWORD length, BYTE* buffer) {
  HANDLE device = OpenHealthDevice();
  if (device == INVALID_HANDLE_VALUE) return false;
  BYTE request[4];
  Put32(request, address);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(device, kIoctlReadPhysicalMemory, request, sizeof request, buffer,
                                  length, &returned, nullptr);
  CloseHandle(device);
  return ok != FALSE;
}

}  // namespace zx::hw
