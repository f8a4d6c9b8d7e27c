/*
 * Checks the text functions: code page conversion, comparison, upper-casing, number parsing and
 * UTF-16 bytes. Much of it is table driven, with a trace that names the failing row. The tables
 * assume a wchar_t wide enough for a whole code point, so a character beyond the BMP is one unit,
 * and surrogates in wide input are a special case. Last error and errno are cleared before calls
 * whose code is checked, because a leftover value could pass for a result.
 */
#include "compat/win32/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "compat/win32/errors.h"

namespace {

struct DecodeCase {
  const char* name;
  UINT code_page;
  DWORD flags;
  std::string bytes;
  std::wstring expected;  // empty with error != 0: the call must fail
  DWORD error;
};

TEST(MultiByteToWideChar, DecodesAnsiAndUtf8) {
  const std::wstring fffd(1, L'\xFFFD');
  // A malformed sequence yields one replacement for each longest piece that could still have
  // become valid: E2 82 is one such piece, but ED cannot be followed by A0, so ED A0 80 gives
  // three. C0 can never start a sequence, so C0 AF gives two.
  const std::vector<DecodeCase> cases = {
      {"euro sign in 1252", CP_ACP, 0, "\x80", L"\x20AC", 0},
      {"undefined 1252 byte keeps its value", CP_ACP, 0, "\x81", L"\x0081", 0},
      {"last of the 0x80-0x9F block", CP_WINDOWS_1252, 0, "\x9F", L"\x0178", 0},
      {"latin-1 range is identity", CP_ACP, MB_PRECOMPOSED, "\xE9", L"\xE9", 0},
      {"utf-8 euro", CP_UTF8, 0, "\xE2\x82\xAC", L"\x20AC", 0},
      {"utf-8 beyond the BMP is one unit", CP_UTF8, 0, "\xF0\x9F\x98\x80", L"\x1F600", 0},
      {"bad continuation keeps the next byte", CP_UTF8, 0, "\xC3(", fffd + L"(", 0},
      {"truncated sequence is one replacement", CP_UTF8, 0, "a\xE2\x82", L"a" + fffd, 0},
      {"encoded surrogate", CP_UTF8, 0, "\xED\xA0\x80", fffd + fffd + fffd, 0},
      {"overlong slash", CP_UTF8, 0, "\xC0\xAF", fffd + fffd, 0},
      {"invalid with MB_ERR_INVALID_CHARS", CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", L"",
       ERROR_NO_UNICODE_TRANSLATION},
      {"valid with MB_ERR_INVALID_CHARS", CP_UTF8, MB_ERR_INVALID_CHARS, "\xC3\xA9", L"\xE9", 0},
      {"unsupported code page", 437, 0, "a", L"", ERROR_INVALID_PARAMETER},
      {"flag not allowed for utf-8", CP_UTF8, MB_PRECOMPOSED, "a", L"", ERROR_INVALID_FLAGS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wchar_t out[16] = {};
    SetLastError(0);
    // With an explicit length no terminator is converted, so n counts just the text and the result
    // is built from n units.
    const int n = MultiByteToWideChar(c.code_page, c.flags, c.bytes.data(),
                                      static_cast<int>(c.bytes.size()), out, 16);
    if (c.error != 0) {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(GetLastError(), c.error);
    } else {
      EXPECT_EQ(std::wstring(out, static_cast<std::size_t>(n)), c.expected);
    }
  }
}

// A null buffer of size 0 asks for the needed size. The six source bytes hold five characters, and
// the NUL makes six units, so the second call fits its buffer exactly.
TEST(MultiByteToWideChar, SizeQueryAndShortBuffer) {
  // -1 counts the terminating NUL.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9llo", -1, nullptr, 0), 6);
  wchar_t out[6];
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9llo", -1, out, 6), 6);
  EXPECT_STREQ(out, L"h\xE9llo");

  wchar_t small[3] = {L'x', L'x', L'x'};
  SetLastError(0);
  // Five characters do not fit in three, and the result is 0, not a partial count.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "hello", 5, small, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  SetLastError(0);
  // A source length of 0 is an error, not an empty conversion.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "hello", 0, small, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, nullptr, 1, small, 3), 0);
}

TEST(WideCharToMultiByte, EncodesAnsiWithDefaultCharacter) {
  struct Case {
    const char* name;
    std::wstring text;
    const char* default_char;
    std::string expected;
    BOOL used_default;
  };
  // 0x8D has no character in code page 1252, so U+008D goes back to that byte. U+0080 cannot do
  // the same, because byte 0x80 already stands for the euro sign, and so it becomes the default
  // character.
  const std::vector<Case> cases = {
      {"euro back to 0x80", L"\x20AC", nullptr, "\x80", FALSE},
      {"undefined byte round-trips", L"\x008D", nullptr, "\x8D", FALSE},
      {"C1 control outside the table", L"\x0080", nullptr, "?", TRUE},
      {"not in the code page", L"a\x0100", nullptr, "a?", TRUE},
      {"caller's default character", L"\x4E2D", "#", "#", TRUE},
      {"lone surrogate", L"\xD800", nullptr, "?", TRUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char out[8] = {};
    // Neither TRUE nor FALSE, so the call has to write the flag in both outcomes.
    BOOL used = 7;
    const int n = WideCharToMultiByte(CP_ACP, 0, c.text.data(), static_cast<int>(c.text.size()),
                                      out, 8, c.default_char, &used);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), c.expected);
    EXPECT_EQ(used, c.used_default);
  }
}

TEST(WideCharToMultiByte, AnsiRoundTripOfEveryByte) {
  std::string bytes;
  // Includes the bytes code page 1252 leaves undefined; they too must come back unchanged and
  // without the default character. NUL is left out, so 255 bytes are expected.
  for (int b = 1; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  wchar_t wide[256];
  const int n =
      MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), wide, 256);
  ASSERT_EQ(n, 255);
  char back[256];
  BOOL used = FALSE;
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, n, back, 256, nullptr, &used), 255);
  EXPECT_EQ(std::string(back, 255), bytes);
  EXPECT_FALSE(used);
}

