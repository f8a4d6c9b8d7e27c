// The operating system and its two associations as a client sees them: a
// root made by `zxsim init`, the simulated operating system pinned with
// `zxsim os`, the object manager with the host's Win32_OperatingSystem
// provider, the module's providers activated from the registration, and
// the manual clock standing in for the minute between reads.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/served_fixture.h"

namespace zx::test {
namespace {

constexpr wchar_t kOs[] = L"ZX_OperatingSystem";
constexpr wchar_t kRunning[] = L"ZX_RunningOS";
constexpr wchar_t kInstalled[] = L"ZX_InstalledOS";

constexpr char kCaption[] = "ZX \"Demo\" Linux 1.0";
constexpr wchar_t kName[] = L"ZX Demo Linux 1.0";

// The operating system's reference as the associations carry it, with
// CSName `cs_name`.
std::wstring OsPath(const std::wstring& cs_name = L"srv1") {
  return std::wstring(L"\\\\SRV1\\root\\QRT:ZX_OperatingSystem.CreationClassName=") +
         L"\"ZX_OperatingSystem\",Name=\"" + kName +
         L"\",CSCreationClassName=\"ZX_WinComputerSystem\",CSName=\"" + cs_name + L"\"";
}
const std::wstring kComputerSystem = std::wstring(L"\\\\SRV1\\root\\QRT:") + kSystemPath;

// A reference written as a key value of an object path: \ and " escaped.
std::wstring Quoted(const std::wstring& reference) {
  std::wstring out = L"\"";
  for (wchar_t c : reference) {
    if (c == L'\\' || c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

class ServedOs : public ServedSystemTest {
 protected:
  void SetUp() override {
    ServedSystemTest::SetUp();
    const std::pair<const char*, const char*> pins[] = {
        {"Caption", kCaption},
        {"Version", "6.1.0-18-amd64"},
        {"CurrentTimeZone", "-300"},
        {"Distributed", "false"},
        {"FreePhysicalMemory", "1048576"},
        {"TotalVisibleMemorySize", "8388608"},
        {"TotalVirtualMemorySize", "12582912"},
        {"FreeVirtualMemory", "3048576"},
        {"SizeStoredInPagingFiles", "4194304"},
        {"FreeSpaceInPagingFiles", "2000000"},
        {"LastBootUpTime", "20250601080000.000000-300"},
        {"InstallDate", "20240115103000.000000-300"},
    };
    for (const auto& [name, value] : pins) Pin(name, value);
  }

  void Pin(const std::string& name, const std::string& value) {
    ASSERT_EQ(Zxsim("os set " + name + " '" + value + "'"), 0) << name;
  }
  void Os(const std::string& arguments) { ASSERT_EQ(Zxsim("os " + arguments), 0) << arguments; }

  static ULONGLONG Kilobytes(IWbemClassObject* object, LPCWSTR name) {
    ULONGLONG value = 0;
    EXPECT_EQ(zx::framework::GetUInt64(object, name, &value), WBEM_S_NO_ERROR)
        << zx::text::ToUtf8(name);
    return value;
  }
  // How often a provider class filled an instance ("Entering" under its
  // FillInstance label).
  std::size_t Fills(const wchar_t* provider) {
    return CountLog(std::wstring(provider) + L"::FillInstance");
  }
};

TEST_F(ServedOs, OperatingSystemFromWin32OperatingSystem) {
  const auto os = Only(kOs);
  ASSERT_TRUE(os);
  IWbemClassObject* o = os.Get();
  const std::wstring caption = zx::text::FromUtf8(kCaption);
  EXPECT_EQ(Text(o, L"Caption"), caption);
  EXPECT_EQ(Text(o, L"ElementName"), caption);
  EXPECT_EQ(Text(o, L"Description"), caption);
  EXPECT_EQ(Text(o, L"Name"), kName) << "without the double quotes";
  EXPECT_EQ(Text(o, L"CreationClassName"), kOs);
  EXPECT_EQ(Text(o, L"CSName"), L"srv1");
  EXPECT_EQ(Text(o, L"CSCreationClassName"), L"ZX_WinComputerSystem");
  bool distributed = true;
  EXPECT_EQ(zx::framework::GetBoolean(o, L"Distributed", &distributed), WBEM_S_NO_ERROR);
  EXPECT_FALSE(distributed);
  EXPECT_EQ(Number(o, L"HealthState"), 5u);
  EXPECT_EQ(Numbers(o, L"OperationalStatus"), std::vector<WORD>{2});
  EXPECT_EQ(Texts(o, L"StatusDescriptions"),
            std::vector<std::wstring>{L"Operating System status OK"});
  EXPECT_EQ(Number(o, L"PrimaryStatus"), 1u);
  SHORT zone = 0;
  EXPECT_EQ(zx::framework::GetSInt16(o, L"CurrentTimeZone", &zone), WBEM_S_NO_ERROR);
  EXPECT_EQ(zone, -300);
  const std::pair<LPCWSTR, ULONGLONG> figures[] = {
      {L"FreePhysicalMemory", 1048576},      {L"FreeSpaceInPagingFiles", 2000000},
      {L"FreeVirtualMemory", 3048576},       {L"SizeStoredInPagingFiles", 4194304},
      {L"TotalVirtualMemorySize", 12582912}, {L"TotalVisibleMemorySize", 8388608},
  };
  for (const auto& [name, kilobytes] : figures) EXPECT_EQ(Kilobytes(o, name), kilobytes);
  EXPECT_EQ(Text(o, L"LastBootUpTime"), L"20250601080000.000000-300");
  EXPECT_EQ(Text(o, L"InstallDate"), L"20240115103000.000000-300");
  EXPECT_EQ(Text(o, L"Status"), L"OK");
  EXPECT_EQ(Number(o, L"OSType"), 36u) << "Linux";
  EXPECT_EQ(Text(o, L"Version"), L"6.1.0-18-amd64");
}

TEST_F(ServedOs, OperatingSystemByPath) {
  struct Case {
    const char* what;
    std::wstring path;
    HRESULT result;
  };
  const std::wstring name = kName;
  const Case cases[] = {
      {"its own path", OsPath().substr(OsPath().find(L':') + 1), WBEM_S_NO_ERROR},
      {"the server-qualified path", OsPath(), WBEM_S_NO_ERROR},
      {"key names in another case",
       L"ZX_OperatingSystem.creationclassname=\"ZX_OperatingSystem\",NAME=\"" + name +
           L"\",cscreationclassname=\"ZX_WinComputerSystem\",csname=\"srv1\"",
       WBEM_S_NO_ERROR},
      {"CSName differing in case only", OsPath(L"SRV1"), WBEM_E_NOT_FOUND},
      {"another computer", OsPath(L"srv2"), WBEM_E_NOT_FOUND},
      {"Name with the caption's quotes",
       L"ZX_OperatingSystem.CreationClassName=\"ZX_OperatingSystem\",Name=\"ZX \\\"Demo\\\" Linux "
       L"1.0\",CSCreationClassName=\"ZX_WinComputerSystem\",CSName=\"srv1\"",
       WBEM_E_NOT_FOUND},
      {"another creation class",
       L"ZX_OperatingSystem.CreationClassName=\"CIM_OperatingSystem\",Name=\"" + name +
           L"\",CSCreationClassName=\"ZX_WinComputerSystem\",CSName=\"srv1\"",
       WBEM_E_NOT_FOUND},
      {"another computer-system class",
       L"ZX_OperatingSystem.CreationClassName=\"ZX_OperatingSystem\",Name=\"" + name +
           L"\",CSCreationClassName=\"CIM_ComputerSystem\",CSName=\"srv1\"",
       WBEM_E_NOT_FOUND},
      {"no CSName",
       L"ZX_OperatingSystem.CreationClassName=\"ZX_OperatingSystem\",Name=\"" + name +
           L"\",CSCreationClassName=\"ZX_WinComputerSystem\"",
       WBEM_E_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<IWbemClassObject> os;
    ASSERT_EQ(Get(c.path, os), c.result);
    if (SUCCEEDED(c.result)) {
      EXPECT_EQ(Text(os.Get(), L"Name"), name);
    }
  }
  EXPECT_GE(CountLog(L"Cannot return instance by path"), 1u);
}

TEST_F(ServedOs, ReadAgainAMinuteAfterTheLastRead) {
  ASSERT_TRUE(Only(kOs));
  const std::size_t fills = Fills(L"CZXOperatingSystemProv");
  Pin("FreePhysicalMemory", "2000");

  clock_->Advance(std::chrono::seconds(59));
  auto os = Only(kOs);
  ASSERT_TRUE(os);
  EXPECT_EQ(Kilobytes(os.Get(), L"FreePhysicalMemory"), 1048576u) << "59 seconds: as it was";
  EXPECT_EQ(Fills(L"CZXOperatingSystemProv"), fills) << "the cached instance again";

  clock_->Advance(std::chrono::seconds(1));
  os = Only(kOs);
  ASSERT_TRUE(os);
  EXPECT_EQ(Kilobytes(os.Get(), L"FreePhysicalMemory"), 2000u) << "60 seconds: read again";
  EXPECT_EQ(Fills(L"CZXOperatingSystemProv"), fills + 1);
}

TEST_F(ServedOs, OsTypeOfTheSimulatedWindowsVersion) {
  const std::pair<const char*, DWORD> cases[] = {
      {"6.1.7601", 103}, {"6.2.9200", 18}, {"6.0", 77}, {"off", 36}};
  for (const auto& [version, os_type] : cases) {
    SCOPED_TRACE(version);
    Os(std::string("windows ") + version);
    Restart();
    const auto os = Only(kOs);
    ASSERT_TRUE(os);
    EXPECT_EQ(Number(os.Get(), L"OSType"), os_type);
  }
}

TEST_F(ServedOs, AssociationsTieTheOperatingSystemToTheComputerSystem) {
  const auto running = Only(kRunning);
  const auto installed = Only(kInstalled);
  ASSERT_TRUE(running);
  ASSERT_TRUE(installed);
  EXPECT_EQ(Text(running.Get(), L"Antecedent"), OsPath());
  EXPECT_EQ(Text(running.Get(), L"Dependent"), kComputerSystem);
  EXPECT_EQ(Text(installed.Get(), L"GroupComponent"), kComputerSystem);
  EXPECT_EQ(Text(installed.Get(), L"PartComponent"), OsPath());
  bool primary = false;
  EXPECT_EQ(zx::framework::GetBoolean(installed.Get(), L"PrimaryOS", &primary), WBEM_S_NO_ERROR);
  EXPECT_TRUE(primary);

  // Each enumeration fills its instances anew.
  const std::size_t fills = Fills(L"CZXRunningOSProv");
  ASSERT_TRUE(Only(kRunning));
  ASSERT_TRUE(Only(kRunning));
  EXPECT_EQ(Fills(L"CZXRunningOSProv"), fills + 2);

  // References compare exactly.
  std::wstring other_case = kComputerSystem;
  other_case.replace(other_case.find(L"\"srv1\""), 6, L"\"SRV1\"");
  struct Case {
    std::wstring path;
    HRESULT result;
  };
  const Case cases[] = {
      {L"ZX_RunningOS.Antecedent=" + Quoted(OsPath()) + L",Dependent=" + Quoted(kComputerSystem),
       WBEM_S_NO_ERROR},
      {L"ZX_RunningOS.antecedent=" + Quoted(OsPath()) + L",DEPENDENT=" + Quoted(kComputerSystem),
       WBEM_S_NO_ERROR},
      {L"ZX_RunningOS.Antecedent=" + Quoted(OsPath()) + L",Dependent=" + Quoted(other_case),
       WBEM_E_NOT_FOUND},
      {L"ZX_InstalledOS.GroupComponent=" + Quoted(kComputerSystem) + L",PartComponent=" +
           Quoted(OsPath()),
       WBEM_S_NO_ERROR},
      {L"ZX_InstalledOS.GroupComponent=" + Quoted(other_case) + L",PartComponent=" +
           Quoted(OsPath()),
       WBEM_E_NOT_FOUND},
      {L"ZX_InstalledOS.GroupComponent=" + Quoted(kComputerSystem) + L",PartComponent=" +
           Quoted(OsPath(L"SRV1")),
       WBEM_E_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.path));
    ComPtr<IWbemClassObject> association;
    EXPECT_EQ(Get(c.path, association), c.result);
  }
}

// A quote or a backslash in the caption is escaped in every reference, so
// that each one the module hands out can be fetched.
TEST_F(ServedOs, EveryReferenceCanBeFetchedWhateverTheCaption) {
  Pin("Caption", R"(Acme\OS \\ 2)");
  Restart();
  const auto os = Only(kOs);
  ASSERT_TRUE(os);
  EXPECT_EQ(Text(os.Get(), L"Name"), LR"(Acme\OS \\ 2)");
  const auto running = Only(kRunning);
  const auto installed = Only(kInstalled);
  ASSERT_TRUE(running);
  ASSERT_TRUE(installed);
  for (const std::wstring& reference :
       {Text(os.Get(), L"__PATH"), Text(running.Get(), L"Antecedent"),
        Text(running.Get(), L"__RELPATH"), Text(installed.Get(), L"PartComponent"),
        Text(installed.Get(), L"__RELPATH")}) {
    SCOPED_TRACE(zx::text::ToUtf8(reference));
    ComPtr<IWbemClassObject> fetched;
    EXPECT_EQ(Get(reference, fetched), WBEM_S_NO_ERROR);
  }
}

TEST_F(ServedOs, NoWin32OperatingSystemInstanceIsNoInstanceOfAnyClass) {
  Os("absent");
  for (const wchar_t* name : {kOs, kRunning, kInstalled}) {
    SCOPED_TRACE(zx::text::ToUtf8(name));
    const Enumerated e = Enumerate(name);
    EXPECT_EQ(e.result, WBEM_S_NO_ERROR);
    EXPECT_TRUE(e.instances.empty());
  }
  ComPtr<IWbemClassObject> os;
  EXPECT_EQ(Get(OsPath(), os), WBEM_E_NOT_FOUND);
}

TEST_F(ServedOs, AnUnreadableOperatingSystem) {
  ASSERT_TRUE(Only(kRunning));
  ASSERT_TRUE(Only(kInstalled));
  const std::size_t fills = Fills(L"CZXRunningOSProv");

  // Win32_OperatingSystem has its instance, but without a caption.
  Os("null Caption");
  clock_->Advance(std::chrono::seconds(60));
  EXPECT_EQ(Enumerate(kOs).result, WBEM_E_FAILED);
  EXPECT_GE(CountLog(L"Cannot return instances"), 1u);
  // The association list and its generation stay: the instances of the
  // last enumeration are handed out again.
  const auto running = Only(kRunning);
  ASSERT_TRUE(running);
  EXPECT_EQ(Text(running.Get(), L"Antecedent"), OsPath());
  EXPECT_EQ(Fills(L"CZXRunningOSProv"), fills);
  EXPECT_TRUE(Only(kInstalled));

  // A process that never read it has nothing to give.
  Restart();
  for (const wchar_t* name : {kOs, kRunning, kInstalled}) {
    EXPECT_EQ(Enumerate(name).result, WBEM_E_FAILED) << zx::text::ToUtf8(name);
  }
  // Once it can be read, the next request reads it, within the minute.
  Os("clear Caption");
  EXPECT_TRUE(Only(kOs));
  EXPECT_TRUE(Only(kRunning));
}

TEST_F(ServedOs, ClientsOnSeveralThreadsWhileTheMinutePasses) {
  std::atomic<int> failures{0};
  const auto client = [&] {
    for (int round = 0; round < 8; ++round) {
      for (const wchar_t* name : {kOs, kRunning, kInstalled}) {
        const Enumerated e = Enumerate(name);
        if (FAILED(e.result) || e.instances.size() != 1) ++failures;
      }
      ComPtr<IWbemClassObject> os;
      if (FAILED(Get(OsPath(), os))) ++failures;
      // The list is read again whenever a request finds it a minute old.
      clock_->Advance(std::chrono::seconds(20));
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back(client);
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GE(Fills(L"CZXOperatingSystemProv"), 5u) << "read again on the way";
}

}  // namespace
}  // namespace zx::test
