/*
 * Checks the environment variable calls and the reading of ini files through
 * GetPrivateProfileStringW. EnvironmentTest saves and clears the host variables involved, so each
 * test starts from the built-in defaults and can lay host and process values over them.
 * ProfileTest builds on it, because ini paths depend on variables such as windir and ProgramFiles;
 * its Write puts raw bytes where MapPath places a platform path, and its Read fetches one value
 * back. Many checks concern sizes: what is returned, whether the NUL counts, and what happens to a
 * buffer that is too small.
 */
#include "compat/win32/profile.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "compat/win32/environment.h"
#include "compat/win32/errors.h"
#include "compat/win32/files.h"
#include "compat/win32/text.h"
#include "tests/win32/temp_root.h"

namespace {

// The host variables these tests change, put back afterwards; and no
// process-level overrides left behind.
class EnvironmentTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. The
      // optional keeps a variable that was not set apart from one set to an empty string, and
      // TearDown needs the difference to restore either.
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

  // SetUp and TearDown walk this list, so a host variable that a new test changes has to be added
  // here, or the change reaches later tests.
  static constexpr const char* kNames[] = {"ProgramFiles", "windir", "SystemRoot", "ZX_ENV_TEST"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::wstring Get(const wchar_t* name) {
  wchar_t buffer[512];
  SetLastError(0);
  const DWORD n = GetEnvironmentVariableW(name, buffer, 512);
  // A return of 0 can mean an empty value as well as a missing variable; the last error tells them
  // apart, which is why it is cleared before the call.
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
  // Linux keeps variable names by exact case, but the lookup must find "ProgramFiles" under any
  // spelling and turn its UTF-8 bytes into wide characters: C3 A9 becomes E9.
  EXPECT_EQ(Get(L"programfiles"), L"D:\\Apps \xE9t\xE9");
  EXPECT_EQ(Get(L"zx_env_test"), L"host");

  ASSERT_TRUE(SetEnvironmentVariableW(L"Zx_Env_Test", L"process"));
  EXPECT_EQ(Get(L"ZX_ENV_TEST"), L"process");
  EXPECT_STREQ(std::getenv("ZX_ENV_TEST"), "host");  // the host's stays as it was
  // A null value does not merely drop the process's own entry. It hides the variable, so the
  // lookup must not fall through to the host value set above.
  ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramFiles", nullptr));
  EXPECT_EQ(Get(L"ProgramFiles"), L"<not set>");  // host value and default both hidden
  ASSERT_TRUE(SetEnvironmentVariableW(L"ZX_ENV_TEST", L""));
  // A stale error code is planted to show that reading an empty value resets it; otherwise a
  // caller could not trust the test for a missing variable.
  SetLastError(77);
  wchar_t buffer[4] = {L'x'};
  EXPECT_EQ(GetEnvironmentVariableW(L"ZX_ENV_TEST", buffer, 4), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // set, but empty
  EXPECT_EQ(buffer[0], L'\0');

  // An equals sign would end the name early in a NAME=value entry, so such a name is refused, as
  // is an empty one.
  EXPECT_FALSE(SetEnvironmentVariableW(L"A=B", L"x"));
  EXPECT_FALSE(SetEnvironmentVariableW(L"", L"x"));
}

TEST_F(EnvironmentTest, SizeProtocol) {
  // "C:\Windows": 10 characters.
  wchar_t buffer[16];
  std::fill(std::begin(buffer), std::end(buffer), L'#');
  // A room of 10 lacks the place for the NUL, so the call returns 11, the size to provide, and
  // leaves the buffer alone. With a room of 11 it returns 10, the length without the NUL.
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
  // The path has 19 characters, so 19 places are one too few and the answer is 20.
  EXPECT_EQ(GetSystemDirectoryW(system, 19), 20u);

  // The Windows directory is taken from the variable and not from a fixed string, so an override
  // moves it.
  ASSERT_TRUE(SetEnvironmentVariableW(L"windir", L"E:\\WinNT"));
  EXPECT_EQ(GetWindowsDirectoryW(buffer, 16), 8u);
  EXPECT_STREQ(buffer, L"E:\\WinNT");
}

TEST_F(EnvironmentTest, ExpandsReferences) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"ZX_ENV_TEST", L"x"));
  // An unset reference stays in the text with both its percent signs, and reading resumes after
  // the second. In "%NOT_SET_ZX%ZX_ENV_TEST%" that leaves "ZX_ENV_TEST%", whose single percent
  // sign opens no reference, so nothing is replaced.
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
    // This call counts the NUL in its result even on success, unlike GetEnvironmentVariableW:
    // "100%" gives 5.
    EXPECT_EQ(n, expected.size() + 1);
    EXPECT_EQ(std::wstring(out), expected);
  }
  wchar_t small[4] = {L'#'};
  EXPECT_EQ(ExpandEnvironmentStringsW(L"%windir%", small, 4), 11u);
  EXPECT_EQ(small[0], L'#');
  EXPECT_EQ(ExpandEnvironmentStringsW(nullptr, small, 4), 0u);
}