TEST(WideCharToMultiByte, Utf8RulesOfTheOriginal) {
  char out[16];
  // A surrogate pair in wide input is the one code point it encodes.
  const wchar_t pair[] = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, pair, 2, out, 16, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(out, 4), "\xF0\x9F\x98\x80");

  // One byte for the letter and three for U+FFFD make four. With WC_ERR_INVALID_CHARS the same
  // input fails instead of being replaced.
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xDC00)};
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 2, out, 16, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(out, 4), "a\xEF\xBF\xBD");
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 2, out, 16, nullptr, nullptr),
            0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);

  // The default-character parameters are refused for UTF-8.
  BOOL used = FALSE;
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a", 1, out, 16, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // The letter takes two bytes and the NUL a third, so a buffer of two fails although the letter
  // alone would fit.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\xE9", -1, nullptr, 0, nullptr, nullptr), 3);
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\xE9", -1, out, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// The results are the CSTR codes, not a negative, zero or positive number; 0 means the call
// failed.
TEST(CompareStringW, OrdersAndIgnoresCase) {
  struct Case {
    const wchar_t* a;
    int cch_a;
    const wchar_t* b;
    DWORD flags;
    int expected;
  };
  // In word sort the hyphen is first passed over: co-op against cop is decided by o before p, and
  // against coop only the hyphen is left to break the tie. SORT_STRINGSORT treats it as a symbol
  // that sorts before letters, which turns the coop result around.
  const std::vector<Case> cases = {
      {L"ZX_WinComputerSystem", -1, L"zx_wincomputersystem", NORM_IGNORECASE, CSTR_EQUAL},
      {L"abc", -1, L"ABC", 0, CSTR_LESS_THAN},  // lower case first when all else is equal
      {L"ABC", -1, L"abd", 0, CSTR_LESS_THAN},  // letters decide before case
      {L"abc", -1, L"abcd", NORM_IGNORECASE, CSTR_LESS_THAN},
      {L"b", -1, L"a", 0, CSTR_GREATER_THAN},
      {L"9", -1, L"a", 0, CSTR_LESS_THAN},
      {L" ", -1, L"0", 0, CSTR_LESS_THAN},
      {L"_", -1, L"A", NORM_IGNORECASE, CSTR_LESS_THAN},
      {L"\xC4rger", -1, L"\xE4RGER", NORM_IGNORECASE, CSTR_EQUAL},
      {L"coop", -1, L"co-op", 0, CSTR_LESS_THAN},  // word sort: hyphen weighs last
      {L"co-op", -1, L"cop", 0, CSTR_LESS_THAN},
      {L"co-op", -1, L"coop", SORT_STRINGSORT, CSTR_LESS_THAN},
      {L"a.b", -1, L"ab", NORM_IGNORESYMBOLS, CSTR_EQUAL},
      {L"abcdef", 3, L"ABC", NORM_IGNORECASE, CSTR_EQUAL},
  };
  for (const auto& c : cases) {
    // c is a reference into the vector, so the pointer difference is the row's index.
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases.data()));
    EXPECT_EQ(CompareStringW(1033, c.flags, c.a, c.cch_a, c.b, -1), c.expected);
  }
}

