// The three providers through the provider frame, on a state root made by
// `zxsim init` (the demo platform) and changed with zxsim's own commands:
// SMBIOS read through the simulated health driver, names and paths through
// root\QRT.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "compat/com/bstr.h"
#include "compat/win32/identity.h"
#include "compat/win32/registry.h"
#include "compat/win32/state_root.h"
#include "compat/wmi/object_path_text.h"
#include "sim/health_device.h"
#include "sim/smbios_image.h"
#include "tests/firmware/firmware_fixture.h"
#include "tests/support/scratch_dir.h"
#include "zxwmisys/firmware/firmware_identity.h"
#include "zxwmisys/firmware/system_rom_firmware_prov.h"
#include "zxwmisys/framework/values.h"
#include "zxwmisys/platform/smbios.h"

namespace zx::firmware {
namespace {

using zx::com::ComPtr;
using zx::test::RecordingSink;
using zx::test::RomTable;

testing::Environment* const kTexts = testing::AddGlobalTestEnvironment(new zx::test::ModuleTexts);

class InitSink final : public zx::com::ObjectRoot<IWbemProviderInitSink> {
 public:
  HRESULT STDMETHODCALLTYPE SetStatus(LONG status, LONG) override {
    statuses.push_back(status);
    return WBEM_S_NO_ERROR;
  }
  std::vector<LONG> statuses;
};

constexpr wchar_t kComputerSystemPath[] =
    L"\\\\SRV1\\root\\QRT:ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\","
    L"Name=\"srv1\"";
constexpr wchar_t kActivePath[] =
    L"\\\\SRV1\\root\\QRT:ZX_SystemROMFirmware.InstanceID=\"QRT:ZX_SystemROMFirmware:001\"";
constexpr wchar_t kRedundantPath[] =
    L"\\\\SRV1\\root\\QRT:ZX_SystemROMFirmware.InstanceID=\"QRT:ZX_SystemROMFirmware:002\"";

std::wstring String(IWbemClassObject* object, LPCWSTR name) {
  std::wstring value;
  EXPECT_EQ(zx::framework::GetString(object, name, &value), WBEM_S_NO_ERROR)
      << zx::text::ToUtf8(name);
  return value;
}
std::vector<WORD> Words(IWbemClassObject* object, LPCWSTR name) {
  std::vector<WORD> values;
  EXPECT_EQ(zx::framework::GetUInt16Array(object, name, &values), WBEM_S_NO_ERROR)
      << zx::text::ToUtf8(name);
  return values;
}

class FirmwareProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("zxfw");
    base_ = scratch_->path();
    root_ = base_ / "root";
    ASSERT_EQ(Zxsim("init"), 0);
    zx::platform::CloseRegistryConnections();
    zx::platform::SetStateRoot(root_);
    zx::sim::RegisterHealthDriver();
    SetHostName(L"srv1");
    ASSERT_TRUE(locator_.registered());
    qrt_ = zx::com::MakeObject<zx::test::QrtNamespace>();
    locator_.Add(zx::test::kQrt, qrt_);
    // The process keeps its table once loaded: read this root's.
    zx::hw::SmbiosTable().Load();
  }
  void TearDown() override {
    zx::platform::CloseRegistryConnections();
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  int Zxsim(const std::string& arguments) {
    const std::string command = std::string(ZX_ZXSIM) + " --root '" + root_.string() + "' " +
                                arguments + " >/dev/null 2>&1";
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static void SetHostName(const std::wstring& host) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, zx::platform::kTcpipParametersKey, 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (const auto& [name, value] :
         {std::pair{L"Hostname", host}, std::pair{L"Domain", std::wstring()}}) {
      const auto bytes = zx::platform::RegistryStringBytes(value);
      EXPECT_EQ(
          RegSetValueExW(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())),
          ERROR_SUCCESS);
    }
    RegCloseKey(key);
  }

  // The platform's tables become `rom`, as `zxsim smbios load` makes them.
  void LoadTables(const RomTable& rom) {
    zx::sim::SmbiosImage image;
    image.table = zx::test::BuildRomTable(rom);
    const auto dump = zx::sim::ToDumpFile(image);
    std::string error;
    const auto file = base_ / "tables.bin";
    ASSERT_TRUE(zx::sim::WriteFileAtomically(file, dump, error)) << error;
    ASSERT_EQ(Zxsim("smbios load '" + file.string() + "'"), 0);
    zx::hw::SmbiosTable().Load();
  }

