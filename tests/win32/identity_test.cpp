/*
 * Checks what the Win32 identity calls report about the machine: its computer names, system
 * version and processor data. SetString and SetDword write registry values under
 * HKEY_LOCAL_MACHINE, and the tests then ask the API and compare its answers with those values or
 * with what gethostname, uname and sysconf say of the host. Name wraps one name query so that a
 * test can compare plain strings. Where a test needs both kinds of answer, it must take the host's
 * first, since neither helper takes a value out again.
 */
#include "compat/win32/identity.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "compat/win32/errors.h"
#include "compat/win32/registry.h"
#include "compat/win32/text.h"
#include "compat/win32/version.h"
#include "tests/win32/temp_root.h"

namespace {

// Writes HKLM values into the test's own root.
void SetString(const std::wstring& key, const wchar_t* name, const std::wstring& text) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  // Registry strings hold 16-bit units and a closing NUL, while wchar_t is 32 bits wide on Linux,
  // so the text cannot be passed as raw memory. "web01" becomes 6 units, 12 bytes.
  const auto bytes = zx::platform::RegistryStringBytes(text);
  ASSERT_EQ(RegSetValueExW(h, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
  RegCloseKey(h);
}

void SetDword(const std::wstring& key, const wchar_t* name, DWORD value) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and matches a DWORD; the value's own four bytes are stored as they lie in
  // memory.
  ASSERT_EQ(RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
            ERROR_SUCCESS);
  RegCloseKey(h);
}

std::wstring Name(COMPUTER_NAME_FORMAT format) {
  wchar_t buffer[4096];
  DWORD size = 4096;
  // A failed query comes back as a marker that is no possible host name, so the caller's
  // comparison fails visibly instead of reading an unset buffer.
  if (!GetComputerNameExW(format, buffer, &size)) return L"<failed>";
  // On success the size must count the characters without the closing NUL.
  EXPECT_EQ(size, std::wcslen(buffer));
  return buffer;
}

const std::wstring kTcpip = zx::platform::kTcpipParametersKey;

class IdentityTest : public testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so overrides written by one test are not
  // meant to be seen by the next.
  zx::test::TempRoot root_;
};

