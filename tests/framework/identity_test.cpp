#include "compat/win32/identity.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compat/win32/environment.h"
#include "compat/win32/library.h"
#include "compat/win32/resources.h"
#include "compat/wmi/class_definition.h"
#include "compat/wmi/class_object.h"
#include "tests/framework/fake_wmi.h"
#include "tests/framework/framework_fixture.h"
#include "zxwmisys/framework/resource_strings.h"
#include "zxwmisys/framework/system_identity.h"
#include "zxwmisys/resources/string_table.h"

namespace {

using namespace zx::framework;
using zx::com::ComPtr;
using zx::com::Variant;
using zx::test::FakeLocatorRegistration;
using zx::test::FakeObject;
using zx::test::FakeServices;
using zx::test::QueryAnswer;

// The ZX_WinComputerSystem class object as the repository of SRV1 gives it.
ComPtr<IWbemClassObject> ComputerSystemClass() {
  auto definition = std::make_shared<zx::wmi::ClassDefinition>(kComputerSystemClass);
  definition->SetLocation(L"SRV1", kModuleNamespace);
  ComPtr<IWbemClassObject> object;
  EXPECT_EQ(zx::wmi::CreateClassObject(definition, &object), WBEM_S_NO_ERROR);
  return object;
}

class IdentityTest : public zx::test::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(locator_.registered());
    qrt_ = FakeServices::Make([this](const std::wstring&) { return answer_; });
    locator_.Add(kModuleNamespace, qrt_);
    SetString(zx::platform::kTcpipParametersKey, L"Hostname", L"srv1");
    SetString(zx::platform::kTcpipParametersKey, L"Domain", L"corp.example");
    answer_.objects = {ComputerSystemClass()};
  }

  FakeLocatorRegistration locator_;
  ComPtr<FakeServices> qrt_;
  QueryAnswer answer_;
};

TEST_F(IdentityTest, ComputerNamePrefersTheFullyQualifiedName) {
  std::wstring name;
  EXPECT_EQ(GetLocalComputerName(&name), 0u);
  EXPECT_EQ(name, L"srv1.corp.example");
  SetString(zx::platform::kTcpipParametersKey, L"Domain", L"");
  EXPECT_EQ(GetLocalComputerName(&name), 0u);
  EXPECT_EQ(name, L"srv1");
}

TEST_F(IdentityTest, ComputerSystemPathFromTheMetaClassQuery) {
  std::wstring path = L"old";
  EXPECT_EQ(GetComputerSystemPath(&path), WBEM_S_NO_ERROR);
  EXPECT_EQ(path,
            L"\\\\SRV1\\root\\QRT:ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\","
            L"Name=\"srv1.corp.example\"");
  ASSERT_EQ(qrt_->calls.size(), 1u);
  EXPECT_EQ(qrt_->calls[0].query,
            L"SELECT * FROM META_CLASS WHERE __CLASS = \"ZX_WINCOMPUTERSYSTEM\"");

  SetString(zx::platform::kTcpipParametersKey, L"Domain", L"");
  EXPECT_EQ(GetComputerSystemPath(&path), WBEM_S_NO_ERROR);
  EXPECT_NE(path.find(L",Name=\"srv1\""), std::wstring::npos) << zx::text::ToUtf8(path);
}

TEST_F(IdentityTest, ComputerSystemPathNeedsExactlyOneClassWithAPath) {
  auto pathless = FakeObject::Make();
  pathless->Set(L"__PATH", Variant::Null());
  const std::pair<const char*, std::vector<ComPtr<IWbemClassObject>>> cases[] = {
      {"none", {}},
      {"two", {ComputerSystemClass(), ComputerSystemClass()}},
      {"no __PATH", {ComPtr<IWbemClassObject>(pathless.Get())}},
  };
  for (const auto& [what, objects] : cases) {
    SCOPED_TRACE(what);
    answer_.objects = objects;
    std::wstring path = L"old";
    EXPECT_EQ(GetComputerSystemPath(&path), WBEM_E_FAILED);
    EXPECT_EQ(path, L"");
  }
}

TEST_F(IdentityTest, ServerQualifiedPaths) {
  const wchar_t* relative = L"ZX_SystemROMFirmware.InstanceID=\"x\"";
  EXPECT_EQ(GetServerQualifiedPath(kModuleNamespace, relative),
            L"\\\\SRV1\\root\\QRT:ZX_SystemROMFirmware.InstanceID=\"x\"");
  answer_.objects.clear();
  EXPECT_EQ(GetServerQualifiedPath(kModuleNamespace, relative),
            L"\\\\\\root\\QRT:ZX_SystemROMFirmware.InstanceID=\"x\"");
}

// --- texts -----------------------------------------------------------------

class Texts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The module is not loaded in this process: serve its table for the
    // handle the loader finds for its file name.
    handle_ = GetModuleHandleW(kModuleFileName);
    zx::platform::RegisterStringResources(handle_, &zx_string_resources);
    saved_locale_ = GetThreadLocale();
  }
  void TearDown() override {
    SetThreadLocale(saved_locale_);
    zx::platform::UnregisterStringResources(handle_);
  }

  HINSTANCE handle_ = nullptr;
  LCID saved_locale_ = 0;
};