  template <class Provider>
  ComPtr<Provider> Make() {
    auto provider = zx::com::MakeObject<Provider>();
    auto sink = zx::com::MakeObject<InitSink>();
    EXPECT_EQ(provider->Initialize(nullptr, 0, nullptr, nullptr, qrt_.Get(), nullptr, sink.Get()),
              WBEM_S_NO_ERROR);
    return provider;
  }

  // One enumeration: its result, and the instances it delivered.
  struct Enumeration {
    HRESULT result;
    std::vector<ComPtr<IWbemClassObject>> instances;
    int indicates;
  };
  static Enumeration Enumerate(IWbemServices* provider) {
    auto sink = zx::com::MakeObject<RecordingSink>();
    const HRESULT hr = provider->CreateInstanceEnumAsync(nullptr, 0, nullptr, sink.Get());
    EXPECT_EQ(sink->statuses, std::vector<HRESULT>{hr});
    return {hr, sink->All(), static_cast<int>(sink->indicated.size())};
  }
  static HRESULT Get(IWbemServices* provider, const std::wstring& path,
                     ComPtr<IWbemClassObject>* found = nullptr) {
    auto sink = zx::com::MakeObject<RecordingSink>();
    const zx::com::Bstr text(path.c_str());
    const HRESULT hr = provider->GetObjectAsync(text.Get(), 0, nullptr, sink.Get());
    if (SUCCEEDED(hr)) {
      const auto all = sink->All();
      EXPECT_EQ(all.size(), 1u);
      if (found != nullptr && !all.empty()) *found = all[0];
    } else {
      EXPECT_TRUE(sink->indicated.empty() && sink->statuses.empty());
    }
    return hr;
  }

  std::optional<::zx::test::ScratchDir> scratch_;

  std::filesystem::path base_, root_;
  zx::test::FakeLocatorRegistration locator_;
  ComPtr<zx::test::QrtNamespace> qrt_;
  zx::test::ZoneGuard zone_{zx::test::kZoneBias300};
};

TEST_F(FirmwareProviders, DemoPlatformHasAnActiveAndARedundantRom) {
  auto provider = Make<CZXSystemROMFirmwareProv>();
  const auto run = Enumerate(provider.Get());
  ASSERT_EQ(run.result, WBEM_S_NO_ERROR);
  ASSERT_EQ(run.instances.size(), 2u);
  EXPECT_EQ(run.indicates, 1) << "all instances in one call";

  struct Expected {
    const wchar_t* caption;
    const wchar_t* instance_id;
    const wchar_t* release_date;
    const wchar_t* version;
  };
  const Expected expected[] = {
      {L"System ROM Firmware-V27 (Active)", L"QRT:ZX_SystemROMFirmware:001",
       L"20230314******.******+300", L"2023.03.14"},
      {L"System ROM Firmware-V27 (Redundant)", L"QRT:ZX_SystemROMFirmware:002",
       L"20221102******.******+300", L"2022.11.02"},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    IWbemClassObject* rom = run.instances[i].Get();
    SCOPED_TRACE(i);
    EXPECT_EQ(String(rom, L"Caption"), expected[i].caption);
    EXPECT_EQ(String(rom, L"Description"), expected[i].caption);
    EXPECT_EQ(String(rom, L"Name"), expected[i].caption);
    EXPECT_EQ(String(rom, L"ElementName"), L"V27");
    EXPECT_EQ(String(rom, L"InstanceID"), expected[i].instance_id);
    EXPECT_EQ(String(rom, L"Manufacturer"), L"ZX");
    EXPECT_EQ(String(rom, L"ReleaseDate"), expected[i].release_date);
    EXPECT_EQ(String(rom, L"VersionString"), expected[i].version);
    EXPECT_EQ(Words(rom, L"Classifications"), std::vector<WORD>{11});
    EXPECT_EQ(Words(rom, L"OperationalStatus"), std::vector<WORD>{2});
    WORD health = 0, major = 1, minor = 1;
    EXPECT_EQ(zx::framework::GetUInt16(rom, L"HealthState", &health), WBEM_S_NO_ERROR);
    EXPECT_EQ(zx::framework::GetUInt16(rom, L"MajorVersion", &major), WBEM_S_NO_ERROR);
    EXPECT_EQ(zx::framework::GetUInt16(rom, L"MinorVersion", &minor), WBEM_S_NO_ERROR);
    EXPECT_EQ(health, 5);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 0);
    std::vector<std::wstring> texts;
    EXPECT_EQ(zx::framework::GetStringArray(rom, L"ClassificationDescriptions", &texts), S_OK);
    EXPECT_EQ(texts, std::vector<std::wstring>{L"System ROM Firmware"});
    EXPECT_EQ(zx::framework::GetStringArray(rom, L"StatusDescriptions", &texts), S_OK);
    EXPECT_EQ(texts, std::vector<std::wstring>{L"System ROM Firmware Status: OK"});
    EXPECT_EQ(zx::framework::GetStringArray(rom, L"IdentityInfoType", &texts), S_OK);
    EXPECT_EQ(texts, std::vector<std::wstring>{L"CIM:SoftwareFamily"});
    EXPECT_EQ(zx::framework::GetStringArray(rom, L"IdentityInfoValue", &texts), S_OK);
    EXPECT_EQ(texts, std::vector<std::wstring>{L"QRT:V27"});
  }
}

