// The host's Win32_OperatingSystem: the readers of the kernel's files and
// the datetimes on their own, then the instance through the object manager
// checked against the same files on this machine, and the values a state
// root pins.
#include "cimom/providers/win32_operating_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "cimom/providers/win32_operating_system_settings.h"
#include "compat/win32/version.h"
#include "tests/system/served_fixture.h"

namespace zx::test {
namespace {

namespace p = zx::cimom::providers;

constexpr wchar_t kWin32Os[] = L"Win32_OperatingSystem";

// The process's TZ for a scope.
class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
  }
  ~Zone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

 private:
  std::optional<std::string> saved_;
};

std::time_t Utc(int year, int month, int day, int hour) {
  const auto point =
      std::chrono::sys_days{std::chrono::year{year} / month / day} + std::chrono::hours{hour};
  return std::chrono::system_clock::to_time_t(point);
}

// --- the readers -------------------------------------------------------------------------

TEST(Win32OsReaders, Meminfo) {
  const std::string full =
      "MemTotal:       24680648 kB\nMemFree:        12197488 kB\n"
      "MemAvailable:   22024552 kB\nBuffers:          123 kB\nSwapTotal:       2097148 kB\n"
      "SwapFree:        1048576 kB\nHugePages_Total:       0\n";
  const auto figures = p::ParseMeminfo(full);
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->total, 24680648u);
  EXPECT_EQ(figures->available, 22024552u) << "MemAvailable, not MemFree";
  EXPECT_EQ(figures->swap_total, 2097148u);
  EXPECT_EQ(figures->swap_free, 1048576u);

  const auto old_kernel =
      p::ParseMeminfo("MemTotal: 1000 kB\nMemFree: 400 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  ASSERT_TRUE(old_kernel);
  EXPECT_EQ(old_kernel->available, 400u) << "MemFree where MemAvailable is missing";

  const char* incomplete[] = {
      "MemTotal: 1000 kB\nMemFree: 400 kB\nSwapTotal: 0 kB\n",
      "MemFree: 400 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n",
      "MemTotal: 1000\nMemFree: 400 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n",
      "MemTotal: many kB\nMemFree: 400 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n",
      "",
  };
  for (const char* text : incomplete) EXPECT_FALSE(p::ParseMeminfo(text)) << text;
}