// --- ini files ----------------------------------------------------------------

// A fresh root; ini files are written where the file layer maps their
// platform paths.
class ProfileTest : public EnvironmentTest {
 protected:
  static void Write(const std::wstring& platform_path, const std::string& bytes) {
    const auto path = zx::platform::MapPath(platform_path);
    ASSERT_TRUE(path.has_value());
    std::filesystem::create_directories(path->parent_path());
    // Binary mode keeps the line ends and encoded bytes exactly as given. The stream is a
    // temporary, so the file is closed at the end of this statement, before anything reads it.
    std::ofstream(*path, std::ios::binary) << bytes;
  }

  static std::wstring Read(const wchar_t* section, const wchar_t* key, const wchar_t* fallback,
                           const wchar_t* file, DWORD size = 256, DWORD* count = nullptr) {
    // The buffer has one place more than the call is told of, and the marks show where nothing was
    // written.
    std::vector<wchar_t> buffer(size + 1, L'#');
    const DWORD n = GetPrivateProfileStringW(section, key, fallback, buffer.data(), size, file);
    if (count != nullptr) *count = n;
    // This holds for a single value only. Name lists contain NULs between the names, so the tests
    // for those call the API directly.
    EXPECT_EQ(n, std::wcslen(buffer.data()));
    return buffer.data();
  }

  zx::test::TempRoot root_;
};

constexpr const wchar_t* kCimInfo = L"C:\\Program Files\\ZXWBEM\\ciminfo.ini";

// Mixes CRLF, LF and a lone CR as line ends, repeats a key and a section in other spellings, and
// holds a raw 0x80 byte, the euro sign in Windows-1252.
const std::string kIni =
    "; written by the installer\r\n"
    "stray=before any section\r\n"
    "[VrqAppliance]\r\n"
    "ProductName =  ZX Veyra RK900 Appliance  \r\n"
    "Quoted = \"  padded  \"\r\n"
    "Single='x'\r\n"
    "Mismatched=\"abc'\r\n"
    "Empty=\r\n"
    "   ; an indented comment\r\n"
    "NoEquals\r\n"
    "productname = a second key of the name\r\n"
    "Euro=\x80 sign\n"
    "[ Other Section ]\r"
    "Key=other\r\n"
    "[vrqappliance]\n"
    "Late=in a second section of the name\n";