TEST_F(IdentityTest, NamesFromTheRegistryOverrides) {
  struct Case {
    std::wstring host, domain;
    std::wstring netbios, dns_host, dns_domain, fqdn;
  };
  // Two inputs, then the four names expected from them. The NetBIOS name is the host name in upper
  // case, cut to 15 characters: the 25 characters of the third host leave "AVERYVERYVERYLO". With
  // an empty domain the full name is the bare host name, without a dot.
  const std::vector<Case> cases = {
      {L"web01", L"example.com", L"WEB01", L"web01", L"example.com", L"web01.example.com"},
      {L"Rack-Node7", L"", L"RACK-NODE7", L"Rack-Node7", L"", L"Rack-Node7"},
      {L"averyveryverylonghostname", L"lab.test", L"AVERYVERYVERYLO", L"averyveryverylonghostname",
       L"lab.test", L"averyveryverylonghostname.lab.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.host));
    SetString(kTcpip, L"Hostname", c.host);
    SetString(kTcpip, L"Domain", c.domain);
    EXPECT_EQ(Name(ComputerNameNetBIOS), c.netbios);
    EXPECT_EQ(Name(ComputerNameDnsHostname), c.dns_host);
    EXPECT_EQ(Name(ComputerNameDnsDomain), c.dns_domain);
    EXPECT_EQ(Name(ComputerNameDnsFullyQualified), c.fqdn);
    EXPECT_EQ(Name(ComputerNamePhysicalNetBIOS), c.netbios);
    EXPECT_EQ(Name(ComputerNamePhysicalDnsFullyQualified), c.fqdn);
    wchar_t buffer[32];
    DWORD size = 32;
    ASSERT_TRUE(GetComputerNameW(buffer, &size));
    EXPECT_EQ(std::wstring(buffer), c.netbios);
  }
}

TEST_F(IdentityTest, NamesFromTheHost) {
  // The array starts zeroed and gethostname is told of one byte less, so the last byte stays NUL
  // even if the name had to be cut.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string label = host;
  // A host may be configured with its full name; the label ends before the first dot. Without a
  // dot, find gives npos and substr keeps the whole name.
  label = label.substr(0, label.find('.'));
  const std::wstring wlabel = zx::text::FromUtf8(label);
  EXPECT_EQ(Name(ComputerNameDnsHostname), wlabel);
  EXPECT_EQ(Name(ComputerNameNetBIOS), zx::text::ToUpper(wlabel.substr(0, 15)));
  // The host's domain cannot be known beforehand, so it is read through the API and then used to
  // check that the full name agrees with it.
  const std::wstring domain = Name(ComputerNameDnsDomain);
  EXPECT_EQ(Name(ComputerNameDnsFullyQualified), domain.empty() ? wlabel : wlabel + L"." + domain);

  // An override of the wrong type, or an empty host name, is no override.
  SetDword(kTcpip, L"Hostname", 7);
  EXPECT_EQ(Name(ComputerNameDnsHostname), wlabel);
  SetString(kTcpip, L"Hostname", L"");
  EXPECT_EQ(Name(ComputerNameDnsHostname), wlabel);
  // Each override stands on its own.
  SetString(kTcpip, L"Hostname", L"only-host");
  EXPECT_EQ(Name(ComputerNameDnsHostname), L"only-host");
  EXPECT_EQ(Name(ComputerNameDnsDomain), domain);
}

TEST_F(IdentityTest, MoreDataProtocol) {
  SetString(kTcpip, L"Hostname", L"web01");
  SetString(kTcpip, L"Domain", L"example.com");  // "web01.example.com": 17 characters
  struct Case {
    bool with_buffer;
    DWORD size;
    BOOL ok;
    DWORD size_after;
  };
  // The full name needs 18 places with its NUL. A room of 17 therefore fails and reports 18, while
  // a room of 18 succeeds and reports 17, the length without the NUL. A null buffer fails whatever
  // size is claimed.
  const std::vector<Case> cases = {
      {false, 0, FALSE, 18}, {true, 0, FALSE, 18},   {true, 17, FALSE, 18},
      {true, 18, TRUE, 17},  {true, 4096, TRUE, 17}, {false, 4096, FALSE, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " buffer " << c.with_buffer);
    std::vector<wchar_t> buffer(4096, L'#');
    DWORD size = c.size;
    // Clearing the last error keeps a code left by an earlier round from satisfying the check
    // below.
    SetLastError(0);
    const BOOL ok = GetComputerNameExW(ComputerNameDnsFullyQualified,
                                       c.with_buffer ? buffer.data() : nullptr, &size);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(size, c.size_after);
    if (ok) {
      EXPECT_EQ(std::wstring(buffer.data()), L"web01.example.com");
    } else {
      EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
      EXPECT_EQ(buffer[0], L'#');  // nothing written
    }
  }
  // The first call of the two-call protocol tells the size the second needs.
  DWORD size = 0;
  EXPECT_FALSE(GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size));
  // The size is 6 here, "web01" and its NUL, and goes into the second call unchanged.
  std::vector<wchar_t> exact(size);
  EXPECT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, exact.data(), &size));
  EXPECT_EQ(std::wstring(exact.data()), L"web01");

  wchar_t small[3];
  size = 3;
  SetLastError(0);
  EXPECT_FALSE(GetComputerNameW(small, &size));
  // The older call reports a short buffer with a different code than GetComputerNameExW does, but
  // it also gives the size with the NUL.
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 6u);

  SetLastError(0);
  // ComputerNameMax is the end marker of the enumeration and not a name format.
  EXPECT_FALSE(GetComputerNameExW(ComputerNameMax, small, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetComputerNameExW(ComputerNameNetBIOS, small, nullptr));
}

TEST_F(IdentityTest, RecognisesTheLocalMachine) {
  SetString(kTcpip, L"Hostname", L"web01");
  SetString(kTcpip, L"Domain", L"example.com");
  for (const wchar_t* name :
       {L"", L".", L"localhost", L"WEB01", L"\\\\web01", L"Web01.Example.COM", L"\\\\."}) {
    EXPECT_TRUE(zx::platform::IsLocalMachineName(name)) << zx::text::ToUtf8(name);
  }
  // The whole name has to match: another host, the domain alone, the right label under a foreign
  // domain and a trailing dot are each refused.
  for (const wchar_t* name : {L"web02", L"example.com", L"\\\\web01.other.org", L"web01."}) {
    EXPECT_FALSE(zx::platform::IsLocalMachineName(name)) << zx::text::ToUtf8(name);
  }
}