TEST(Win32OsReaders, OsReleaseValues) {
  struct Case {
    const char* text;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single $quoted \\n'\n", "Single $quoted \\n"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" for \\$5 \\\\ \\n\"\n", "Say \"hi\" for $5 \\ \\n"},
      {"PRETTY_NAME=Plain\n", "Plain"},
      {"PRETTY_NAME=Escaped\\ blank\n", "Escaped blank"},
      {"  PRETTY_NAME=\"Indented\"  \r\n", "Indented"},
      {"#PRETTY_NAME=\"comment\"\nPRETTY_NAME=\"real\"\n", "real"},
      {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"last\"\n", "last"},
      {"PRETTY_NAME=\n", ""},
      {"PRETTY_NAMES=\"other\"\nNAME=\"x\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p::OsReleaseValue(c.text, "PRETTY_NAME"), c.value) << c.text;
}

TEST(Win32OsReaders, BootTimeAndRootDevice) {
  EXPECT_EQ(p::ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1797951630\nprocesses 9\n"),
            std::time_t{1797951630});
  EXPECT_FALSE(p::ParseBootTime("cpu  1 2 3\nbtimes 5\n"));
  EXPECT_FALSE(p::ParseBootTime("btime x\n"));
  // A boot time the kernel could not have given: no datetime rather than a
  // text of the wrong length.
  EXPECT_EQ(p::CimDatetime(*p::ParseBootTime("btime 253402300800\n")), L"");
  EXPECT_EQ(p::CimDatetime(0).size(), 25u);

  struct Case {
    const char* mounts;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {"proc /proc proc rw 0 0\n/dev/vda / ext4 rw 0 0\n", "/dev/vda"},
      {"rootfs / rootfs rw 0 0\noverlay / overlay rw 0 0\n/dev/sdb1 /data ext4 rw 0 0\n",
       "overlay"},
      {"/dev/disk\\040one / ext4 rw 0 0\n", "/dev/disk one"},
      {"/dev/sdb1 /data ext4 rw 0 0\n/dev/sdb2 /\\040 ext4 rw 0 0\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(p::RootFileSystemSource(c.mounts), c.source) << c.mounts;
}

TEST(Win32OsReaders, DatetimesInLocalTimeWithTheirOffset) {
  struct Case {
    const char* tz;
    std::time_t when;
    const wchar_t* datetime;
    int offset;
  };
  const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
  const Case cases[] = {
      {"UTC", Utc(2025, 6, 2, 9), L"20250602090000.000000+000", 0},
      {"EST5", Utc(2025, 6, 2, 9), L"20250602040000.000000-300", -300},
      {"IST-5:30", Utc(2025, 12, 31, 20), L"20260101013000.000000+330", 330},
      {kBerlin, Utc(2025, 1, 15, 12), L"20250115130000.000000+060", 60},
      {kBerlin, Utc(2025, 7, 15, 12), L"20250715140000.000000+120", 120},
      {"NST3:30NDT,M3.2.0,M11.1.0", Utc(2025, 7, 15, 12), L"20250715093000.000000-150", -150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    Zone zone(c.tz);
    EXPECT_EQ(p::CimDatetime(c.when), c.datetime);
    EXPECT_EQ(p::UtcOffsetMinutes(c.when), c.offset);
  }
}

// --- the instance on this machine --------------------------------------------------------

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A "Name:  <number> kB" line of /proc/meminfo, read here on its own.
unsigned long long MeminfoField(const std::string& meminfo, const std::string& name) {
  std::istringstream lines(meminfo);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1));
  }
  ADD_FAILURE() << "no " << name << " in /proc/meminfo";
  return 0;
}

class ServedWin32Os : public ServedSystemTest {
 protected:
  ComPtr<IWbemClassObject> Instance() {
    Enumerated e = Enumerate(Connect(L"root\\CIMv2").Get(), kWin32Os);
    EXPECT_EQ(e.result, WBEM_S_NO_ERROR);
    EXPECT_EQ(e.instances.size(), 1u);
    return e.instances.empty() ? ComPtr<IWbemClassObject>() : e.instances[0];
  }
  static ULONGLONG Kilobytes(IWbemClassObject* object, LPCWSTR name) {
    ULONGLONG value = 0;
    EXPECT_EQ(zx::framework::GetUInt64(object, name, &value), WBEM_S_NO_ERROR)
        << zx::text::ToUtf8(name);
    return value;
  }
  static LONG Signed(IWbemClassObject* object, LPCWSTR name) {
    LONG value = 0;
    EXPECT_EQ(zx::framework::GetSInt32(object, name, &value), WBEM_S_NO_ERROR)
        << zx::text::ToUtf8(name);
    return value;
  }
  static bool Flag(IWbemClassObject* object, LPCWSTR name) {
    bool value = true;
    EXPECT_EQ(zx::framework::GetBoolean(object, name, &value), WBEM_S_NO_ERROR);
    return value;
  }
  // A value under the settings key, written here as any writer could.
  static void SetSetting(const wchar_t* name, DWORD type, const std::vector<BYTE>& data) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, p::kOperatingSystemSettingsKey, 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

TEST_F(ServedWin32Os, ValuesOfTheRunningSystemAsItsKernelGivesThem) {
  std::string pretty;
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::istringstream lines(ReadFile(file));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = line.substr(12);
    }
    if (!pretty.empty()) break;
  }
  if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\'')) {
    pretty = pretty.substr(1, pretty.size() - 2);
  }
  std::string release = ReadFile("/proc/sys/kernel/osrelease");
  release.erase(release.find_last_not_of("\n") + 1);
  const std::string before = ReadFile("/proc/meminfo");

  const auto os = Instance();
  ASSERT_TRUE(os);
  const std::string after = ReadFile("/proc/meminfo");
  IWbemClassObject* o = os.Get();

  const std::wstring caption = pretty.empty() ? L"Linux" : zx::text::FromUtf8(pretty);
  EXPECT_EQ(Text(o, L"Caption"), caption);
  EXPECT_EQ(Text(o, L"Name").rfind(caption + L"|/|", 0), 0u) << zx::text::ToUtf8(Text(o, L"Name"));
  EXPECT_EQ(Text(o, L"Version"), zx::text::FromUtf8(release));
  EXPECT_EQ(Text(o, L"CSName"), L"SRV1") << "the NetBIOS name";
  EXPECT_EQ(Text(o, L"CreationClassName"), L"Win32_OperatingSystem");
  EXPECT_EQ(Text(o, L"CSCreationClassName"), L"Win32_ComputerSystem");
  EXPECT_FALSE(Flag(o, L"Distributed"));
  EXPECT_EQ(Signed(o, L"CurrentTimeZone"), 0) << "TZ is UTC";

  const auto total = MeminfoField(before, "MemTotal");
  const auto swap_total = MeminfoField(before, "SwapTotal");
  EXPECT_EQ(Kilobytes(o, L"TotalVisibleMemorySize"), total);
  EXPECT_EQ(Kilobytes(o, L"SizeStoredInPagingFiles"), swap_total);
  EXPECT_EQ(Kilobytes(o, L"TotalVirtualMemorySize"), total + swap_total);
  // Free memory moves while the test runs: between what the kernel said
  // before and after, with room for the moments in between.
  constexpr unsigned long long kSlack = 64 * 1024;
  const auto within = [&](ULONGLONG value, unsigned long long a, unsigned long long b) {
    return value + kSlack >= std::min(a, b) && value <= std::max(a, b) + kSlack;
  };
  const auto available = [](const std::string& m) { return MeminfoField(m, "MemAvailable"); };
  const auto swap_free = [](const std::string& m) { return MeminfoField(m, "SwapFree"); };
  EXPECT_TRUE(within(Kilobytes(o, L"FreePhysicalMemory"), available(before), available(after)));
  EXPECT_TRUE(within(Kilobytes(o, L"FreeSpaceInPagingFiles"), swap_free(before), swap_free(after)));
  EXPECT_TRUE(within(Kilobytes(o, L"FreeVirtualMemory"), available(before) + swap_free(before),
                     available(after) + swap_free(after)));

  std::time_t boot = 0;
  std::istringstream stat(ReadFile("/proc/stat"));
  for (std::string line; std::getline(stat, line);) {
    if (line.rfind("btime ", 0) == 0) boot = static_cast<std::time_t>(std::stoll(line.substr(6)));
  }
  ASSERT_NE(boot, 0);
  char expected[32];
  std::tm utc{};
  gmtime_r(&boot, &utc);
  std::strftime(expected, sizeof expected, "%Y%m%d%H%M%S.000000+000", &utc);
  EXPECT_EQ(Text(o, L"LastBootUpTime"), zx::text::FromUtf8(expected));

  // The install date is a moment of the past; where the root directory
  // keeps its birth time (and it is not an image builder's epoch), it is
  // that moment.
  const std::wstring installed = Text(o, L"InstallDate");
  ASSERT_TRUE(p::IsPinnableDatetime(installed)) << zx::text::ToUtf8(installed);
  const std::time_t real_now = std::time(nullptr);
  std::tm now_utc{};
  gmtime_r(&real_now, &now_utc);
  char now_text[32];
  std::strftime(now_text, sizeof now_text, "%Y%m%d%H%M%S.000000+000", &now_utc);
  EXPECT_LE(installed, zx::text::FromUtf8(now_text));
  struct statx root {};
  if (statx(AT_FDCWD, "/", 0, STATX_BTIME, &root) == 0 && (root.stx_mask & STATX_BTIME) != 0 &&
      root.stx_btime.tv_sec > 315532800) {
    const std::time_t birth = static_cast<std::time_t>(root.stx_btime.tv_sec);
    gmtime_r(&birth, &utc);
    std::strftime(expected, sizeof expected, "%Y%m%d%H%M%S.000000+000", &utc);
    EXPECT_EQ(installed, zx::text::FromUtf8(expected));
  }
}

