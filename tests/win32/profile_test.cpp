#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "compat/win32/environment.h"
#include "compat/win32/errors.h"
#include "compat/win32/text.h"

namespace {

// The host variables these tests change, put back afterwards; and no
// process-level overrides left behind.
class EnvironmentTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name,
                          value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    zx::platform::ClearEnvironmentOverrides();
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    zx::platform::ClearEnvironmentOverrides();
  }

  static constexpr const char* kNames[] = {"ProgramFiles", "windir", "SystemRoot", "ZX_ENV_TEST"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::wstring Get(const wchar_t* name) {
  wchar_t buffer[512];
  SetLastError(0);
  const DWORD n = GetEnvironmentVariableW(name, buffer, 512);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return L"<not set>";
  return std::wstring(buffer, n);
}

TEST_F(EnvironmentTest, DefaultsHostAndProcessValues) {
  EXPECT_EQ(Get(L"ProgramFiles"), L"C:\\Program Files");
  EXPECT_EQ(Get(L"PROGRAMFILES"), L"C:\\Program Files");
  EXPECT_EQ(Get(L"windir"), L"C:\\Windows");
  EXPECT_EQ(Get(L"SystemRoot"), L"C:\\Windows");
  EXPECT_EQ(Get(L"ZX_ENV_TEST"), L"<not set>");

  setenv("ProgramFiles", "D:\\Apps \xC3\xA9t\xC3\xA9", 1);
  setenv("ZX_ENV_TEST", "host", 1);
  EXPECT_EQ(Get(L"programfiles"), L"D:\\Apps \xE9t\xE9");
  EXPECT_EQ(Get(L"zx_env_test"), L"host");

  ASSERT_TRUE(SetEnvironmentVariableW(L"Zx_Env_Test", L"process"));
  EXPECT_EQ(Get(L"ZX_ENV_TEST"), L"process");
  EXPECT_STREQ(std::getenv("ZX_ENV_TEST"), "host");  // the host's stays as it was
  ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramFiles", nullptr));
  EXPECT_EQ(Get(L"ProgramFiles"), L"<not set>");  // host value and default both hidden
  ASSERT_TRUE(SetEnvironmentVariableW(L"ZX_ENV_TEST", L""));
  SetLastError(77);
  wchar_t buffer[4] = {L'x'};
  EXPECT_EQ(GetEnvironmentVariableW(L"ZX_ENV_TEST", buffer, 4), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // set, but empty
  EXPECT_EQ(buffer[0], L'\0');

  EXPECT_FALSE(SetEnvironmentVariableW(L"A=B", L"x"));
  EXPECT_FALSE(SetEnvironmentVariableW(L"", L"x"));
}

TEST_F(EnvironmentTest, SizeProtocol) {
  // "C:\Windows": 10 characters.
  wchar_t buffer[16];
  std::fill(std::begin(buffer), std::end(buffer), L'#');
  EXPECT_EQ(GetEnvironmentVariableW(L"windir", buffer, 10), 11u);
  EXPECT_EQ(buffer[0], L'#');
  EXPECT_EQ(GetEnvironmentVariableW(L"windir", nullptr, 0), 11u);
  EXPECT_EQ(GetEnvironmentVariableW(L"windir", buffer, 11), 10u);
  EXPECT_STREQ(buffer, L"C:\\Windows");

  EXPECT_EQ(GetWindowsDirectoryW(buffer, 16), 10u);
  EXPECT_STREQ(buffer, L"C:\\Windows");
  wchar_t system[32];
  EXPECT_EQ(GetSystemDirectoryW(system, 32), 19u);
  EXPECT_STREQ(system, L"C:\\Windows\\System32");
  EXPECT_EQ(GetSystemDirectoryW(system, 19), 20u);

  ASSERT_TRUE(SetEnvironmentVariableW(L"windir", L"E:\\WinNT"));
  EXPECT_EQ(GetWindowsDirectoryW(buffer, 16), 8u);
  EXPECT_STREQ(buffer, L"E:\\WinNT");
}

TEST_F(EnvironmentTest, ExpandsReferences) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"ZX_ENV_TEST", L"x"));
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"%ProgramFiles%\\ZXWBEM\\ciminfo.ini", L"C:\\Program Files\\ZXWBEM\\ciminfo.ini"},
      {L"%windir%\\System32", L"C:\\Windows\\System32"},
      {L"%ZX_ENV_TEST%%zx_env_test%", L"xx"},
      {L"%NOT_SET_ZX%%ZX_ENV_TEST%", L"%NOT_SET_ZX%x"},
      {L"%NOT_SET_ZX%ZX_ENV_TEST%", L"%NOT_SET_ZX%ZX_ENV_TEST%"},
      {L"100%", L"100%"},
      {L"%%", L"%%"},
      {L"", L""},
      {L"no references", L"no references"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(text));
    wchar_t out[256];
    const DWORD n = ExpandEnvironmentStringsW(text.c_str(), out, 256);
    EXPECT_EQ(n, expected.size() + 1);
    EXPECT_EQ(std::wstring(out), expected);
  }
  wchar_t small[4] = {L'#'};
  EXPECT_EQ(ExpandEnvironmentStringsW(L"%windir%", small, 4), 11u);
  EXPECT_EQ(small[0], L'#');
  EXPECT_EQ(ExpandEnvironmentStringsW(nullptr, small, 4), 0u);
}

}  // namespace
