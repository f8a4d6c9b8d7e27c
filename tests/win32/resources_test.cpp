/*
 * Tests LoadStringW and the locale functions that steer it, against a small string table in static
 * memory. The fixture registers the table under its own address as a module handle, and the thread
 * locale then picks the language of the entry returned, with US English as the fallback. The last
 * tests follow the locale itself: it is kept per thread, and a new thread starts from the system
 * default, which comes from the registry.
 */
#include "compat/win32/resources.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "compat/win32/errors.h"
#include "compat/win32/library.h"
#include "compat/win32/registry.h"
#include "compat/win32/text.h"
#include "tests/win32/temp_root.h"

namespace {

constexpr LANGID kGerman = 1031;
constexpr LANGID kFrench = 1036;

// Id 101 exists in both languages, 100 and 136 in English alone and 102 in German alone, so
// lookups can hit, fall back or miss. Some tests check literal lengths, which must change with the
// texts.
const ZxStringResource kEntries[] = {
    {1033, 100, L"ZXWmiSys"},
    {1033, 101, L"Quelvan Informational event"},
    {kGerman, 101, L"Quelvan Informationsereignis"},
    {kGerman, 102, L""},  // an empty German text falls through to nothing
    {1033, 136, L"Unable to get operational status.  Check ZX WMI logs for details."},
};
const ZxStringResourceTable kTable = {kEntries, sizeof kEntries / sizeof kEntries[0]};

// Restores the thread locale a test changed.
class ResourcesTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_locale_ = GetThreadLocale();
    zx::platform::RegisterStringResources(Module(), &kTable);
  }
  void TearDown() override {
    zx::platform::UnregisterStringResources(Module());
    SetThreadLocale(saved_locale_);
  }
  // The table's address doubles as the module handle, so registration, lookup and removal must all
  // use this same pointer.
  HINSTANCE Module() { return const_cast<ZxStringResourceTable*>(&kTable); }

  zx::test::TempRoot root_;
  LCID saved_locale_ = 0;
};

TEST_F(ResourcesTest, LooksUpTheThreadLanguageThenUsEnglish) {
  struct Case {
    LCID locale;
    UINT id;
    std::wstring expected;
  };
  const std::vector<Case> cases = {
      {1033, 101, L"Quelvan Informational event"},
      {kGerman, 101, L"Quelvan Informationsereignis"},
      {kGerman, 100, L"ZXWmiSys"},  // not translated: US English
      {kFrench, 101, L"Quelvan Informational event"},
      {MAKELCID(kGerman, 1), 101, L"Quelvan Informationsereignis"},  // sort id is no language
      {1033, 136, L"Unable to get operational status.  Check ZX WMI logs for details."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "locale " << c.locale << " id " << c.id);
    ASSERT_TRUE(SetThreadLocale(c.locale));
    // The leading 'x' makes a lookup that writes nothing fail the text comparison.
    wchar_t buffer[128] = {L'x'};
    const int n = LoadStringW(Module(), c.id, buffer, 128);
    EXPECT_EQ(n, static_cast<int>(c.expected.size()));
    EXPECT_EQ(std::wstring(buffer), c.expected);
  }
}

TEST_F(ResourcesTest, AbsentStringsTruncationAndPointerForm) {
  wchar_t buffer[16] = {L'x', L'x'};
  // Ids 138, 0 and 99999 have no entry, and 102 has no English one. A miss must still replace the
  // 'x' with a terminator.
  for (UINT id : {138u, 0u, 102u, 99999u}) {
    SCOPED_TRACE(id);
    SetLastError(0);
    EXPECT_EQ(LoadStringW(Module(), id, buffer, 16), 0);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  }

  // The size counts the terminator: 5 leaves room for 4 characters, and 1 for none.
  EXPECT_EQ(LoadStringW(Module(), 100, buffer, 5), 4);
  EXPECT_EQ(std::wstring(buffer), L"ZXWm");
  EXPECT_EQ(LoadStringW(Module(), 100, buffer, 1), 0);
  EXPECT_EQ(buffer[0], L'\0');

  const wchar_t* text = nullptr;
  // With size 0 the buffer argument is the address of a pointer that receives the stored text. The
  // result, 8, is its length, so the check below does not rely on a terminator.
  EXPECT_EQ(LoadStringW(Module(), 100, reinterpret_cast<LPWSTR>(&text), 0), 8);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::wstring(text, 8), L"ZXWmiSys");

  // The language comes from the argument here; 16 slots hold 15 of the 28 characters plus the
  // terminator.
  EXPECT_EQ(zx::platform::LoadStringForLanguage(Module(), 101, kGerman, buffer, 16), 15);
  EXPECT_EQ(std::wstring(buffer), L"Quelvan Informa");
}

TEST_F(ResourcesTest, HandlesWithoutATable) {
  wchar_t buffer[16];
  int not_a_module = 0;
  // Neither registered nor a loaded library: never dereferenced.
  SetLastError(0);
  EXPECT_EQ(LoadStringW(&not_a_module, 100, buffer, 16), 0);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
  EXPECT_EQ(LoadStringW(nullptr, 100, buffer, 16), 0);

  // A loaded library that exports no table of its own.
  HMODULE compat = GetModuleHandleW(L"zxcompat.dll");
  ASSERT_NE(compat, nullptr);
  SetLastError(0);
  EXPECT_EQ(LoadStringW(compat, 100, buffer, 16), 0);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);

  EXPECT_EQ(LoadStringW(Module(), 100, nullptr, 16), 0);
}

TEST_F(ResourcesTest, ThreadLocaleBelongsToTheThread) {
  ASSERT_TRUE(SetThreadLocale(kGerman));
  LCID other = 0;
  // Joining before the read makes the other thread's result visible without a lock.
  std::thread([&] { other = GetThreadLocale(); }).join();
  EXPECT_EQ(other, 1033u);
  EXPECT_EQ(GetThreadLocale(), kGerman);

  SetLastError(0);
  EXPECT_FALSE(SetThreadLocale(0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetThreadLocale(0x0400u | 0x10000u));  // a sort id without a language
  ASSERT_TRUE(SetThreadLocale(LOCALE_SYSTEM_DEFAULT));
  EXPECT_EQ(GetThreadLocale(), GetSystemDefaultLCID());
}

TEST_F(ResourcesTest, DefaultLocaleFromTheRegistry) {
  EXPECT_EQ(GetSystemDefaultLCID(), 1033u);
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", 0,
                      nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  auto set = [&](const std::wstring& text) {
    const auto bytes = zx::platform::RegistryStringBytes(text);
    ASSERT_EQ(
        RegSetValueExW(key, L"Default", 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())),
        ERROR_SUCCESS);
  };
  // The text is read as hexadecimal, so 0407 gives 1031. Non-hex, zero, empty and five-digit
  // values fall back to 1033.
  const std::vector<std::pair<std::wstring, LCID>> cases = {
      {L"0407", 0x0407}, {L"040c", 0x040C}, {L"zz", 1033},
      {L"0000", 1033},   {L"", 1033},       {L"10407", 1033},
  };
  for (const auto& [text, expected] : cases) {
    set(text);
    EXPECT_EQ(GetSystemDefaultLCID(), expected) << std::string(text.begin(), text.end());
    EXPECT_EQ(GetUserDefaultLCID(), expected);
  }
  set(L"0407");
  LCID fresh_thread = 0;
  // A thread started after the change takes the new default, 0x0407, as its initial locale.
  std::thread([&] { fresh_thread = GetThreadLocale(); }).join();
  EXPECT_EQ(fresh_thread, 0x0407u);
  RegCloseKey(key);
}

}  // namespace