TEST_F(ServedWin32Os, CurrentTimeZoneIsTheOffsetInForceOnTheClocksDate) {
  Zone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  auto os = Instance();
  ASSERT_TRUE(os);
  EXPECT_EQ(Signed(os.Get(), L"CurrentTimeZone"), 120) << "2 June: summer time";
  clock_->Advance(std::chrono::days(200));
  os = Instance();
  ASSERT_TRUE(os);
  EXPECT_EQ(Signed(os.Get(), L"CurrentTimeZone"), 60) << "19 December: winter time";
}

TEST_F(ServedWin32Os, PinnedValuesReplaceTheRunningSystems) {
  struct Case {
    const char* name;
    const char* value;
    // What the instance then holds: text, or a number.
    std::wstring text;
    long long number;
  };
  const Case cases[] = {
      {"Caption", "Demo \"OS\"", L"Demo \"OS\"", 0},
      {"Version", "6.1.7601", L"6.1.7601", 0},
      {"LastBootUpTime", "20250601080000.000000-300", L"20250601080000.000000-300", 0},
      {"InstallDate", "20240229235959.999999+330", L"20240229235959.999999+330", 0},
      {"CurrentTimeZone", "-32768", L"", -32768},
      {"Distributed", "TRUE", L"", 1},
      {"FreePhysicalMemory", "18446744073709551615", L"18446744073709551615", 0},
      {"TotalVisibleMemorySize", "8388608", L"8388608", 0},
      {"TotalVirtualMemorySize", "0", L"0", 0},
      {"FreeVirtualMemory", "12", L"12", 0},
      {"SizeStoredInPagingFiles", "4194304", L"4194304", 0},
      {"FreeSpaceInPagingFiles", "2000000", L"2000000", 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Zxsim(std::string("os set ") + c.name + " '" + c.value + "'"), 0) << c.name;
  }
  const auto os = Instance();
  ASSERT_TRUE(os);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring name = zx::text::FromUtf8(c.name);
    if (name == L"Distributed") {
      EXPECT_EQ(Flag(os.Get(), name.c_str()), c.number != 0);
    } else if (c.text.empty()) {
      EXPECT_EQ(Signed(os.Get(), name.c_str()), c.number);
    } else {
      EXPECT_EQ(Text(os.Get(), name.c_str()), c.text);
    }
  }
  EXPECT_EQ(Text(os.Get(), L"Name").rfind(L"Demo \"OS\"|/|", 0), 0u)
      << "the name is made from the pinned caption";
}