TEST_F(FirmwareProviders, EveryEnumerationFillsNewInstances) {
  auto provider = Make<CZXSystemROMFirmwareProv>();
  const auto first = Enumerate(provider.Get());
  const auto second = Enumerate(provider.Get());
  ASSERT_EQ(first.instances.size(), 2u);
  ASSERT_EQ(second.instances.size(), 2u);
  EXPECT_NE(first.instances[0].Get(), second.instances[0].Get());
  EXPECT_NE(first.instances[1].Get(), second.instances[1].Get());
}

TEST_F(FirmwareProviders, GetByPathComparesTheInstanceIdExactly) {
  auto provider = Make<CZXSystemROMFirmwareProv>();
  struct Case {
    const wchar_t* path;
    HRESULT result;
    const wchar_t* version;
  };
  const Case cases[] = {
      {L"ZX_SystemROMFirmware.InstanceID=\"QRT:ZX_SystemROMFirmware:001\"", WBEM_S_NO_ERROR,
       L"2023.03.14"},
      {L"ZX_SystemROMFirmware.InstanceID=\"QRT:ZX_SystemROMFirmware:002\"", WBEM_S_NO_ERROR,
       L"2022.11.02"},
      {kActivePath, WBEM_S_NO_ERROR, L"2023.03.14"},
      // Key and class names are matched ignoring case, the value is not.
      {L"zx_systemromfirmware.instanceid=\"QRT:ZX_SystemROMFirmware:001\"", WBEM_S_NO_ERROR,
       L"2023.03.14"},
      {L"ZX_SystemROMFirmware.InstanceID=\"qrt:zx_systemromfirmware:001\"", WBEM_E_NOT_FOUND,
       nullptr},
      {L"ZX_SystemROMFirmware.InstanceID=\"QRT:ZX_SystemROMFirmware:003\"", WBEM_E_NOT_FOUND,
       nullptr},
      {L"ZX_SystemROMFirmware.InstanceID=1", WBEM_E_NOT_FOUND, nullptr},
      {L"ZX_SystemROMFirmware", WBEM_E_INVALID_PARAMETER, nullptr},
      {L"ZX_WinComputerSystem.Name=\"srv1\"", WBEM_E_INVALID_PARAMETER, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.path));
    ComPtr<IWbemClassObject> rom;
    EXPECT_EQ(Get(provider.Get(), c.path, std::addressof(rom)), c.result);
    if (c.version != nullptr && rom) {
      EXPECT_EQ(String(rom.Get(), L"VersionString"), c.version);
    }
  }
}

