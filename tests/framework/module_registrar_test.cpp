// The registrar's script language, on a key of the test program's root.
#include <gtest/gtest.h>

#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "compat/win32/registry.h"
#include "zxwmisys/resources/registrar.h"
#include "zxwmisys/resources/registry_scripts.h"

namespace {

using zx::resources::RegisterScript;
using zx::resources::RegistrarReplacements;
using zx::resources::UnregisterScript;

constexpr wchar_t kBase[] = L"Software\\ZxRegistrarTest";

// A script over HKLM\Software\ZxRegistrarTest.
std::wstring Under(const std::wstring& body) {
  return L"HKLM { NoRemove Software { NoRemove ZxRegistrarTest {\n" + body + L"\n} } }";
}

std::wstring Path(const std::wstring& sub) { return std::wstring(kBase) + L"\\" + sub; }

bool Exists(const std::wstring& sub) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Path(sub).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

std::optional<std::wstring> Text(const std::wstring& sub, const wchar_t* name = nullptr) {
  std::vector<BYTE> data(1024);
  DWORD size = static_cast<DWORD>(data.size());
  DWORD type = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, Path(sub).c_str(), name, RRF_RT_ANY, &type, data.data(),
                   &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  return zx::platform::RegistryStringFromBytes(data.data(), size);
}

std::optional<DWORD> Number(const std::wstring& sub, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  DWORD type = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, Path(sub).c_str(), name, RRF_RT_ANY, &type, &value, &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    return std::nullopt;
  }
  return value;
}

void Put(const std::wstring& sub, const wchar_t* name, const std::wstring& text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, Path(sub).c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const auto bytes = zx::platform::RegistryStringBytes(text);
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kBase); }
  void TearDown() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kBase); }
  RegistrarReplacements replacements_;
};

TEST_F(RegistrarTest, WritesKeysValuesAndReplacements) {
  replacements_.Add(L"NAME", L"Widget");
  replacements_.Add(L"Path", L"C:\\it's here");
  const std::wstring script = Under(
      LR"(
    '%name%.1' = s 'The %NAME% Object'
    {
      CLSID = s '{00000000-0000-0000-0000-000000000001}'
      'Server' = s '%PATH%'
      {
        val ThreadingModel = s 'both'
        val Count = d 42
        val Mask = d 0xFFFFFFFF
        val 'It''s' = s '100%%'
      }
      Empty
    })");
  ASSERT_EQ(RegisterScript(script, replacements_), S_OK);
  EXPECT_EQ(Text(L"Widget.1"), L"The Widget Object");
  EXPECT_EQ(Text(L"Widget.1\\CLSID"), L"{00000000-0000-0000-0000-000000000001}");
  EXPECT_EQ(Text(L"Widget.1\\Server"), L"C:\\it's here");
  EXPECT_EQ(Text(L"Widget.1\\Server", L"ThreadingModel"), L"both");
  EXPECT_EQ(Number(L"Widget.1\\Server", L"Count"), 42u);
  EXPECT_EQ(Number(L"Widget.1\\Server", L"Mask"), 0xFFFFFFFFu);
  EXPECT_EQ(Text(L"Widget.1\\Server", L"It's"), L"100%");
  EXPECT_TRUE(Exists(L"Widget.1\\Empty"));
  EXPECT_EQ(Text(L"Widget.1\\Empty"), std::nullopt);
}

TEST_F(RegistrarTest, ForceRemoveReplacesWhatWasThere) {
  Put(L"Class\\Old", L"Stale", L"x");
  Put(L"Class", L"Stale", L"x");
  ASSERT_EQ(RegisterScript(Under(L"ForceRemove Class = s 'new' { Fresh }"), replacements_), S_OK);
  EXPECT_EQ(Text(L"Class"), L"new");
  EXPECT_EQ(Text(L"Class", L"Stale"), std::nullopt);
  EXPECT_FALSE(Exists(L"Class\\Old"));
  EXPECT_TRUE(Exists(L"Class\\Fresh"));
}

