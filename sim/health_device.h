// The simulated health device: the device "VrqHlth" of the Win32 stand-in,
// answering the management-log, log-state, ROM-variable and
// physical-memory requests from the persistent state of the state root
// (health_store.h) and its SMBIOS image (platform_data.h).
//
// The device opens when the root says it is present and the "absent" fault
// is not set; both are looked up at every open, so `zxsim device absent` in
// one process is seen by the next open in every other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "compat/win32/devices.h"

namespace zx::sim {

inline constexpr wchar_t kHealthDeviceName[] = L"VrqHlth";

// Control codes: device type 7, METHOD_BUFFERED, FILE_ANY_ACCESS.
inline constexpr DWORD kIoctlLogRequest = CTL_CODE(7, 0x883, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD kIoctlQueryHealthData = CTL_CODE(7, 0x878, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD kIoctlReadRomVariable = CTL_CODE(7, 0x884, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD kIoctlWriteRomVariable =
    CTL_CODE(7, 0x885, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD kIoctlReadPhysicalMemory =
    CTL_CODE(7, 0x855, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Log sub-commands and reply statuses.
inline constexpr std::uint32_t kLogAdd = 0xE800;
inline constexpr std::uint32_t kLogRead = 0xE801;
inline constexpr std::uint32_t kLogUpdate = 0xE802;
inline constexpr std::uint32_t kLogClear = 0xE803;
inline constexpr std::uint8_t kStatusSuccess = 0x00;
inline constexpr std::uint8_t kStatusNoVariable = 0x86;
inline constexpr std::uint8_t kStatusNoRecord = 0x87;
inline constexpr std::uint8_t kStatusTooSmall = 0x88;  // also "refused"
inline constexpr std::uint8_t kStatusBadRequest = 0x8A;
inline constexpr std::size_t kLogBlockSize = 288;
inline constexpr std::size_t kRomReplySize = 264;
inline constexpr std::size_t kRomValueMax = 256;
inline constexpr std::size_t kRomNameField = 256;

// The one health-data selector: the log state, 11 bytes. Byte 0 is 1 (a log
// is kept), bytes 1-4 the record count, bytes 5-8 the change stamp (it
// changes with every add, update and clear), bytes 9-10 the records that
// still fit before the log wraps (at most 0xFFFF).
inline constexpr std::uint16_t kSelectorLogState = 0x34;
inline constexpr std::size_t kLogStateSize = 11;

// One request as the device sees it. Returns ERROR_SUCCESS or the Win32
// error that makes DeviceIoControl fail.
DWORD HandleHealthRequest(const std::filesystem::path& root, DWORD code, std::span<const BYTE> in,
                          std::span<BYTE> out, DWORD& returned);

// Whether the device of `root` would open now.
bool HealthDevicePresent(const std::filesystem::path& root);

// One open of the simulated device of `root`; nullptr when it is absent.
std::shared_ptr<zx::platform::DeviceBackend> OpenSimulatedHealthDevice(
    const std::filesystem::path& root);

// Registers the backend "VrqHlth" with the Win32 stand-in; every open then
// serves the state root in force at that moment. Idempotent.
void RegisterHealthDriver();

}  // namespace zx::sim