TEST_F(FirmwareProviders, WithoutTablesThereIsNoInstanceAndNoFailure) {
  for (const char* step : {"device absent", "fault set physmem"}) {
    SCOPED_TRACE(step);
    ASSERT_EQ(Zxsim("init"), 0);
    ASSERT_EQ(Zxsim(step), 0);
    EXPECT_FALSE(zx::hw::SmbiosTable().Load());
    auto provider = Make<CZXSystemROMFirmwareProv>();
    const auto run = Enumerate(provider.Get());
    EXPECT_EQ(run.result, WBEM_S_NO_ERROR);
    EXPECT_EQ(run.indicates, 0);
    EXPECT_EQ(Get(provider.Get(), kActivePath), WBEM_E_NOT_FOUND);
    // Each association is built, empty.
    auto element = Make<CZXSysROMtoCSProv>();
    auto installed = Make<CZXSysROMInstFirmwareProv>();
    for (IWbemServices* association : {static_cast<IWbemServices*>(element.Get()),
                                       static_cast<IWbemServices*>(installed.Get())}) {
      const auto none = Enumerate(association);
      EXPECT_EQ(none.result, WBEM_S_NO_ERROR);
      EXPECT_TRUE(none.instances.empty());
    }
    EXPECT_TRUE(element->AssociationList().built());
  }
}

TEST_F(FirmwareProviders, WithoutComputerNameTheEnumerationFails) {
  auto provider = Make<CZXSystemROMFirmwareProv>();
  FirmwareSources failing = DefaultFirmwareSources();
  failing.computer_name = [](std::wstring*) -> DWORD { return ERROR_NOT_ENOUGH_MEMORY; };
  FirmwareSources saved = TheSystemROMFirmwareList().ExchangeSources(std::move(failing));
  const auto run = Enumerate(provider.Get());
  EXPECT_EQ(Get(provider.Get(), kActivePath), WBEM_E_NOT_FOUND);
  auto association = Make<CZXSysROMtoCSProv>();
  const auto association_run = Enumerate(association.Get());
  TheSystemROMFirmwareList().ExchangeSources(std::move(saved));

  EXPECT_EQ(run.result, WBEM_E_FAILED);
  EXPECT_TRUE(run.instances.empty());
  EXPECT_EQ(provider->LastSeenGeneration(), 0);
  // The association found no firmware generation: nothing built, nothing to return.
  EXPECT_EQ(association_run.result, WBEM_E_FAILED);
  EXPECT_FALSE(association->AssociationList().built());
  // With the name back, the same objects serve again.
  EXPECT_EQ(Enumerate(provider.Get()).instances.size(), 2u);
  EXPECT_EQ(Enumerate(association.Get()).instances.size(), 2u);
}