TEST_F(ServedWin32Os, PinsToNullNotAPinAndNoInstance) {
  ASSERT_EQ(Zxsim("os null InstallDate"), 0);
  ASSERT_EQ(Zxsim("os null freephysicalmemory"), 0);
  // Values that are no pin for their property: the running system's.
  SetSetting(L"CurrentTimeZone", REG_SZ, zx::platform::RegistryStringBytes(L"-300"));
  SetSetting(L"LastBootUpTime", REG_SZ,
             zx::platform::RegistryStringBytes(L"00000001000000.000000:000"));
  const DWORD two = 2;
  SetSetting(L"Distributed", REG_DWORD,
             std::vector<BYTE>(reinterpret_cast<const BYTE*>(&two),
                               reinterpret_cast<const BYTE*>(&two) + sizeof two));
  auto os = Instance();
  ASSERT_TRUE(os);
  EXPECT_TRUE(IsNull(os.Get(), L"InstallDate"));
  EXPECT_TRUE(IsNull(os.Get(), L"FreePhysicalMemory"));
  EXPECT_FALSE(IsNull(os.Get(), L"FreeVirtualMemory"));
  EXPECT_EQ(Signed(os.Get(), L"CurrentTimeZone"), 0);
  EXPECT_FALSE(Flag(os.Get(), L"Distributed"));
  EXPECT_NE(Text(os.Get(), L"LastBootUpTime"), L"00000001000000.000000:000");

  ASSERT_EQ(Zxsim("os absent"), 0);
  Enumerated none = Enumerate(Connect(L"root\\CIMv2").Get(), kWin32Os);
  EXPECT_EQ(none.result, WBEM_S_NO_ERROR);
  EXPECT_TRUE(none.instances.empty());

  ASSERT_EQ(Zxsim("os clear"), 0);
  os = Instance();
  ASSERT_TRUE(os);
  EXPECT_FALSE(IsNull(os.Get(), L"InstallDate")) << "every pin gone";
}

TEST_F(ServedWin32Os, ZxsimRefusesWhatIsNoValueOfTheProperty) {
  const char* refused[] = {
      "os set CurrentTimeZone 32768",
      "os set CurrentTimeZone -5x",
      "os set Distributed yes",
      "os set FreePhysicalMemory -1",
      "os set FreePhysicalMemory 18446744073709551616",
      "os set InstallDate 20240115103000",
      "os set InstallDate 20240115103000.000000:000",
      "os set InstallDate 2024011510****.000000+000",
      // Digits in place, but no moment of the calendar.
      "os set LastBootUpTime 20231301000000.000000+000",
      "os set LastBootUpTime 20230230120000.000000+000",
      "os set LastBootUpTime 20230229120000.000000+000",
      "os set LastBootUpTime 20230100120000.000000+000",
      "os set LastBootUpTime 20230115240000.000000+000",
      "os set InstallDate 20230115126000.000000+000",
      "os set InstallDate 20230115120060.000000+000",
      "os set Name x",
      "os null CSName",
      "os windows 6",
      "os windows 6.x",
  };
  for (const char* arguments : refused) EXPECT_EQ(Zxsim(arguments), 2) << arguments;
  // Nothing was pinned on the way.
  for (const p::PinnableProperty& property : p::kPinnableProperties) {
    EXPECT_FALSE(p::ReadOperatingSystemSetting(property.name)) << zx::text::ToUtf8(property.name);
  }
  EXPECT_FALSE(zx::platform::IsSimulatedWindows());
}

}  // namespace
}  // namespace zx::test
