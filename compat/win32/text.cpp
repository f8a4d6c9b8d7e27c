#include "compat/win32/text.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <limits>
#include <optional>

#include "compat/win32/errors.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Windows-1252 bytes 0x80-0x9F. The five bytes the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of the
// same value and back, as the original platform does, so that every byte
// survives a round trip.
constexpr std::array<char32_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t DecodeCp1252(unsigned char byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kCp1252High[byte - 0x80u];
  return byte;
}

std::optional<unsigned char> EncodeCp1252(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<unsigned char>(cp);
  for (std::size_t i = 0; i < kCp1252High.size(); ++i) {
    if (kCp1252High[i] == cp) return static_cast<unsigned char>(0x80u + i);
  }
  return std::nullopt;
}

// Decodes UTF-8, calling out(code point, valid) per character.
template <typename Out>
void DecodeUtf8(std::string_view in, Out&& out) {
  for (std::size_t i = 0; i < in.size();) {
    const zx::text::Utf8Sequence sequence = zx::text::ReadUtf8Sequence(in, i);
    out(sequence.code, sequence.valid);
    i += sequence.length;
  }
}

// Reads wide text as code points, calling out(code point, valid).
template <typename Out>
void DecodeWide(std::wstring_view in, Out&& out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<std::uint32_t>(in[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size()) {
      const auto d = static_cast<std::uint32_t>(in[i + 1]);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        out(static_cast<char32_t>(0x10000u + ((c - 0xD800u) << 10) + (d - 0xDC00u)), true);
        ++i;
        continue;
      }
    }
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      out(kReplacement, false);
    } else {
      out(static_cast<char32_t>(c), true);
    }
  }
}

// Writes the UTF-8 bytes of one code point at `p` (room for four); the end.
char* EncodeUtf8(char32_t cp, char* p) {
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0u | (cp >> 6));
    *p++ = static_cast<char>(0x80u | (cp & 0x3Fu));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0u | (cp >> 12));
    *p++ = static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu));
    *p++ = static_cast<char>(0x80u | (cp & 0x3Fu));
  } else {
    *p++ = static_cast<char>(0xF0u | (cp >> 18));
    *p++ = static_cast<char>(0x80u | ((cp >> 12) & 0x3Fu));
    *p++ = static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu));
    *p++ = static_cast<char>(0x80u | (cp & 0x3Fu));
  }
  return p;
}

void AppendCodePoint(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, static_cast<std::size_t>(EncodeUtf8(cp, bytes) - bytes));
}

bool IsAnsiCodePage(UINT cp) {
  return cp == CP_ACP || cp == CP_THREAD_ACP || cp == CP_WINDOWS_1252;
}

// A locale with full Unicode case mapping and classification, whatever
// locale the host program chose for the C library.
locale_t UnicodeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return locale;
}

bool IsAscii(wchar_t c) { return static_cast<std::uint32_t>(c) < 0x80; }

bool IsLetter(wchar_t c) {
  if (IsAscii(c)) return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
  if (const locale_t l = UnicodeLocale(); l != nullptr) {
    return iswalpha_l(static_cast<wint_t>(c), l) != 0;
  }
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\v' || c == L'\f';
}

// Finishes a conversion into a caller's buffer with the size-query protocol.
template <typename Unit, typename Container>
int Deliver(const Container& result, Unit* dest, int capacity) {
  if (result.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int needed = static_cast<int>(result.size());
  if (capacity == 0) return needed;
  if (needed > capacity) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(result.begin(), result.end(), dest);
  return needed;
}

// One element of a string as the collation weighs it.
struct CollationUnit {
  int group;             // 0 symbols and blanks, 1 digits, 2 letters
  std::uint32_t folded;  // lower-case code point
  bool upper;
};

struct CollationKey {
  std::vector<CollationUnit> units;
  // Hyphens and apostrophes of a word sort: position among the units, char.
  std::vector<std::pair<std::size_t, std::uint32_t>> extras;
};

CollationKey MakeKey(std::wstring_view s, DWORD flags) {
  CollationKey key;
  for (wchar_t c : s) {
    const bool word_extra = (c == L'-' || c == L'\'') && (flags & SORT_STRINGSORT) == 0;
    const int group = IsDigit(c) ? 1 : IsLetter(c) ? 2 : 0;
    if (group == 0 && (flags & NORM_IGNORESYMBOLS) != 0) continue;
    if (word_extra) {
      key.extras.emplace_back(key.units.size(), static_cast<std::uint32_t>(c));
      continue;
    }
    const wchar_t lower = zx::text::ToLower(c);
    key.units.push_back({group, static_cast<std::uint32_t>(lower), lower != c});
  }
  return key;
}

int Sign(bool less, bool greater) { return less ? -1 : greater ? 1 : 0; }

int CompareKeys(const CollationKey& a, const CollationKey& b, bool ignore_case) {
  const std::size_t n = std::min(a.units.size(), b.units.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a.units[i];
    const auto& y = b.units[i];
    if (x.group != y.group) return Sign(x.group<y.group, x.group> y.group);
    if (x.folded != y.folded) return Sign(x.folded<y.folded, x.folded> y.folded);
  }
  if (a.units.size() != b.units.size()) {
    return Sign(a.units.size() < b.units.size(), a.units.size() > b.units.size());
  }
  if (!ignore_case) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a.units[i].upper != b.units[i].upper) return a.units[i].upper ? 1 : -1;
    }
  }
  if (a.extras < b.extras) return -1;
  if (b.extras < a.extras) return 1;
  return 0;
}

