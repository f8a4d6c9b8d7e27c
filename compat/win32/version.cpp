#include "compat/win32/version.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <string>

#include "compat/win32/errors.h"
#include "compat/win32/identity.h"
#include "compat/win32/text.h"

namespace {

const std::wstring& WindowsVersionKey() {
  static const std::wstring key = std::wstring(zx::platform::kSimulationKey) + L"\\WindowsVersion";
  return key;
}

DWORD Setting(const wchar_t* value, DWORD fallback) {
  return zx::platform::ReadMachineDword(WindowsVersionKey().c_str(), value).value_or(fallback);
}

void CopyText(WCHAR (&dest)[128], const std::wstring& text) {
  const std::size_t n = std::min<std::size_t>(text.size(), 127);
  std::wmemcpy(dest, text.data(), n);
  dest[n] = L'\0';
}

// The first three numbers of a kernel release ("6.1.0-18-amd64").
void ParseRelease(const char* release, DWORD numbers[3]) {
  const char* p = release;
  for (int i = 0; i < 3; ++i) {
    numbers[i] = 0;
    if (*p < '0' || *p > '9') break;
    DWORD value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      value = std::min<DWORD>(value * 10 + static_cast<DWORD>(*p - '0'), 0xFFFFFFFu);
    }
    numbers[i] = value;
    if (*p != '.') break;
    ++p;
  }
}

struct CpuIdentity {
  WORD level = 0;
  WORD revision = 0;
};

// Family, model and stepping of the first x86 processor in /proc/cpuinfo.
CpuIdentity ReadX86Identity() {
  CpuIdentity id;
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  unsigned family = 0, model = 0, stepping = 0;
  for (int lines = 0; lines < 64 && std::getline(in, line) && !line.empty(); ++lines) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(name.find_last_not_of(" \t") + 1);
    const unsigned value =
        static_cast<unsigned>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
    if (name == "cpu family") family = value;
    if (name == "model") model = value;
    if (name == "stepping") stepping = value;
  }
  id.level = static_cast<WORD>(std::min(family, 0xFFFFu));
  id.revision = static_cast<WORD>(((model & 0xFFu) << 8) | (stepping & 0xFFu));
  return id;
}

}  // namespace

BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
  if (lpVersionInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD size = lpVersionInformation->dwOSVersionInfoSize;
  const bool extended = size == sizeof(OSVERSIONINFOEXW);
  if (!extended && size != sizeof(OSVERSIONINFOW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = size;
  if (zx::platform::IsSimulatedWindows()) {
    info.dwMajorVersion = Setting(L"Major", 0);
    info.dwMinorVersion = Setting(L"Minor", 0);
    info.dwBuildNumber = Setting(L"Build", 0);
    info.dwPlatformId = VER_PLATFORM_WIN32_NT;
    CopyText(
        info.szCSDVersion,
        zx::platform::ReadMachineString(WindowsVersionKey().c_str(), L"CSDVersion").value_or(L""));
    info.wServicePackMajor =
        static_cast<WORD>(std::min<DWORD>(Setting(L"ServicePackMajor", 0), 0xFFFF));
    info.wServicePackMinor =
        static_cast<WORD>(std::min<DWORD>(Setting(L"ServicePackMinor", 0), 0xFFFF));
    info.wProductType =
        static_cast<BYTE>(std::min<DWORD>(Setting(L"ProductType", VER_NT_SERVER), 0xFF));
  } else {
    utsname uts{};
    DWORD numbers[3] = {0, 0, 0};
    if (uname(&uts) == 0) {
      ParseRelease(uts.release, numbers);
      CopyText(info.szCSDVersion, zx::text::FromUtf8(uts.version));
    }
    info.dwMajorVersion = numbers[0];
    info.dwMinorVersion = numbers[1];
    info.dwBuildNumber = numbers[2];
    info.dwPlatformId = ZX_VER_PLATFORM_LINUX;
  }
  if (extended) {
    std::memcpy(static_cast<void*>(lpVersionInformation), &info, sizeof info);
  } else {
    std::memcpy(static_cast<void*>(lpVersionInformation), &info, sizeof(OSVERSIONINFOW));
  }
  return TRUE;
}

void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo) {
  if (lpSystemInfo == nullptr) return;
  SYSTEM_INFO si{};
  utsname uts{};
  const std::string machine = uname(&uts) == 0 ? uts.machine : "";
  si.wProcessorArchitecture = zx::platform::ProcessorArchitectureFromMachine(machine);
  if (auto simulated =
          zx::platform::ReadMachineDword(zx::platform::kSimulationKey, L"ProcessorArchitecture")) {
    si.wProcessorArchitecture = static_cast<WORD>(std::min<DWORD>(*simulated, 0xFFFF));
  }
  const long page = sysconf(_SC_PAGESIZE);
  si.dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
  // The original's user address range on a 64-bit system, and its
  // allocation granularity.
  si.lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(std::uintptr_t{0x10000});
  si.lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(std::uintptr_t{0x7FFFFFFEFFFF});
  si.dwAllocationGranularity = 65536;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  si.dwNumberOfProcessors = online > 0 ? static_cast<DWORD>(online) : 1;
  const DWORD bits = std::min<DWORD>(si.dwNumberOfProcessors, 64);
  si.dwActiveProcessorMask = bits >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << bits) - 1;
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
    case PROCESSOR_ARCHITECTURE_INTEL: {
      si.dwProcessorType = si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64
                               ? PROCESSOR_AMD_X8664
                               : PROCESSOR_INTEL_PENTIUM;
      // The processor does not change while the process runs: read it once.
      static const CpuIdentity id = ReadX86Identity();
      si.wProcessorLevel = id.level;
      si.wProcessorRevision = id.revision;
      break;
    }
    case PROCESSOR_ARCHITECTURE_IA64:
      si.dwProcessorType = PROCESSOR_INTEL_IA64;
      break;
    default:
      break;
  }
  *lpSystemInfo = si;
}

void GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo) { GetSystemInfo(lpSystemInfo); }

namespace zx::platform {

bool IsSimulatedWindows() {
  return ReadMachineDword(WindowsVersionKey().c_str(), L"Major").has_value();
}

WORD ProcessorArchitectureFromMachine(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return PROCESSOR_ARCHITECTURE_AMD64;
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686" ||
      machine == "x86") {
    return PROCESSOR_ARCHITECTURE_INTEL;
  }
  if (machine == "ia64") return PROCESSOR_ARCHITECTURE_IA64;
  if (machine == "aarch64" || machine == "arm64") return PROCESSOR_ARCHITECTURE_ARM64;
  return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

}  // namespace zx::platform
