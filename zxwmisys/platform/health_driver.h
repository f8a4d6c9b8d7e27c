// The channel to the platform's health driver, the device \\.\VrqHlth: the
// four management-log requests, the health-data query, ROM environment
// variables and physical memory. Every request and reply is a fixed block
// with little-endian fields; whatever lengths or statuses a reply holds,
// nothing is read or written beyond those blocks or the caller's buffers.
//
// The operations keep no state and take no lock; callers of the log
// requests hold the log's mutex from open to close. Nothing here logs:
// each operation returns its code and the caller decides.
#pragma once

#include "compat/com/types.h"

namespace zx::hw {

inline constexpr wchar_t kHealthDevicePath[] = L"\\\\.\\VrqHlth";

// Device type 7, METHOD_BUFFERED, FILE_ANY_ACCESS.
inline constexpr DWORD kIoctlLogRequest = 0x0007220C;          // function 0x883
inline constexpr DWORD kIoctlQueryHealthData = 0x000721E0;     // function 0x878
inline constexpr DWORD kIoctlReadRomVariable = 0x00072210;     // function 0x884
inline constexpr DWORD kIoctlWriteRomVariable = 0x00072214;    // function 0x885
inline constexpr DWORD kIoctlReadPhysicalMemory = 0x00072154;  // function 0x855

inline constexpr DWORD kLogSubAdd = 0xE800;
inline constexpr DWORD kLogSubRead = 0xE801;
inline constexpr DWORD kLogSubUpdate = 0xE802;
inline constexpr DWORD kLogSubClear = 0xE803;

inline constexpr DWORD kLogBlockSize = 288;
inline constexpr DWORD kLogRecordOffset = 32;
inline constexpr DWORD kMaxRecordLength = 256;
inline constexpr DWORD kRomReplySize = 264;
inline constexpr DWORD kRomValueMax = 256;
inline constexpr DWORD kRomNameField = 256;

// The log-state query of the management-log reader.
inline constexpr WORD kSelectorLogState = 0x34;
inline constexpr WORD kLogStateReplyLength = 11;

// Codes of the log requests.
inline constexpr int kLogOk = 0;
inline constexpr int kLogNoMoreRecords = 1;    // read: no record at or after the number
inline constexpr int kLogAddNoSuchRecord = 2;  // add: status 0x87
inline constexpr int kLogBufferTooSmall = 3;   // read: status 0x88
inline constexpr int kLogUpdateNoSuchRecord = 4;
inline constexpr int kLogUpdateRefused = 7;
inline constexpr int kLogFailed = 127;

// Opens the device for one operation or batch: read/write access, shared
// for reading and writing, an existing device. INVALID_HANDLE_VALUE when it
// is not there. Close it with CloseHandle.
HANDLE OpenHealthDevice();

// Adds `record` (its first `length` bytes). Writes `length` into the
// record's length field (bytes 0-1) first; on success writes the number
// the driver assigned into its EventID field (bytes 2-5) and *number.
// *flag is the driver's flag of the reply (uint16 at 4 nonzero).
// Codes: 0; 2 for status 0x87; 127 for any other status, a failed request,
// or a length outside 6..256 (the record must hold the EventID field and
// fit the request block).
int LogAddRecord(HANDLE device, BYTE* record, DWORD length, DWORD parameter, DWORD* number,
                 bool* flag);

// Reads the first record numbered *number or higher into `buffer`, which
// holds *length bytes (all zeroed first).
// 0: *length and *number are the record's length and number, and
//    min(record length, *length on entry, 256) bytes are copied;
// 1: no such record (*length 0, *number 0xFFFFFFFF);
// 3: the buffer is too small (*length and *number as the reply gives
//    them, nothing copied);
// 127: any other status or a failed request.
int LogReadRecord(HANDLE device, BYTE* buffer, DWORD* length, DWORD* number);

// Rewrites record `number` with the first `length` bytes of `record`, after
// stamping its update time (bytes 18-23) with the local time.
// Codes: 0 (any status but 0x87 and 0x88); 4 for 0x87; 7 for 0x88; 127 for
// a failed request or a length outside 24..256 (the record must hold the
// update-time field and fit the request block).
int LogUpdateRecord(HANDLE device, BYTE* record, DWORD number, DWORD length);

// Clears the log (`flag` travels in request byte 4). 0 when the request
// went through, 127 when it failed; the reply's status is not looked at.
int LogClear(HANDLE device, bool flag);

// Health data of `selector`: copies min(reply_length, bytes returned)
// bytes into `reply`, which holds reply_length bytes; up to 8 parameter
// bytes travel with the request. 0 on success, 1 on failure.
int QueryHealthData(HANDLE device, WORD selector, WORD reply_length, const BYTE* parameters,
                    DWORD parameter_count, BYTE* reply);

// Reads ROM variable `name` into `buffer`, which holds *length bytes.
// 0: copied, *length = the value's length; or the driver answered a status
//    other than 0, 0x86 and 0x88 (nothing copied, *length unchanged).
// 1: value longer than *length (*length = the value's length, nothing
//    copied), status 0x86 or 0x88, a failed request, or a reply that names
//    more than the 256 value bytes its block can hold (*length unchanged).
int ReadRomVariable(HANDLE device, const char* name, BYTE* buffer, DWORD* length);

// Writes ROM variable `name` (at most 255 characters) with `length` bytes of
// `data`. 0 on success or any status but 0x86 and 0x88; 1 for those, a
// failed request, or a name that does not fit its 256-byte field.
int WriteRomVariable(HANDLE device, const char* name, const BYTE* data, DWORD length);

// Reads `length` bytes of physical memory at `address` into `buffer`,
// opening and closing the device itself. False when the device is not
// there or the request fails.
bool ReadPhysicalMemory(DWORD address, DWORD length, BYTE* buffer);

}  // namespace zx::hw