TEST(CompareStringW, RefusesBadArguments) {
  SetLastError(0);
  EXPECT_EQ(CompareStringW(1033, 0x80000000u, L"a", -1, L"a", -1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  SetLastError(0);
  EXPECT_EQ(CompareStringW(1033, 0, nullptr, -1, L"a", -1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // -1 marks text that ends in NUL; -2 has no such meaning and is refused.
  EXPECT_EQ(CompareStringW(1033, 0, L"a", -2, L"a", -1), 0);
}

TEST(RuntimeStrings, CompareIgnoringCase) {
  EXPECT_EQ(_wcsicmp(L"InstanceID", L"INSTANCEid"), 0);
  // The underscore lies between the upper and lower case letters in code order, so folding to
  // upper case would reverse this result.
  EXPECT_LT(_wcsicmp(L"_", L"A"), 0);  // both sides folded to lower case
  EXPECT_GT(_wcsicmp(L"abd", L"ABC"), 0);
  EXPECT_LT(_wcsicmp(L"ab", L"ABC"), 0);
  EXPECT_EQ(_wcsicmp(L"\x0416", L"\x0436"), 0);  // Cyrillic Zhe
  // The literal is split because e is a hex digit and would become part of the escape. Sharp s is
  // not expanded to ss, so the two differ.
  EXPECT_NE(_wcsicmp(L"Stra\xDF"
                     L"e",
                     L"STRASSE"),
            0);
  EXPECT_EQ(_wcsnicmp(L"abcX", L"ABCy", 3), 0);
  EXPECT_NE(_wcsnicmp(L"abcX", L"ABCy", 4), 0);
  // A limit beyond both strings is fine, since the comparison stops at the terminator.
  EXPECT_EQ(_wcsnicmp(L"ab", L"AB", 10), 0);
  EXPECT_EQ(lstrcmpiW(L"root\\QRT", L"ROOT\\qrt"), 0);
  // A null string sorts before an empty one.
  EXPECT_LT(lstrcmpiW(nullptr, L""), 0);
}

TEST(RuntimeStrings, UpperCaseInPlace) {
  wchar_t text[] = L"select * from FanInfo \xE4";
  // The size is given in characters, not bytes.
  EXPECT_EQ(_wcsupr_s(text, sizeof text / sizeof text[0]), 0);
  EXPECT_STREQ(text, L"SELECT * FROM FANINFO \xC4");

  // Without a NUL inside the given size the call fails, and it empties the buffer by writing a NUL
  // at the start.
  wchar_t unterminated[3] = {L'a', L'b', L'c'};
  EXPECT_EQ(_wcsupr_s(unterminated, 3), EINVAL);
  EXPECT_EQ(unterminated[0], L'\0');
  EXPECT_EQ(_wcsupr_s(nullptr, 3), EINVAL);
}

TEST(RuntimeStrings, ParsesUnsigned64) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const wchar_t* text;
    int base;
    std::uint64_t value;
    std::ptrdiff_t end;
    int err;
  };
  // On overflow the value sticks at the maximum, but all digits are still consumed, so the end is
  // 23 in the row of nines. A minus sign wraps modulo 2^64, so -1 is the maximum with no error.
  // Without any digits the end stays at the start, even after a sign. In base 0 a leading 0
  // selects octal, so 019 stops at the 9.
  const std::vector<Case> cases = {
      {L"12abc", 10, 12, 2, 0},
      {L"  +42 ", 10, 42, 5, 0},
      {L"abc", 10, 0, 0, 0},
      {L"", 10, 0, 0, 0},
      {L"-", 10, 0, 0, 0},
      {L"18446744073709551615", 10, kMax, 20, 0},
      {L"18446744073709551616", 10, kMax, 20, ERANGE},
      {L"99999999999999999999999x", 10, kMax, 23, ERANGE},
      {L"-1", 10, kMax, 2, 0},
      {L"0x1F", 0, 31, 4, 0},
      {L"0X1fg", 16, 31, 4, 0},
      {L"0x", 16, 0, 1, 0},  // the 0 is the number, the x stops it
      {L"017", 0, 15, 3, 0},
      {L"019", 0, 1, 2, 0},
      {L"Zz", 36, 35 * 36 + 35, 2, 0},
      {L"12", 1, 0, 0, EINVAL},
      {L"12", 37, 0, 0, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases.data()));
    wchar_t* end = nullptr;
    // A successful call need not reset errno, so it is cleared for each row.
    errno = 0;
    EXPECT_EQ(_wcstoui64(c.text, &end, c.base), c.value);
    EXPECT_EQ(end - c.text, c.end);
    EXPECT_EQ(errno, c.err);
  }
  EXPECT_EQ(_wcstoui64(L"7", nullptr, 10), 7u);
}

TEST(RuntimeStrings, ParsesSigned64) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const wchar_t* text;
    std::int64_t value;
    int err;
  };
  // The range reaches one further below zero, so -9223372036854775808 is exact while the same
  // digits without the sign overflow. Overflow gives the nearer limit with ERANGE.
  const std::vector<Case> cases = {
      {L"-12abc", -12, 0},
      {L"9223372036854775807", kMax, 0},
      {L"9223372036854775808", kMax, ERANGE},
      {L"-9223372036854775808", kMin, 0},
      {L"-9223372036854775809", kMin, ERANGE},
      {L"-99999999999999999999999", kMin, ERANGE},
      {L"\t 300", 300, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases.data()));
    errno = 0;
    EXPECT_EQ(_wcstoi64(c.text, nullptr, 10), c.value);
    EXPECT_EQ(errno, c.err);
  }
}

TEST(TextHelpers, Utf16LittleEndianBytes) {
  // Low byte first: 0x0061, then D83D DE00, which join to U+1F600, then DC00 with no partner, then
  // half a unit. The last two each become U+FFFD.
  const std::vector<BYTE> bytes = {'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xDC, 'b'};
  // a, a surrogate pair, a lone low surrogate, and an odd final byte.
  EXPECT_EQ(zx::text::FromUtf16Le(bytes), std::wstring(L"a\x1F600\xFFFD\xFFFD"));
  const std::wstring text = L"Z\xE9\x1F600";
  // Two bytes each for Z and the accented letter and four for the surrogate pair make the eight
  // bytes expected.
  const auto encoded = zx::text::ToUtf16Le(text);
  EXPECT_EQ(encoded.size(), 8u);
  EXPECT_EQ(zx::text::FromUtf16Le(encoded), text);
}

}  // namespace