// Integer parsing shared by _wcstoui64 and _wcstoi64.
struct Parsed {
  std::uint64_t magnitude = 0;
  bool negative = false;
  bool overflow = false;
  const wchar_t* end = nullptr;
};

int DigitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'z') return c - L'a' + 10;
  if (c >= L'A' && c <= L'Z') return c - L'A' + 10;
  return 99;
}

std::optional<Parsed> ParseInteger(const wchar_t* str, int base) {
  if (str == nullptr || base < 0 || base == 1 || base > 36) return std::nullopt;
  Parsed p;
  p.end = str;
  const wchar_t* s = str;
  while (IsBlank(*s)) ++s;
  if (*s == L'+' || *s == L'-') {
    p.negative = *s == L'-';
    ++s;
  }
  const bool hex_prefix = s[0] == L'0' && (s[1] == L'x' || s[1] == L'X') && DigitValue(s[2]) < 16;
  if ((base == 0 || base == 16) && hex_prefix) {
    base = 16;
    s += 2;
  } else if (base == 0) {
    base = s[0] == L'0' ? 8 : 10;
  }
  const auto ubase = static_cast<std::uint64_t>(base);
  const wchar_t* digits_start = s;
  for (; DigitValue(*s) < base; ++s) {
    const auto d = static_cast<std::uint64_t>(DigitValue(*s));
    if (p.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / ubase) {
      p.overflow = true;
    } else {
      p.magnitude = p.magnitude * ubase + d;
    }
  }
  if (s == digits_start) return p;  // no digits: 0, end at the start
  p.end = s;
  return p;
}

}  // namespace

