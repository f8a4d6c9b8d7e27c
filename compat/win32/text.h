// Text: code-page conversions, comparison ignoring case, and the C runtime's
// wide-string helpers the module calls by their platform names.
//
// Wide text is wchar_t, 32 bits here: one wide character holds one Unicode
// code point, so a character beyond U+FFFF takes one unit, not two. Where
// wide input holds a UTF-16 surrogate pair (text that came from a UTF-16
// byte format unconverted), the pair is read as the one code point it
// encodes; a lone surrogate is invalid.
//
// The ANSI code page is Windows-1252, as on a US-English system.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compat/com/types.h"

using LPBOOL = BOOL*;
using errno_t = int;

// Code pages.
inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_WINDOWS_1252 = 1252;
inline constexpr UINT CP_UTF8 = 65001;

// MultiByteToWideChar flags.
inline constexpr DWORD MB_PRECOMPOSED = 0x1;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
// WideCharToMultiByte flags.
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;

// Locales and comparison.
inline constexpr LCID LOCALE_INVARIANT = 0x007F;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr DWORD NORM_IGNORECASE = 0x1;
inline constexpr DWORD NORM_IGNORESYMBOLS = 0x4;
inline constexpr DWORD LINGUISTIC_IGNORECASE = 0x10;
inline constexpr DWORD SORT_STRINGSORT = 0x1000;
inline constexpr int CSTR_LESS_THAN = 1;
inline constexpr int CSTR_EQUAL = 2;
inline constexpr int CSTR_GREATER_THAN = 3;

// Converts `cbMultiByte` bytes of `lpMultiByteStr` (-1: up to and including
// its NUL) to wide text. With cchWideChar 0 it only returns the count
// needed. Invalid UTF-8 becomes U+FFFD, one per maximal ill-formed
// subsequence, unless MB_ERR_INVALID_CHARS asks for failure
// (ERROR_NO_UNICODE_TRANSLATION). Returns the count written, 0 on failure
// (ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS).
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);

// The reverse conversion. Characters that Windows-1252 cannot hold become
// the default character (lpDefaultChar, else '?') and set *lpUsedDefaultChar;
// no "best fit" substitution is made. For CP_UTF8 both of those parameters
// must be null, as on the original platform.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar);

// Compares two strings for sorting. One collation serves every locale:
// symbols and blanks sort before digits, digits before letters; letters
// compare by their lower-case code points (so accented letters follow 'z');
// without NORM_IGNORECASE a lower-case letter sorts before its upper case
// when nothing else differs. Hyphens and apostrophes weigh only when
// everything else is equal (a "word sort"), unless SORT_STRINGSORT.
// Returns CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN; 0 on failure
// (ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS).
int CompareStringW(LCID Locale, DWORD dwCmpFlags, LPCWSTR lpString1, int cchCount1,
                   LPCWSTR lpString2, int cchCount2);

// The user's locale collation: CompareStringW(LOCALE_USER_DEFAULT, ...) - 2.
int lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
int lstrlenW(LPCWSTR lpString);

// C runtime helpers. Comparison ignoring case folds both sides to lower case
// character by character (full Unicode simple case mapping, not only ASCII)
// and compares the code points.
int _wcsicmp(const wchar_t* string1, const wchar_t* string2);
int _wcsnicmp(const wchar_t* string1, const wchar_t* string2, std::size_t count);
// Upper-/lower-cases in place; EINVAL (and an emptied string) when `str` is
// null, `size` is 0 or no NUL lies within `size` characters.
errno_t _wcsupr_s(wchar_t* str, std::size_t size);
errno_t _wcslwr_s(wchar_t* str, std::size_t size);

// Integer parsing as the C runtime does it: leading white space, an optional
// sign, base 0 (prefix decides: 0x hex, 0 octal, else decimal) or 2..36 (16
// also accepts a 0x prefix); parsing stops at the first character that is
// not a digit of the base. No digits: 0 and *endptr = str. Overflow
// saturates (UINT64_MAX; INT64_MAX or INT64_MIN) and sets errno to ERANGE.
// For the unsigned form a minus sign negates the value, as strtoull does.
ULONGLONG _wcstoui64(const wchar_t* str, wchar_t** endptr, int base);
LONGLONG _wcstoi64(const wchar_t* str, wchar_t** endptr, int base);

namespace zx::text {

// Simple Unicode case mapping, independent of the C library's locale.
wchar_t ToUpper(wchar_t c);
wchar_t ToLower(wchar_t c);
std::wstring ToUpper(std::wstring_view text);
std::wstring ToLower(std::wstring_view text);
bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b);
// <0, 0, >0 as _wcsicmp.
int CompareIgnoreCase(std::wstring_view a, std::wstring_view b);

// The UTF-8 sequence at byte `i` of `bytes` (i < bytes.size()): its code
// point and how many bytes it takes. An ill-formed one (a stray or overlong
// byte, a surrogate, past U+10FFFF, cut short) is U+FFFD with valid false,
// taking its maximal subpart (one byte at least), as the Unicode standard
// recommends. The one UTF-8 decoder: every reader of UTF-8 text steps with it.
struct Utf8Sequence {
  char32_t code = 0;
  std::size_t length = 0;
  bool valid = false;
};
Utf8Sequence ReadUtf8Sequence(std::string_view bytes, std::size_t i);

// Lenient conversions: invalid input becomes U+FFFD (decoding) or is
// encoded as U+FFFD / '?' (encoding).
std::wstring FromUtf8(std::string_view bytes);
std::string ToUtf8(std::wstring_view text);
// ToUtf8 appended to `out`, without a string of its own.
void AppendUtf8(std::string& out, std::wstring_view text);
// ToUtf8 written at `out`, which has room for four bytes a unit of `text`;
// the end of what was written.
char* WriteUtf8(std::wstring_view text, char* out);
std::wstring FromAnsi(std::string_view bytes);
std::string ToAnsi(std::wstring_view text);
// UTF-16 little-endian bytes (registry data, ini files); an odd final byte
// and unpaired surrogates become U+FFFD.
std::wstring FromUtf16Le(std::span<const BYTE> bytes);
std::vector<BYTE> ToUtf16Le(std::wstring_view text);

}  // namespace zx::text
