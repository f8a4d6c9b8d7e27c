// The firmware classes as a client meets them: a state root made by
// `zxsim init` (demo platform, module registered), the object manager
// started on the repository's MOF files, and the module's providers
// activated by it from the registration.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cimom/object_manager.h"
#include "cimom/providers/builtin_providers.h"
#include "compat/com/activation.h"
#include "compat/com/bstr.h"
#include "compat/win32/identity.h"
#include "compat/win32/registry.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "compat/wmi/object_path_text.h"
#include "sim/health_device.h"
#include "tests/firmware/firmware_fixture.h"
#include "tests/support/scratch_dir.h"
#include "zxwmisys/framework/values.h"

namespace {

using zx::com::ComPtr;

class FirmwareEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("zxfwe2e");
    base_ = scratch_->path();
    root_ = base_ / "root";
  }
  void TearDown() override {
    services_ = nullptr;
    manager_.reset();
    CoUninitialize();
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

  // Makes the root (`zxsim init`, or with `empty` a root without the demo
  // platform, where the module is registered by hand), then runs the
  // object manager on it.
  void Start(bool empty = false) {
    if (empty) {
      ASSERT_EQ(Zxsim("init --empty"), 0);
      ASSERT_EQ(Zxsim(std::string("register '") + ZX_MODULE + "'"), 0);
    } else {
      ASSERT_EQ(Zxsim("init"), 0);
    }
    zx::platform::CloseRegistryConnections();
    zx::platform::SetStateRoot(root_);
    zx::sim::RegisterHealthDriver();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, zx::platform::kTcpipParametersKey, 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (const auto& [name, value] :
         {std::pair{L"Hostname", std::wstring(L"srv1")}, std::pair{L"Domain", std::wstring()}}) {
      const auto bytes = zx::platform::RegistryStringBytes(value);
      EXPECT_EQ(
          RegSetValueExW(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())),
          ERROR_SUCCESS);
    }
    RegCloseKey(key);

    CoInitializeEx(nullptr, 0);
    zx::cimom::ObjectManager::Options options;
    options.mof_folders = {ZX_MOF_BUILD_DIR};
    options.builtin_providers = zx::cimom::BuiltinProviders();
    std::wstring error;
    ASSERT_EQ(zx::cimom::ObjectManager::Start(options, &manager_, &error), S_OK)
        << zx::text::ToUtf8(error);
    ASSERT_EQ(manager_->ConnectServer(L"root\\QRT", &services_), S_OK);
  }

  std::vector<ComPtr<IWbemClassObject>> Enumerate(const wchar_t* class_name, HRESULT* result) {
    std::vector<ComPtr<IWbemClassObject>> objects;
    ComPtr<IEnumWbemClassObject> enumerator;
    const zx::com::Bstr name(class_name);
    *result = services_->CreateInstanceEnum(name.Get(), 0, nullptr, &enumerator);
    if (FAILED(*result)) return objects;
    for (;;) {
      IWbemClassObject* object = nullptr;
      ULONG returned = 0;
      const HRESULT hr = enumerator->Next(WBEM_INFINITE, 1, &object, &returned);
      if (returned == 0) {
        if (FAILED(hr)) *result = hr;
        break;
      }
      objects.emplace_back(object);
      object->Release();
    }
    return objects;
  }
  std::vector<ComPtr<IWbemClassObject>> Enumerate(const wchar_t* class_name) {
    HRESULT result = E_FAIL;
    auto objects = Enumerate(class_name, &result);
    EXPECT_EQ(result, WBEM_S_NO_ERROR) << zx::text::ToUtf8(class_name);
    return objects;
  }
  HRESULT Get(const std::wstring& path, ComPtr<IWbemClassObject>* object = nullptr) {
    ComPtr<IWbemClassObject> found;
    const zx::com::Bstr text(path.c_str());
    const HRESULT hr = services_->GetObject(text.Get(), 0, nullptr, &found, nullptr);
    if (object != nullptr) *object = found;
    return hr;
  }

  static std::wstring String(IWbemClassObject* object, LPCWSTR name) {
    std::wstring value;
    EXPECT_EQ(zx::framework::GetString(object, name, &value), WBEM_S_NO_ERROR)
        << zx::text::ToUtf8(name);
    return value;
  }

  std::optional<::zx::test::ScratchDir> scratch_;

  std::filesystem::path base_, root_;
  zx::test::ZoneGuard zone_{zx::test::kZoneBias300};
  std::unique_ptr<zx::cimom::ObjectManager> manager_;
  ComPtr<IWbemServices> services_;
};

constexpr wchar_t kComputerSystemPath[] =
    L"\\\\SRV1\\root\\QRT:ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\","
    L"Name=\"srv1\"";
constexpr wchar_t kActivePath[] =
    L"\\\\SRV1\\root\\QRT:ZX_SystemROMFirmware.InstanceID=\"QRT:ZX_SystemROMFirmware:001\"";
