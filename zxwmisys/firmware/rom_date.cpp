#include "zxwmisys/firmware/rom_date.h"

#include <cwchar>
#include <cwctype>
#include <limits>

namespace zx::firmware {

namespace {

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// `count` characters of `text` from `start`, as they are; every position
// past the end becomes '*'.
std::wstring CharactersAt(std::wstring_view text, std::size_t start, std::size_t count) {
  std::wstring field(count, L'*');
  for (std::size_t i = 0; i < count && start + i < text.size(); ++i) field[i] = text[start + i];
  return field;
}

// A field of a datetime: a digit stays, anything else becomes '*'.
std::wstring DatetimeField(std::wstring_view field) {
  std::wstring digits(field);
  for (wchar_t& c : digits) {
    if (!IsDigit(c)) c = L'*';
  }
  return digits;
}

// `field` read as a decimal number the way a standard conversion reads it:
// leading white space skipped, an optional sign, then the digits up to the
// first other character (0 when there are none); held at the largest int
// rather than overflowing.
int LeadingNumber(std::wstring_view field) {
  std::size_t i = 0;
  while (i < field.size() && std::iswspace(static_cast<wint_t>(field[i])) != 0) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == L'+' || field[i] == L'-')) negative = field[i++] == L'-';
  long long value = 0;
  for (; i < field.size() && IsDigit(field[i]); ++i) {
    value = value * 10 + (field[i] - L'0');
    if (value > std::numeric_limits<int>::max()) {
      value = std::numeric_limits<int>::max();
      break;
    }
  }
  return static_cast<int>(negative ? -value : value);
}

std::wstring Format(const wchar_t* format, int value) {
  wchar_t buffer[40] = {};
  const int written = std::swprintf(buffer, std::size(buffer), format, value);
  return written < 0 ? std::wstring() : std::wstring(buffer);
}

}  // namespace

RomDateText ActiveRomDate(std::wstring_view text) {
  return RomDateText{CharactersAt(text, 6, 4), CharactersAt(text, 0, 2), CharactersAt(text, 3, 2)};
}

std::optional<RomDate> RedundantRomDate(std::wstring_view text) {
  int fields[3] = {0, 0, 0};  // month, day, year
  std::size_t start = 0;
  for (int& field : fields) {
    if (start > text.size()) break;  // fewer fields than three
    const std::size_t end = text.find_first_of(L"/-", start);
    const std::size_t stop = end == std::wstring_view::npos ? text.size() : end;
    field = LeadingNumber(text.substr(start, stop - start));
    start = stop + 1;
  }
  const RomDate date{fields[2], fields[0], fields[1]};
  if (date.year <= 1981 || date.year > 9999) return std::nullopt;
  if (date.month < 1 || date.month > 12) return std::nullopt;
  if (date.day < 1 || date.day > 31) return std::nullopt;
  return date;
}

RomDateText ToText(const RomDate& date) {
  return RomDateText{Format(L"%04.4d", date.year), Format(L"%02.2d", date.month),
                     Format(L"%02.2d", date.day)};
}

std::wstring BiasText(LONG bias) { return Format(L"%+04.3d", static_cast<int>(bias)); }

std::wstring ReleaseDateText(const RomDateText& date, LONG bias) {
  return DatetimeField(date.year) + DatetimeField(date.month) + DatetimeField(date.day) +
         L"******.******" + BiasText(bias);
}

std::wstring VersionText(const RomDateText& date) {
  return date.year + L"." + date.month + L"." + date.day;
}

}  // namespace zx::firmware
