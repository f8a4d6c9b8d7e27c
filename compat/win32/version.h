// The operating system's version and the machine's processors.
//
// GetVersionExW answers from the real system: the major, minor and build
// numbers are the first three numbers of the kernel release (uname: "6.1.0"
// of "6.1.0-18-amd64"), the platform id is ZX_VER_PLATFORM_LINUX and the
// service-pack text is the kernel's version text. Since a Linux 6.1 would
// otherwise read as Windows 6.1, callers that map versions to products
// check the platform id (or zx::platform::IsSimulatedWindows()) first.
//
// A Windows version can be simulated through the registry of the root,
// under HKLM\<kSimulationKey>\WindowsVersion:
//   "Major"            REG_DWORD  required; its presence turns simulation on
//   "Minor", "Build"   REG_DWORD  default 0
//   "ServicePackMajor", "ServicePackMinor"  REG_DWORD  default 0
//   "ProductType"      REG_DWORD  default VER_NT_SERVER
//   "CSDVersion"       REG_SZ     default empty
// and the platform id is then VER_PLATFORM_WIN32_NT.
//
// GetSystemInfo answers the processor architecture from the machine type
// (uname), the online processor count and the page size. The architecture
// can be simulated by the REG_DWORD "ProcessorArchitecture" under
// HKLM\<kSimulationKey>.
#pragma once

#include <string_view>

#include "compat/com/types.h"

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
using LPOSVERSIONINFOW = OSVERSIONINFOW*;

// The extended form; its first members are those of OSVERSIONINFOW, and a
// caller passes it to GetVersionExW through a pointer to that type with
// dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW).
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
// Not a Windows platform: the real system underneath.
inline constexpr DWORD ZX_VER_PLATFORM_LINUX = 0x4C58;
inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr BYTE VER_NT_SERVER = 3;

// FALSE with ERROR_INSUFFICIENT_BUFFER unless dwOSVersionInfoSize is the
// size of one of the two structures.
BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);

inline constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
inline constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
inline constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;
inline constexpr DWORD PROCESSOR_INTEL_PENTIUM = 586;
inline constexpr DWORD PROCESSOR_INTEL_IA64 = 2200;
inline constexpr DWORD PROCESSOR_AMD_X8664 = 8664;

// The original's wProcessorArchitecture sits in a union with the obsolete
// dwOemId; it is a plain member here (same place and size).
struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;

void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);
// The same here: there is no emulation layer between process and machine.
void GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo);

namespace zx::platform {

// True when the registry simulates a Windows version (see above).
bool IsSimulatedWindows();

// The processor architecture of a uname machine type: x86_64/amd64 → AMD64,
// i386-i686/x86 → INTEL, ia64 → IA64, aarch64/arm64 → ARM64, anything
// else → UNKNOWN.
WORD ProcessorArchitectureFromMachine(std::string_view machine);

}  // namespace zx::platform