constexpr wchar_t kRedundantPath[] =
    L"\\\\SRV1\\root\\QRT:ZX_SystemROMFirmware.InstanceID=\"QRT:ZX_SystemROMFirmware:002\"";

TEST_F(FirmwareEndToEnd, TheDemoServersTwoRomImagesAndTheirIdentities) {
  Start();
  const auto roms = Enumerate(L"ZX_SystemROMFirmware");
  ASSERT_EQ(roms.size(), 2u);
  EXPECT_EQ(String(roms[0].Get(), L"Caption"), L"System ROM Firmware-V27 (Active)");
  EXPECT_EQ(String(roms[0].Get(), L"ReleaseDate"), L"20230314******.******+300");
  EXPECT_EQ(String(roms[0].Get(), L"VersionString"), L"2023.03.14");
  EXPECT_EQ(String(roms[1].Get(), L"Caption"), L"System ROM Firmware-V27 (Redundant)");
  EXPECT_EQ(String(roms[1].Get(), L"ReleaseDate"), L"20221102******.******+300");
  EXPECT_EQ(String(roms[1].Get(), L"VersionString"), L"2022.11.02");

  const auto elements = Enumerate(L"ZX_SystemROMElementFirmwareIdentity");
  ASSERT_EQ(elements.size(), 2u);
  const wchar_t* antecedents[] = {kActivePath, kRedundantPath};
  const std::vector<WORD> statuses[] = {{6, 2}, {6, 4}};
  for (std::size_t i = 0; i < elements.size(); ++i) {
    EXPECT_EQ(String(elements[i].Get(), L"Antecedent"), antecedents[i]);
    EXPECT_EQ(String(elements[i].Get(), L"Dependent"), kComputerSystemPath);
    std::vector<WORD> status;
    EXPECT_EQ(zx::framework::GetUInt16Array(elements[i].Get(), L"ElementSoftwareStatus", &status),
              S_OK);
    EXPECT_EQ(status, statuses[i]);
  }
  const auto installed = Enumerate(L"ZX_SystemROMInstalledFirmwareIdentity");
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_EQ(String(installed[1].Get(), L"System"), kComputerSystemPath);
  EXPECT_EQ(String(installed[1].Get(), L"InstalledSoftware"), kRedundantPath);
}

TEST_F(FirmwareEndToEnd, GetObjectFindsTheInstanceIdAsWritten) {
  Start();
  ComPtr<IWbemClassObject> rom;
  ASSERT_EQ(
      Get(L"ZX_SystemROMFirmware.InstanceID=\"QRT:ZX_SystemROMFirmware:002\"", std::addressof(rom)),
      WBEM_S_NO_ERROR);
  EXPECT_EQ(String(rom.Get(), L"VersionString"), L"2022.11.02");
  EXPECT_EQ(Get(L"ZX_SystemROMFirmware.InstanceID=\"QRT:ZX_SYSTEMROMFIRMWARE:001\""),
            WBEM_E_NOT_FOUND);

  const std::wstring element = L"ZX_SystemROMElementFirmwareIdentity.Antecedent=" +
                               zx::wmi::QuotePathValue(kActivePath) + L",Dependent=" +
                               zx::wmi::QuotePathValue(kComputerSystemPath);
  ComPtr<IWbemClassObject> identity;
  ASSERT_EQ(Get(element, std::addressof(identity)), WBEM_S_NO_ERROR);
  EXPECT_EQ(String(identity.Get(), L"Antecedent"), kActivePath);
}

TEST_F(FirmwareEndToEnd, ReferencesOfAnImageAreItsTwoIdentities) {
  Start();
  std::vector<ComPtr<IWbemClassObject>> references;
  ASSERT_EQ(manager_->References(L"root\\QRT", kRedundantPath, {}, nullptr, &references), S_OK);
  std::vector<std::wstring> classes;
  for (const auto& reference : references) classes.push_back(String(reference.Get(), L"__CLASS"));
  std::sort(classes.begin(), classes.end());
  EXPECT_EQ(classes, (std::vector<std::wstring>{L"ZX_SystemROMElementFirmwareIdentity",
                                                L"ZX_SystemROMInstalledFirmwareIdentity"}));
}

TEST_F(FirmwareEndToEnd, WithoutSmbiosTablesThereIsNoImageAndNoError) {
  Start(/*empty=*/true);
  EXPECT_TRUE(Enumerate(L"ZX_SystemROMFirmware").empty());
  EXPECT_TRUE(Enumerate(L"ZX_SystemROMElementFirmwareIdentity").empty());
  EXPECT_EQ(Get(L"ZX_SystemROMFirmware.InstanceID=\"QRT:ZX_SystemROMFirmware:001\""),
            WBEM_E_NOT_FOUND);
}

}  // namespace