// --- code pages -------------------------------------------------------------

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
  if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && lpWideCharStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::size_t length =
      cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
  const std::string_view in(lpMultiByteStr, length);
  std::wstring out;
  if (CodePage == CP_UTF8) {
    if ((dwFlags & ~MB_ERR_INVALID_CHARS) != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    bool invalid = false;
    DecodeUtf8(in, [&](char32_t cp, bool valid) {
      invalid = invalid || !valid;
      out.push_back(static_cast<wchar_t>(cp));
    });
    if (invalid && (dwFlags & MB_ERR_INVALID_CHARS) != 0) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else if (IsAnsiCodePage(CodePage)) {
    if ((dwFlags & ~(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    for (char c : in)
      out.push_back(static_cast<wchar_t>(DecodeCp1252(static_cast<unsigned char>(c))));
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Deliver(out, lpWideCharStr, cchWideChar);
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar) {
  if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::size_t length =
      cchWideChar == -1 ? std::wcslen(lpWideCharStr) + 1 : static_cast<std::size_t>(cchWideChar);
  const std::wstring_view in(lpWideCharStr, length);
  std::string out;
  if (CodePage == CP_UTF8) {
    if ((dwFlags & ~WC_ERR_INVALID_CHARS) != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    bool invalid = false;
    DecodeWide(in, [&](char32_t cp, bool valid) {
      invalid = invalid || !valid;
      AppendCodePoint(out, cp);
    });
    if (invalid && (dwFlags & WC_ERR_INVALID_CHARS) != 0) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else if (IsAnsiCodePage(CodePage)) {
    // Flags that only steer best-fit and composition handling are accepted;
    // neither applies to a conversion that never substitutes look-alikes.
    constexpr DWORD kAccepted = WC_NO_BEST_FIT_CHARS | 0x200 | 0x40 | 0x20 | 0x10;
    if ((dwFlags & ~kAccepted) != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    const char fallback = lpDefaultChar != nullptr ? *lpDefaultChar : '?';
    bool used_default = false;
    DecodeWide(in, [&](char32_t cp, bool valid) {
      const auto byte = valid ? EncodeCp1252(cp) : std::nullopt;
      if (byte) {
        out.push_back(static_cast<char>(*byte));
      } else {
        out.push_back(fallback);
        used_default = true;
      }
    });
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = used_default ? TRUE : FALSE;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Deliver(out, lpMultiByteStr, cbMultiByte);
}

// --- comparison -------------------------------------------------------------

int CompareStringW(LCID /*Locale: one collation for all*/, DWORD dwCmpFlags, LPCWSTR lpString1,
                   int cchCount1, LPCWSTR lpString2, int cchCount2) {
  if (lpString1 == nullptr || lpString2 == nullptr || cchCount1 < -1 || cchCount2 < -1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  constexpr DWORD kAccepted =
      NORM_IGNORECASE | NORM_IGNORESYMBOLS | LINGUISTIC_IGNORECASE | SORT_STRINGSORT;
  if ((dwCmpFlags & ~kAccepted) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const std::wstring_view a(
      lpString1, cchCount1 == -1 ? std::wcslen(lpString1) : static_cast<std::size_t>(cchCount1));
  const std::wstring_view b(
      lpString2, cchCount2 == -1 ? std::wcslen(lpString2) : static_cast<std::size_t>(cchCount2));
  const bool ignore_case = (dwCmpFlags & (NORM_IGNORECASE | LINGUISTIC_IGNORECASE)) != 0;
  return CSTR_EQUAL + CompareKeys(MakeKey(a, dwCmpFlags), MakeKey(b, dwCmpFlags), ignore_case);
}

namespace {
int CompareNullable(LPCWSTR a, LPCWSTR b, DWORD flags) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : a == nullptr ? -1 : 1;
  return CompareStringW(LOCALE_USER_DEFAULT, flags, a, -1, b, -1) - CSTR_EQUAL;
}
}  // namespace

int lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2) {
  return CompareNullable(lpString1, lpString2, 0);
}

int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) {
  return CompareNullable(lpString1, lpString2, NORM_IGNORECASE);
}

int lstrlenW(LPCWSTR lpString) {
  if (lpString == nullptr) return 0;
  const std::size_t n = std::wcslen(lpString);
  return n > static_cast<std::size_t>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(n);
}

// --- C runtime helpers ------------------------------------------------------

namespace {
// What the C runtime answers for an invalid argument to a comparison.
constexpr int kNlsCompareError = 0x7FFFFFFF;
}  // namespace

int _wcsicmp(const wchar_t* string1, const wchar_t* string2) {
  if (string1 == nullptr || string2 == nullptr) {
    errno = EINVAL;
    return kNlsCompareError;
  }
  return zx::text::CompareIgnoreCase(string1, string2);
}

int _wcsnicmp(const wchar_t* string1, const wchar_t* string2, std::size_t count) {
  if (count == 0) return 0;
  if (string1 == nullptr || string2 == nullptr) {
    errno = EINVAL;
    return kNlsCompareError;
  }
  const std::wstring_view a(string1, wcsnlen(string1, count));
  const std::wstring_view b(string2, wcsnlen(string2, count));
  return zx::text::CompareIgnoreCase(a, b);
}

namespace {
errno_t MapInPlace(wchar_t* str, std::size_t size, wchar_t (*map)(wchar_t)) {
  if (str == nullptr) return EINVAL;
  if (size == 0) return EINVAL;
  const std::size_t n = wcsnlen(str, size);
  if (n == size) {
    str[0] = L'\0';
    return EINVAL;
  }
  for (std::size_t i = 0; i < n; ++i) str[i] = map(str[i]);
  return 0;
}
}  // namespace

errno_t _wcsupr_s(wchar_t* str, std::size_t size) {
  return MapInPlace(str, size, [](wchar_t c) { return zx::text::ToUpper(c); });
}

errno_t _wcslwr_s(wchar_t* str, std::size_t size) {
  return MapInPlace(str, size, [](wchar_t c) { return zx::text::ToLower(c); });
}

ULONGLONG _wcstoui64(const wchar_t* str, wchar_t** endptr, int base) {
  const auto parsed = ParseInteger(str, base);
  if (!parsed) {
    errno = EINVAL;
    if (endptr != nullptr) *endptr = const_cast<wchar_t*>(str);
    return 0;
  }
  if (endptr != nullptr) *endptr = const_cast<wchar_t*>(parsed->end);
  if (parsed->overflow) {
    errno = ERANGE;
    return std::numeric_limits<ULONGLONG>::max();
  }
  return parsed->negative ? ~parsed->magnitude + 1 : parsed->magnitude;
}

LONGLONG _wcstoi64(const wchar_t* str, wchar_t** endptr, int base) {
  const auto parsed = ParseInteger(str, base);
  if (!parsed) {
    errno = EINVAL;
    if (endptr != nullptr) *endptr = const_cast<wchar_t*>(str);
    return 0;
  }
  if (endptr != nullptr) *endptr = const_cast<wchar_t*>(parsed->end);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max());
  if (parsed->negative) {
    if (parsed->overflow || parsed->magnitude > kMax + 1) {
      errno = ERANGE;
      return std::numeric_limits<LONGLONG>::min();
    }
    if (parsed->magnitude == kMax + 1) return std::numeric_limits<LONGLONG>::min();
    return -static_cast<LONGLONG>(parsed->magnitude);
  }
  if (parsed->overflow || parsed->magnitude > kMax) {
    errno = ERANGE;
    return std::numeric_limits<LONGLONG>::max();
  }
  return static_cast<LONGLONG>(parsed->magnitude);
}

// --- zx::text ---------------------------------------------------------------

namespace zx::text {

// ASCII maps the same in every locale: it is done here, so that names made
// of ASCII alone never load the Unicode tables.
wchar_t ToUpper(wchar_t c) {
  if (IsAscii(c)) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 0x20) : c;
  if (const locale_t l = UnicodeLocale(); l != nullptr) {
    return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), l));
  }
  if ((c >= L'a' && c <= L'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
    return static_cast<wchar_t>(c - 0x20);
  return c;
}

wchar_t ToLower(wchar_t c) {
  if (IsAscii(c)) return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 0x20) : c;
  if (const locale_t l = UnicodeLocale(); l != nullptr) {
    return static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), l));
  }
  if ((c >= L'A' && c <= L'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
    return static_cast<wchar_t>(c + 0x20);
  return c;
}

std::wstring ToUpper(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = ToUpper(c);
  return out;
}

std::wstring ToLower(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = ToLower(c);
  return out;
}

int CompareIgnoreCase(std::wstring_view a, std::wstring_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<std::uint32_t>(ToLower(a[i]));
    const auto y = static_cast<std::uint32_t>(ToLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && CompareIgnoreCase(a, b) == 0;
}

Utf8Sequence ReadUtf8Sequence(std::string_view in, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(in[i]);
  if (b0 < 0x80) return {static_cast<char32_t>(b0), 1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= in.size()) return {kReplacement, j - i, false};
    const auto b = static_cast<unsigned char>(in[j]);
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) return {kReplacement, j - i, false};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, j - i, true};
}

std::wstring FromUtf8(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  DecodeUtf8(bytes, [&](char32_t cp, bool) { out.push_back(static_cast<wchar_t>(cp)); });
  return out;
}

char* WriteUtf8(std::wstring_view text, char* out) {
  DecodeWide(text, [&](char32_t cp, bool) { out = EncodeUtf8(cp, out); });
  return out;
}

void AppendUtf8(std::string& out, std::wstring_view text) {
  const std::size_t start = out.size();
  out.resize(start + 4 * text.size());
  char* const begin = out.data();
  out.resize(static_cast<std::size_t>(WriteUtf8(text, begin + start) - begin));
}

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  DecodeWide(text, [&](char32_t cp, bool) { AppendCodePoint(out, cp); });
  return out;
}

std::wstring FromAnsi(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (char c : bytes)
    out.push_back(static_cast<wchar_t>(DecodeCp1252(static_cast<unsigned char>(c))));
  return out;
}

std::string ToAnsi(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  DecodeWide(text, [&](char32_t cp, bool valid) {
    const auto byte = valid ? EncodeCp1252(cp) : std::nullopt;
    out.push_back(byte ? static_cast<char>(*byte) : '?');
  });
  return out;
}

std::wstring FromUtf16Le(std::span<const BYTE> bytes) {
  std::wstring units;
  units.reserve(bytes.size() / 2 + 1);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<wchar_t>(bytes[i] | (static_cast<unsigned>(bytes[i + 1]) << 8)));
  }
  std::wstring out;
  out.reserve(units.size() + 1);
  DecodeWide(units, [&](char32_t cp, bool) { out.push_back(static_cast<wchar_t>(cp)); });
  if (bytes.size() % 2 != 0) out.push_back(static_cast<wchar_t>(kReplacement));
  return out;
}

std::vector<BYTE> ToUtf16Le(std::wstring_view text) {
  std::vector<BYTE> out;
  out.reserve(text.size() * 2);
  auto put = [&](std::uint32_t unit) {
    out.push_back(static_cast<BYTE>(unit & 0xFFu));
    out.push_back(static_cast<BYTE>((unit >> 8) & 0xFFu));
  };
  DecodeWide(text, [&](char32_t cp, bool) {
    const auto v = static_cast<std::uint32_t>(cp);
    if (v >= 0x10000) {
      put(0xD800u + ((v - 0x10000u) >> 10));
      put(0xDC00u + ((v - 0x10000u) & 0x3FFu));
    } else {
      put(v);
    }
  });
  return out;
}

}  // namespace zx::text
