// The dates of the system ROM images as the firmware states them and as the
// CIM classes carry them.
//
// ReleaseDate is a DMTF DSP0004 datetime whose time fields are unknown:
// "yyyymmdd******.******sUUU", each unknown digit written as '*', the offset
// being the local time zone's bias in minutes. VersionString is
// "yyyy.mm.dd" with the same fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "compat/com/types.h"

namespace zx::firmware {

// The date fields as text: four, two and two characters, '*' where the
// text that stated the date was too short to reach them.
struct RomDateText {
  std::wstring year = L"****";
  std::wstring month = L"**";
  std::wstring day = L"**";

  bool operator==(const RomDateText&) const = default;
};

// The active ROM's date text, "MM/DD/YYYY", read by position: month at
// characters 0-1, day at 3-4, year at 6-9; nothing else is checked.
//
// A position the text does not reach is read as '*'; the others hold what
// the text has there ("2010-10-12" gives month "20", day "0-", year
// "0-12"). A short text ("1/2/10", or none at all) is never read past its
// end.
RomDateText ActiveRomDate(std::wstring_view text);

struct RomDate {
  int year = 0;
  int month = 0;
  int day = 0;

  bool operator==(const RomDate&) const = default;
};

// The redundant ROM's date text, "MM/DD/YYYY" or with '-' between the
// fields: split at each '/' and '-' into month, day and year, each read as
// a decimal number as a standard conversion reads it (leading white space
// and a sign taken, then the leading digits; none gives 0). Accepted when the year
// lies after 1981 and has at most four digits, the month in 1..12 and the
// day in 1..31; fields beyond the third are not read, a missing one is 0.
//
// The four-digit limit keeps the datetime at its 25 characters: a longer
// year could not be put as one.
std::optional<RomDate> RedundantRomDate(std::wstring_view text);

// Zero-padded digits: "%04.4d", "%02.2d", "%02.2d".
RomDateText ToText(const RomDate& date);

// The bias as the datetime's offset: "%+04.3d" (300 gives "+300", -60
// gives "-060").
std::wstring BiasText(LONG bias);

// year month day "******.******" offset: 20101012******.******+300. A
// character of the fields that is not a digit is written as '*', since a
// class object refuses anything else as a datetime (and a refused put costs
// the whole enumeration its instances).
std::wstring ReleaseDateText(const RomDateText& date, LONG bias);

// year "." month "." day, the fields as they are: 2010.10.12.
std::wstring VersionText(const RomDateText& date);

}  // namespace zx::firmware