TEST_F(FirmwareProviders, ElementIdentityTellsTheRunningImageFromTheFallback) {
  struct Case {
    const char* name;
    bool redundant;
    std::vector<std::vector<WORD>> statuses;
  };
  const Case cases[] = {
      {"active and redundant", true, {{6, 2}, {6, 4}}},
      {"active only", false, {{6, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadTables(RomTable{.version = "P67",
                        .date = "10/12/2010",
                        .redundant = c.redundant,
                        .redundant_date = "01/15/2011"});
    const auto run = Enumerate(Make<CZXSysROMtoCSProv>().Get());
    ASSERT_EQ(run.result, WBEM_S_NO_ERROR);
    ASSERT_EQ(run.instances.size(), c.statuses.size());
    const wchar_t* antecedents[] = {kActivePath, kRedundantPath};
    for (std::size_t i = 0; i < run.instances.size(); ++i) {
      IWbemClassObject* identity = run.instances[i].Get();
      EXPECT_EQ(String(identity, L"Antecedent"), antecedents[i]);
      EXPECT_EQ(String(identity, L"Dependent"), kComputerSystemPath);
      WORD condition = 0;
      EXPECT_EQ(zx::framework::GetUInt16(identity, L"UpgradeCondition", &condition), S_OK);
      EXPECT_EQ(condition, 3);
      EXPECT_EQ(String(identity, L"OtherUpgradeCondition"), L"");
      EXPECT_EQ(Words(identity, L"ElementSoftwareStatus"), c.statuses[i]);
    }

    const auto installed = Enumerate(Make<CZXSysROMInstFirmwareProv>().Get());
    ASSERT_EQ(installed.result, WBEM_S_NO_ERROR);
    ASSERT_EQ(installed.instances.size(), c.statuses.size());
    for (std::size_t i = 0; i < installed.instances.size(); ++i) {
      EXPECT_EQ(String(installed.instances[i].Get(), L"System"), kComputerSystemPath);
      EXPECT_EQ(String(installed.instances[i].Get(), L"InstalledSoftware"), antecedents[i]);
    }
  }
}

// `Class.First="<a>",Second="<b>"` with the references quoted as paths are.
std::wstring AssociationPath(const wchar_t* class_name, const wchar_t* first, std::wstring a,
                             const wchar_t* second, std::wstring b) {
  return std::wstring(class_name) + L"." + first + L"=" + zx::wmi::QuotePathValue(a) + L"," +
         second + L"=" + zx::wmi::QuotePathValue(b);
}

std::wstring Upper(std::wstring text) { return zx::text::ToUpper(text); }

TEST_F(FirmwareProviders, AssociationsAreFoundByBothReferencesExactly) {
  auto element = Make<CZXSysROMtoCSProv>();
  auto installed = Make<CZXSysROMInstFirmwareProv>();
  const wchar_t* kElement = L"ZX_SystemROMElementFirmwareIdentity";
  const wchar_t* kInstalled = L"ZX_SystemROMInstalledFirmwareIdentity";
  struct Case {
    IWbemServices* provider;
    std::wstring path;
    HRESULT result;
  };
  const Case cases[] = {
      {element.Get(),
       AssociationPath(kElement, L"Antecedent", kRedundantPath, L"Dependent", kComputerSystemPath),
       WBEM_S_NO_ERROR},
      {element.Get(),
       AssociationPath(kElement, L"dependent", kComputerSystemPath, L"ANTECEDENT", kActivePath),
       WBEM_S_NO_ERROR},
      {element.Get(),
       AssociationPath(kElement, L"Antecedent", Upper(kActivePath), L"Dependent",
                       kComputerSystemPath),
       WBEM_E_NOT_FOUND},
      {element.Get(),
       AssociationPath(kElement, L"Antecedent", kActivePath, L"Dependent",
                       Upper(kComputerSystemPath)),
       WBEM_E_NOT_FOUND},
      {element.Get(),
       kElement + std::wstring(L".Antecedent=") + zx::wmi::QuotePathValue(kActivePath),
       WBEM_E_NOT_FOUND},
      {installed.Get(),
       AssociationPath(kInstalled, L"System", kComputerSystemPath, L"InstalledSoftware",
                       kRedundantPath),
       WBEM_S_NO_ERROR},
      {installed.Get(),
       AssociationPath(kInstalled, L"System", kComputerSystemPath, L"InstalledSoftware",
                       Upper(kRedundantPath)),
       WBEM_E_NOT_FOUND},
      {installed.Get(),
       AssociationPath(kElement, L"Antecedent", kActivePath, L"Dependent", kComputerSystemPath),
       WBEM_E_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.path));
    EXPECT_EQ(Get(c.provider, c.path), c.result);
  }
}

// The associations follow the firmware list: an object that built them
// once serves the images as the firmware class serves them now, and one
// whose first build found no ROM fills in once the ROM can be read.
TEST_F(FirmwareProviders, AssociationsFollowTheFirmware) {
  auto element = Make<CZXSysROMtoCSProv>();
  auto installed = Make<CZXSysROMInstFirmwareProv>();
  ASSERT_EQ(Enumerate(element.Get()).instances.size(), 2u);
  ASSERT_EQ(Enumerate(installed.Get()).instances.size(), 2u);

  // The ROM changes: only an active image remains.
  LoadTables(RomTable{.version = "Q99", .date = "05/06/2024"});
  auto firmware = Make<CZXSystemROMFirmwareProv>();
  ASSERT_EQ(Enumerate(firmware.Get()).instances.size(), 1u);
  EXPECT_EQ(Enumerate(element.Get()).instances.size(), 1u);
  EXPECT_EQ(Enumerate(installed.Get()).instances.size(), 1u);
  EXPECT_EQ(
      Get(element.Get(), AssociationPath(L"ZX_SystemROMElementFirmwareIdentity", L"Antecedent",
                                         kRedundantPath, L"Dependent", kComputerSystemPath)),
      WBEM_E_NOT_FOUND);

  // A first build that found no ROM (the tables could not be read) fills
  // in once they can.
  ASSERT_EQ(Zxsim("fault set physmem"), 0);
  EXPECT_FALSE(zx::hw::SmbiosTable().Load());
  auto late = Make<CZXSysROMInstFirmwareProv>();
  EXPECT_EQ(Enumerate(late.Get()).instances.size(), 0u);
  ASSERT_EQ(Zxsim("fault clear"), 0);
  EXPECT_EQ(Enumerate(late.Get()).instances.size(), 1u);
}

TEST_F(FirmwareProviders, AssociationWithoutComputerSystemFailsUntilItIsThere) {
  qrt_->computer_system = nullptr;
  auto element = Make<CZXSysROMtoCSProv>();
  auto installed = Make<CZXSysROMInstFirmwareProv>();
  EXPECT_EQ(Enumerate(element.Get()).result, WBEM_E_FAILED);
  EXPECT_EQ(Enumerate(installed.Get()).result, WBEM_E_FAILED);
  EXPECT_FALSE(element->AssociationList().built());
  EXPECT_EQ(
      Get(element.Get(), AssociationPath(L"ZX_SystemROMElementFirmwareIdentity", L"Antecedent",
                                         kActivePath, L"Dependent", kComputerSystemPath)),
      WBEM_E_NOT_FOUND);

  // The next request tries again.
  qrt_->computer_system = zx::test::ComputerSystemClass();
  EXPECT_EQ(Enumerate(element.Get()).instances.size(), 2u);
  EXPECT_EQ(Enumerate(installed.Get()).instances.size(), 2u);
  EXPECT_TRUE(element->AssociationList().built());
}

TEST_F(FirmwareProviders, ProvidersSharingTheFirmwareListServeThreadsAtOnce) {
  // Each request takes its provider's mutex, then the association list,
  // then the firmware list: threads mixing the three classes must neither
  // block each other for good nor see a list half rebuilt.
  auto firmware = Make<CZXSystemROMFirmwareProv>();
  auto element = Make<CZXSysROMtoCSProv>();
  auto installed = Make<CZXSysROMInstFirmwareProv>();
  IWbemServices* const providers[] = {firmware.Get(), element.Get(), installed.Get()};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        IWbemServices* provider = providers[static_cast<std::size_t>(t + round) % 3];
        auto sink = zx::com::MakeObject<RecordingSink>();
        const HRESULT hr = provider->CreateInstanceEnumAsync(nullptr, 0, nullptr, sink.Get());
        if (hr != WBEM_S_NO_ERROR || sink->All().size() != 2) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(FirmwareProviders, ReadOnlyClassesRefuseChangesAndQueries) {
  auto firmware = Make<CZXSystemROMFirmwareProv>();
  auto element = Make<CZXSysROMtoCSProv>();
  auto installed = Make<CZXSysROMInstFirmwareProv>();
  for (IWbemServices* provider :
       {static_cast<IWbemServices*>(firmware.Get()), static_cast<IWbemServices*>(element.Get()),
        static_cast<IWbemServices*>(installed.Get())}) {
    auto sink = zx::com::MakeObject<RecordingSink>();
    EXPECT_EQ(provider->PutInstanceAsync(nullptr, 0, nullptr, sink.Get()),
              WBEM_E_PROVIDER_NOT_CAPABLE);
    EXPECT_EQ(provider->DeleteInstanceAsync(nullptr, 0, nullptr, sink.Get()),
              WBEM_E_PROVIDER_NOT_CAPABLE);
    EXPECT_EQ(provider->ExecQueryAsync(nullptr, nullptr, 0, nullptr, sink.Get()),
              WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(provider->ExecMethodAsync(nullptr, nullptr, 0, nullptr, nullptr, sink.Get()),
              WBEM_E_NOT_SUPPORTED);
    EXPECT_TRUE(sink->indicated.empty() && sink->statuses.empty());
  }
  EXPECT_EQ(firmware->MutexName(), L"Global\\wmi_ZXSystemROMFirmwareProv");
  EXPECT_EQ(element->MutexName(), L"Global\\wmi_ZXSysROMtoCSProv");
  EXPECT_EQ(installed->MutexName(), L"Global\\wmi_ZXSysROMInstFirmwareProv");
}

}  // namespace
}  // namespace zx::firmware