TEST_F(RegistrarTest, UnregisterKeepsWhatIsNotOurs) {
  const std::wstring script = Under(
      LR"(
    NoRemove Shared
    {
      val Ours = s 'x'
      Mine { Leaf }
    }
    Plain = s 'p' { Sub }
    ForceRemove Forced { Inner })");
  ASSERT_EQ(RegisterScript(script, replacements_), S_OK);
  Put(L"Shared", L"Theirs", L"y");
  Put(L"Plain\\Foreign", nullptr, L"z");
  Put(L"Forced\\Foreign", nullptr, L"z");

  ASSERT_EQ(UnregisterScript(script, replacements_), S_OK);
  EXPECT_TRUE(Exists(L"Shared"));
  EXPECT_EQ(Text(L"Shared", L"Theirs"), L"y");
  EXPECT_EQ(Text(L"Shared", L"Ours"), std::nullopt);
  EXPECT_FALSE(Exists(L"Shared\\Mine"));
  EXPECT_TRUE(Exists(L"Plain\\Foreign"));
  EXPECT_FALSE(Exists(L"Plain\\Sub"));
  EXPECT_FALSE(Exists(L"Forced"));
  // Nothing left to remove is no failure.
  EXPECT_EQ(UnregisterScript(script, replacements_), S_OK);
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, Path(L"Plain").c_str()), ERROR_SUCCESS);
  EXPECT_EQ(UnregisterScript(script, replacements_), S_OK);
}

TEST_F(RegistrarTest, BadScriptsChangeNothing) {
  replacements_.Add(L"KNOWN", L"k");
  // Each begins with a key that a half-run script would have written.
  const wchar_t* const bodies[] = {
      L"Probe Bad = s 'unterminated",
      L"Probe Bad = s 'x' {",
      L"Probe Bad = x 'y'",
      L"Probe Bad = d 12ab",
      L"Probe Bad = d 0x",
      L"Probe Bad = d 4294967296",
      L"Probe Bad = s '%UNKNOWN%'",
      L"Probe Bad = s '50%'",
      L"Probe '' = s 'empty name'",
      L"Probe Bad =",
      L"Probe = s 'x' }",
      L"Probe NoRemove",
  };
  for (const wchar_t* body : bodies) {
    SCOPED_TRACE(std::string(body, body + std::wcslen(body)));
    EXPECT_EQ(RegisterScript(Under(body), replacements_), zx::resources::kScriptError);
    EXPECT_FALSE(Exists(L"Probe"));
  }
  const wchar_t* const whole[] = {
      L"HKCU { Probe }",
      L"HKLM { val AtRoot = s 'x' }",
      L"HKLM Probe",
      L"HKLM { Software { ZxRegistrarTest { Probe } } } }",
  };
  for (const wchar_t* script : whole) {
    EXPECT_EQ(RegisterScript(script, replacements_), zx::resources::kScriptError);
    EXPECT_FALSE(Exists(L"Probe"));
  }
}

TEST(RegistryScripts, EveryScriptOfTheModuleParses) {
  RegistrarReplacements all;
  for (const wchar_t* name : {L"APPID", L"PROGID", L"VIPROGID", L"DESCRIPTION", L"CLSID", L"MODULE",
                              L"LIBID", L"LIBVERSION", L"LIBHELPSTRING", L"HELPDIR"}) {
    all.Add(name, L"x");
  }
  for (UINT id : {zx::resources::kAppIdScriptId, zx::resources::kProviderClassScriptId,
                  zx::resources::kTypeLibraryScriptId}) {
    ASSERT_NE(zx::resources::RegistryScript(id), nullptr) << id;
    // Removal parses the whole script and finds nothing to remove.
    EXPECT_EQ(UnregisterScript(zx::resources::RegistryScript(id), all), S_OK) << id;
  }
  EXPECT_EQ(zx::resources::RegistryScript(100), nullptr);
}

}  // namespace