TEST_F(Texts, TheTableHoldsEveryNumberButOneThirtyEight) {
  ResourceStringLoader loader(kModuleFileName);
  const std::pair<UINT, const wchar_t*> cases[] = {
      {100, L"ZXWmiSys"},
      {112, L"QRT:ProductID"},
      {136, L"Unable to get operational status.  Check ZX WMI logs for details."},
      {139, L"Quelvan Log Event %d"},
      {154, L"QRT:ChassisSerialNumber"},
      {138, kStringNotFound},
      {99, kStringNotFound},
      {155, kStringNotFound},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(loader.Load(id), text) << id;
  int present = 0;
  for (UINT id = kZxFirstStringId; id <= kZxLastStringId; ++id) {
    if (loader.Load(id) != kStringNotFound) ++present;
  }
  EXPECT_EQ(present, 54);
  EXPECT_EQ(zx_string_resources.count, 54u);
}

TEST_F(Texts, TheFirstCallsLocaleIsKeptAndFallsBackToUsEnglish) {
  static constexpr ZxStringResource kGerman[] = {
      {1033, 100, L"ZXWmiSys"}, {1031, 100, L"ZXWmiSys (de)"}, {1033, 101, L"Only English"}};
  static constexpr ZxStringResourceTable kTable = {kGerman, 3};
  zx::platform::RegisterStringResources(handle_, &kTable);

  ASSERT_TRUE(SetThreadLocale(1031));
  ResourceStringLoader german(kModuleFileName);
  EXPECT_EQ(german.Load(100), L"ZXWmiSys (de)");
  EXPECT_EQ(german.Load(101), L"Only English");
  ASSERT_TRUE(SetThreadLocale(1033));
  EXPECT_EQ(german.Load(100), L"ZXWmiSys (de)") << "the locale of the first call is kept";

  ResourceStringLoader english(kModuleFileName);
  EXPECT_EQ(english.Load(100), L"ZXWmiSys");
  ASSERT_TRUE(SetThreadLocale(1031));
  EXPECT_EQ(english.Load(100), L"ZXWmiSys");

  zx::platform::RegisterStringResources(handle_, &zx_string_resources);
  ResourceStringLoader module(kModuleFileName);
  EXPECT_EQ(module.Load(124), L"OK") << "a German thread still finds the US English texts";
  EXPECT_EQ(LoadResourceString(kModuleFileName, 110), L"Quelvan");
}

// --- appliance data --------------------------------------------------------

class ApplianceData : public zx::test::RootedTest {
 protected:
  static constexpr wchar_t kIni[] = L"C:\\Program Files\\ZXWBEM\\ciminfo.ini";
  static void WriteIni(const std::wstring& text) {
    const std::vector<BYTE> utf16 = zx::text::ToUtf16Le(text);
    WriteBytes(kIni, "\xFF\xFE" + std::string(utf16.begin(), utf16.end()));
  }
};

TEST_F(ApplianceData, FailureTextsAndCodes) {
  std::wstring text;
  EXPECT_EQ(GetApplianceData(&text), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(text, L"GetApplianceData(): .ini file does not exist at the expected location");

  ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramFiles", nullptr));
  EXPECT_EQ(GetApplianceData(&text), kErrorFunctionFailed);
  EXPECT_EQ(text, L"GetApplianceData():Environment variable \"Programfiles\" does not exist.\n");

  ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramFiles", std::wstring(300, L'x').c_str()));
  EXPECT_EQ(GetApplianceData(&text), kErrorFunctionFailed);
  EXPECT_EQ(text, L"GetApplianceData():\"GetEnvironmentVariable()\" function failed.");
}

TEST_F(ApplianceData, TheProductNameAsSingleByteText) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"[VrqAppliance]\r\nProductName=Veyra Storage Appliance\r\n", L"Veyra Storage Appliance"},
      {L"[Other]\r\nProductName=x\r\n", L""},
      {L"[VrqAppliance]\r\nModel=x\r\n", L""},
      // U+0100 has a low byte of 0: the name ends there. U+0141 keeps 0x41.
      {L"[VrqAppliance]\r\nProductName=AB\u0100CD\r\n", L"AB"},
      {L"[VrqAppliance]\r\nProductName=\u0141\u00e9\r\n", L"A\u00e9"},
  };
  for (const auto& [ini, expected] : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(expected));
    WriteIni(ini);
    std::wstring text = L"old";
    EXPECT_EQ(GetApplianceData(&text), 0u);
    EXPECT_EQ(text, expected);
  }
  // The folder follows the variable.
  ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramFiles", L"D:\\Apps"));
  WriteBytes(L"D:\\Apps\\ZXWBEM\\ciminfo.ini", "[VrqAppliance]\r\nProductName=On D\r\n");
  std::wstring text;
  EXPECT_EQ(GetApplianceData(&text), 0u);
  EXPECT_EQ(text, L"On D");
}

}  // namespace