TEST_F(IdentityTest, VersionOfTheRealSystem) {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwPlatformId, ZX_VER_PLATFORM_LINUX);
  EXPECT_FALSE(zx::platform::IsSimulatedWindows());
  utsname uts{};
  ASSERT_EQ(uname(&uts), 0);
  const std::string release = uts.release;
  // The major version is the part of the kernel release before the first dot, so a release such as
  // "6.8.0" has to give 6.
  EXPECT_EQ(release.substr(0, release.find('.')), std::to_string(info.dwMajorVersion));

  OSVERSIONINFOW wrong{};
  wrong.dwOSVersionInfoSize = sizeof wrong - 1;
  SetLastError(0);
  EXPECT_FALSE(GetVersionExW(&wrong));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(IdentityTest, SimulatedWindowsVersion) {
  const std::wstring key = std::wstring(zx::platform::kSimulationKey) + L"\\WindowsVersion";
  SetDword(key, L"Major", 6);
  SetDword(key, L"Minor", 1);
  SetDword(key, L"Build", 7601);
  SetDword(key, L"ServicePackMajor", 1);
  SetString(key, L"CSDVersion", L"Service Pack 1");
  EXPECT_TRUE(zx::platform::IsSimulatedWindows());

  OSVERSIONINFOEXW ex{};
  ex.dwOSVersionInfoSize = sizeof ex;
  // The extended structure begins with the fields of the short one, so the cast is valid; the size
  // set above tells the call which of the two it was given.
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
  EXPECT_EQ(ex.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(ex.dwMajorVersion, 6u);
  EXPECT_EQ(ex.dwMinorVersion, 1u);
  EXPECT_EQ(ex.dwBuildNumber, 7601u);
  EXPECT_EQ(std::wstring(ex.szCSDVersion), L"Service Pack 1");
  EXPECT_EQ(ex.wServicePackMajor, 1);
  // No value was written for the minor service pack or the product type, so these two lines check
  // the defaults of the simulation.
  EXPECT_EQ(ex.wServicePackMinor, 0);
  EXPECT_EQ(ex.wProductType, VER_NT_SERVER);

  // The short form is filled only as far as it reaches.
  struct {
    OSVERSIONINFOW info;
    WORD guard;
  } plain{};
  plain.info.dwOSVersionInfoSize = sizeof plain.info;
  // The guard lies directly behind the structure, so a call that wrote the extended fields in
  // spite of the smaller size would change it.
  plain.guard = 0xBEEF;
  ASSERT_TRUE(GetVersionExW(&plain.info));
  EXPECT_EQ(plain.info.dwMinorVersion, 1u);
  EXPECT_EQ(plain.guard, 0xBEEF);
}

TEST(SystemInfo, ArchitectureFromMachineType) {
  // Matching is exact and sensitive to case: "x86_64" is known, "X86_64" and the empty string are
  // not.
  const std::vector<std::pair<const char*, WORD>> cases = {
      {"x86_64", PROCESSOR_ARCHITECTURE_AMD64},   {"amd64", PROCESSOR_ARCHITECTURE_AMD64},
      {"i686", PROCESSOR_ARCHITECTURE_INTEL},     {"i386", PROCESSOR_ARCHITECTURE_INTEL},
      {"ia64", PROCESSOR_ARCHITECTURE_IA64},      {"aarch64", PROCESSOR_ARCHITECTURE_ARM64},
      {"armv7l", PROCESSOR_ARCHITECTURE_UNKNOWN}, {"riscv64", PROCESSOR_ARCHITECTURE_UNKNOWN},
      {"", PROCESSOR_ARCHITECTURE_UNKNOWN},       {"X86_64", PROCESSOR_ARCHITECTURE_UNKNOWN},
  };
  for (const auto& [machine, expected] : cases) {
    EXPECT_EQ(zx::platform::ProcessorArchitectureFromMachine(machine), expected) << machine;
  }
}

TEST_F(IdentityTest, SystemInfoOfThisMachine) {
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  utsname uts{};
  ASSERT_EQ(uname(&uts), 0);
  EXPECT_EQ(si.wProcessorArchitecture, zx::platform::ProcessorArchitectureFromMachine(uts.machine));
  EXPECT_EQ(si.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(si.dwNumberOfProcessors, static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_NE(si.dwActiveProcessorMask, 0u);

  // The override is written after the host's own values were checked, as it replaces the
  // architecture from here on.
  SetDword(zx::platform::kSimulationKey, L"ProcessorArchitecture", PROCESSOR_ARCHITECTURE_IA64);
  GetNativeSystemInfo(&si);
  EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_IA64);
}

}  // namespace