TEST_F(ProfileTest, ReadingRules) {
  Write(kCimInfo, kIni);
  struct Case {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* fallback;
    std::wstring expected;
  };
  // The first match wins: the second "productname" is ignored, and "Late" is not found because it
  // stands in the second section of the name. Quotes go only as a matching pair, which keeps the
  // blanks inside them. A key without a value, or without an equals sign, counts as present and
  // gives an empty string, not the fallback. The fallback loses its trailing blanks.
  const std::vector<Case> cases = {
      {L"VrqAppliance", L"ProductName", nullptr, L"ZX Veyra RK900 Appliance"},
      {L"VRQAPPLIANCE", L"productNAME", L"x", L"ZX Veyra RK900 Appliance"},
      {L"VrqAppliance", L"Quoted", nullptr, L"  padded  "},
      {L"VrqAppliance", L"Single", nullptr, L"x"},
      {L"VrqAppliance", L"Mismatched", nullptr, L"\"abc'"},
      {L"VrqAppliance", L"Empty", L"dflt", L""},
      {L"VrqAppliance", L"NoEquals", L"dflt", L""},
      {L"VrqAppliance", L"Euro", nullptr, L"\x20AC sign"},
      {L"Other Section", L"key", nullptr, L"other"},
      {L"VrqAppliance", L"Late", L"dflt", L"dflt"},
      {L"VrqAppliance", L"stray", L"dflt", L"dflt"},
      {L"VrqAppliance", L"; an indented comment", L"dflt", L"dflt"},
      {L"Missing", L"ProductName", L"fallback  ", L"fallback"},
      {L"VrqAppliance", L"Missing", nullptr, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.section) + "/" + zx::text::ToUtf8(c.key));
    const std::wstring got = Read(c.section, c.key, c.fallback, kCimInfo);
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(ProfileTest, TruncationAndMissingFile) {
  Write(kCimInfo, kIni);
  DWORD n = 0;
  // Five places hold four characters and the NUL. The count returned is what was copied, so it
  // does not tell how long the full value is.
  EXPECT_EQ(Read(L"VrqAppliance", L"ProductName", nullptr, kCimInfo, 5, &n), L"ZX V");
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(Read(L"Missing", L"Key", L"fallback", kCimInfo, 3, &n), L"fa");
  EXPECT_EQ(n, 2u);
  wchar_t one[1] = {L'#'};
  EXPECT_EQ(GetPrivateProfileStringW(L"VrqAppliance", L"ProductName", nullptr, one, 1, kCimInfo),
            0u);
  EXPECT_EQ(one[0], L'\0');

  SetLastError(0);
  EXPECT_EQ(Read(L"VrqAppliance", L"ProductName", L"none", L"C:\\Program Files\\nothing.ini"),
            L"none");
  // A missing file still yields the fallback; only the last error shows the cause, so it is read
  // before any other call can change it.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A path that would leave the root reads nothing outside it.
  EXPECT_EQ(Read(L"x", L"y", L"none", L"C:\\..\\..\\..\\..\\etc\\passwd"), L"none");
}

TEST_F(ProfileTest, EncodingsAndFolders) {
  std::string utf16 = "\xFF\xFE";
  for (wchar_t c : std::wstring(L"[S]\r\nK= \xE9t\xE9 \x4E2D\r\n")) {
    // UTF-16 little-endian stores the low byte first. One unit per character is enough here, as no
    // character of the text lies above U+FFFF.
    utf16.push_back(static_cast<char>(c & 0xFF));
    utf16.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  Write(L"C:\\Data\\utf16.ini", utf16);
  EXPECT_EQ(Read(L"S", L"K", nullptr, L"C:\\Data\\utf16.ini"), L"\xE9t\xE9 \x4E2D");
  Write(L"C:\\Data\\utf8.ini", "\xEF\xBB\xBF[S]\nK=\xC3\xA9\n");
  EXPECT_EQ(Read(L"S", L"K", nullptr, L"C:\\Data\\utf8.ini"), L"\xE9");
  // Without a byte order mark the bytes count as Windows-1252, where E9 alone is the accented
  // letter; as UTF-8 it would be malformed.
  Write(L"C:\\Data\\ansi.ini", "[S]\nK=\xE9\n");
  EXPECT_EQ(Read(L"S", L"K", nullptr, L"C:\\Data\\ansi.ini"), L"\xE9");

  // A bare file name lives in the Windows folder.
  Write(L"C:\\Windows\\zxtest.ini", "[S]\nK=in windir\n");
  EXPECT_EQ(Read(L"S", L"K", nullptr, L"zxtest.ini"), L"in windir");

  // The appliance file is found through ProgramFiles, as its readers build it.
  Write(kCimInfo, kIni);
  wchar_t folder[256];
  const DWORD n = GetEnvironmentVariableW(L"ProgramFiles", folder, 256);
  ASSERT_GT(n, 0u);
  const std::wstring path = std::wstring(folder, n) + L"\\ZXWBEM\\ciminfo.ini";
  EXPECT_EQ(Read(L"VrqAppliance", L"ProductName", nullptr, path.c_str()),
            L"ZX Veyra RK900 Appliance");
}

TEST_F(ProfileTest, NameLists) {
  Write(kCimInfo, kIni);
  wchar_t buffer[64];
  DWORD n = GetPrivateProfileStringW(nullptr, nullptr, nullptr, buffer, 64, kCimInfo);
  // 12 characters and a NUL, then 13 and a NUL, make 27; the second closing NUL is not counted.
  // The repeated "[vrqappliance]" adds no entry.
  ASSERT_EQ(n, 27u);
  EXPECT_EQ(std::wstring(buffer, n + 1), std::wstring(L"VrqAppliance\0Other Section\0\0", 28));
  n = GetPrivateProfileStringW(L"other section", nullptr, nullptr, buffer, 64, kCimInfo);
  EXPECT_EQ(std::wstring(buffer, n + 1), std::wstring(L"Key\0\0", 5));
  // A cut list still ends in two NULs, so 10 places carry 8 characters of names.
  n = GetPrivateProfileStringW(nullptr, nullptr, nullptr, buffer, 10, kCimInfo);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(std::wstring(buffer, 10), std::wstring(L"VrqAppli\0\0", 10));
}

// The first name and its NUL fill the buffer up to its last place; the next
// name must not be copied past the end.
TEST_F(ProfileTest, NameListCutRightAfterAFullName) {
  Write(kCimInfo, "[abcdef]\r\n[ghij]\r\n");
  wchar_t buffer[9];
  std::fill(std::begin(buffer), std::end(buffer), L'#');
  // "abcdef" and its NUL take 7 of the 8 places and the last is needed for the closing NUL, so no
  // part of "ghij" fits. The result is 6, the size less two, as for any cut list.
  const DWORD n = GetPrivateProfileStringW(nullptr, nullptr, nullptr, buffer, 8, kCimInfo);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(std::wstring(buffer, 8), std::wstring(L"abcdef\0\0", 8));
  EXPECT_EQ(buffer[8], L'#');  // nothing written beyond the 8 characters given
}

TEST_F(ProfileTest, KeyListOfAMissingSectionIsEmpty) {
  Write(kCimInfo, kIni);
  wchar_t buffer[16];
  std::fill(std::begin(buffer), std::end(buffer), L'#');
  // A null key asks for the list of key names. The fallback is not used for that, so a missing
  // section gives an empty list with its two NULs.
  const DWORD n = GetPrivateProfileStringW(L"No Such Section", nullptr, L"fallback", buffer, 16,
                                           kCimInfo);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(std::wstring(buffer, 2), std::wstring(L"\0\0", 2));
}

}  // namespace
