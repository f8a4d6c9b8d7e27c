// Win32_OperatingSystem (root\CIMv2): the one operating system the host
// runs, read from the running Linux system with the meaning and units the
// class has always had:
//
//   Caption                 the distribution's pretty name (PRETTY_NAME of
//                           /etc/os-release, else /usr/lib/os-release; "Linux"
//                           when neither names it)
//   Version                 the kernel release (/proc/sys/kernel/osrelease)
//   Name                    "<Caption>|/|<device of the root file system>",
//                           the shape of the class's key: caption, system
//                           folder, boot device
//   CSName                  the computer's NetBIOS name
//   CreationClassName       "Win32_OperatingSystem"
//   CSCreationClassName     "Win32_ComputerSystem"
//   CurrentTimeZone         minutes from UTC now, daylight saving included
//   Distributed             false
//   TotalVisibleMemorySize  MemTotal of /proc/meminfo
//   FreePhysicalMemory      MemAvailable (MemFree on kernels without it):
//                           memory that can be had without paging, as the
//                           class counts its free memory
//   SizeStoredInPagingFiles SwapTotal
//   FreeSpaceInPagingFiles  SwapFree
//   TotalVirtualMemorySize  TotalVisibleMemorySize + SizeStoredInPagingFiles
//   FreeVirtualMemory       FreePhysicalMemory + FreeSpaceInPagingFiles
//                           (all figures in kilobytes, as the kernel gives
//                           them)
//   LastBootUpTime          btime of /proc/stat
//   InstallDate             the best evidence the system keeps, see
//                           InstallTime below; without any, LastBootUpTime
//                           (installed no later than it last started)
// Datetimes are local time with the UTC offset in force at that moment
// (DSP0004), to the second. A figure the kernel does not give is left NULL.
//
// A state root can pin any of these values, or remove the instance
// (win32_operating_system_settings.h).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "cimom/providers/platform_service_provider.h"
#include "compat/com/guid.h"

namespace zx::cimom::providers {

inline constexpr wchar_t kOperatingSystemProviderName[] = L"ZXHostOperatingSystemProv";
inline constexpr CLSID kOperatingSystemProviderClsid =
    com::MakeGuid("{DEDACC72-1F7D-42B0-8DBA-6FBC66204645}");
inline constexpr wchar_t kWin32OperatingSystemClass[] = L"Win32_OperatingSystem";
inline constexpr wchar_t kWin32ComputerSystemClass[] = L"Win32_ComputerSystem";

// --- reading the running system (exposed for tests) ----------------------------

// Kilobytes, from /proc/meminfo.
struct MemoryFigures {
  unsigned long long total = 0;      // MemTotal
  unsigned long long available = 0;  // MemAvailable, else MemFree
  unsigned long long swap_total = 0;
  unsigned long long swap_free = 0;
};
// nullopt unless MemTotal, MemAvailable or MemFree, SwapTotal and SwapFree
// are all there (in kB).
std::optional<MemoryFigures> ParseMeminfo(std::string_view text);

// The value of `key` in an os-release file: shell-style assignments, the
// value unquoted ('...' as it stands, "..." with \", \\, \$ and \` undone);
// nullopt when no line assigns it. The last assignment wins.
std::optional<std::string> OsReleaseValue(std::string_view text, std::string_view key);

// The boot time (seconds since 1970, UTC) from the btime line of
// /proc/stat.
std::optional<std::time_t> ParseBootTime(std::string_view proc_stat);

// The source (device) of the file system mounted at "/" in a mounts table
// (/proc/self/mounts); the last mount there wins. Octal escapes (\040) are
// undone.
std::optional<std::string> RootFileSystemSource(std::string_view mounts);

// The offset of local time from UTC at `when`, in minutes (east positive).
int UtcOffsetMinutes(std::time_t when);
// "yyyymmddHHMMSS.000000sUUU" for `when` in local time with that offset;
// empty for a moment that form cannot write (a year outside 0-9999).
std::wstring CimDatetime(std::time_t when);

// When the system was installed, from the best evidence it keeps, in this
// order:
//  1. the birth time of the root directory, made with the root file system
//     (normally at installation);
//  2. the modification time of /etc/machine-id, written on the first boot
//     of an installed system and kept;
//  3. the status-change time of the root directory.
// Times at or before 1980-01-01 are not evidence: image builders reset
// timestamps to the epoch (or to a fixed early date), and file systems
// without birth times report 0. nullopt when nothing is left.
std::optional<std::time_t> InstallTime();

class OperatingSystemProvider final : public PlatformServiceProvider {
 protected:
  HRESULT Enumerate(const std::wstring& class_name, Instances* out) override;
};

// The creator of the built-in provider table.
HRESULT CreateOperatingSystemProvider(REFIID riid, void** object);

}  // namespace zx::cimom::providers
