// The ROM dates: the active image's positional date text, the redundant
// image's checked date, and the datetime and version texts made of them.
#include "zxwmisys/firmware/rom_date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "compat/win32/text.h"
#include "compat/wmi/cim_value.h"

namespace zx::firmware {
namespace {

// VersionString keeps what the positions hold; the datetime takes only the
// digits among them.
TEST(FirmwareRomDate, ActiveDateIsReadByPosition) {
  struct Case {
    const wchar_t* text;
    const wchar_t* release_date;  // with a bias of 300
    const wchar_t* version;
  };
  const Case cases[] = {
      {L"10/12/2010", L"20101012******.******+300", L"2010.10.12"},
      // Only the ten positions count.
      {L"10/12/2010 rev 3", L"20101012******.******+300", L"2010.10.12"},
      // Short texts are not read past their end; what is missing is unknown.
      {L"10/12/20", L"20**1012******.******+300", L"20**.10.12"},
      {L"10/12", L"****1012******.******+300", L"****.10.12"},
      {L"1", L"****1*********.******+300", L"****.1*.**"},
      {L"", L"**************.******+300", L"****.**.**"},
      // Another shape gives what the positions hold; the datetime never a
      // non-digit.
      {L"1/2/10", L"****1**1******.******+300", L"****.1/./1"},
      {L"2010-10-12", L"0*12200*******.******+300", L"0-12.20.0-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.text));
    const RomDateText date = ActiveRomDate(c.text);
    const std::wstring release = ReleaseDateText(date, 300);
    EXPECT_EQ(release, c.release_date);
    // Whatever the text, a class object takes the result as a datetime.
    EXPECT_TRUE(zx::wmi::IsDatetimeText(release));
    EXPECT_EQ(VersionText(date), c.version);
  }
}

TEST(FirmwareRomDate, RedundantDateIsSplitAndChecked) {
  struct Case {
    const wchar_t* text;
    std::optional<RomDate> date;
  };
  const Case cases[] = {
      {L"01/15/2011", RomDate{2011, 1, 15}},
      // Each field read as a standard conversion reads it: leading blanks
      // skipped.
      {L" 1/15/2011", RomDate{2011, 1, 15}},
      {L"01/ 15/ 2011", RomDate{2011, 1, 15}},
      {L"\t1/15/2011", RomDate{2011, 1, 15}},
      {L"1-5-2012", RomDate{2012, 1, 5}},
      {L"12/31/1982", RomDate{1982, 12, 31}},
      {L"01/15/2011/7", RomDate{2011, 1, 15}},  // fields after the year are not read
      {L"7/4/9999", RomDate{9999, 7, 4}},
      {L"13/01/2011", std::nullopt},  // month 13
      {L"00/15/2011", std::nullopt},
      {L"12/32/2011", std::nullopt},
      {L"12/00/2011", std::nullopt},
      {L"01/15/1981", std::nullopt},   // the year must lie after 1981
      {L"01/15/10000", std::nullopt},  // more than four year digits
      {L"1/2/99999999999999999999", std::nullopt},
      {L"01/15", std::nullopt},        // no year
      {L"01//15/2011", std::nullopt},  // an empty field is 0
      {L"ab/cd/efgh", std::nullopt},
      {L"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.text));
    EXPECT_EQ(RedundantRomDate(c.text), c.date);
  }
}

TEST(FirmwareRomDate, CheckedDatesAndBiasesFormatWithPadding) {
  struct Case {
    RomDate date;
    LONG bias;
    const wchar_t* release_date;
    const wchar_t* version;
  };
  const Case cases[] = {
      {{2011, 1, 15}, 300, L"20110115******.******+300", L"2011.01.15"},
      {{2011, 1, 15}, 0, L"20110115******.******+000", L"2011.01.15"},
      {{1999, 12, 3}, -60, L"19991203******.******-060", L"1999.12.03"},
      {{2024, 2, 29}, -345, L"20240229******.******-345", L"2024.02.29"},
      {{2024, 2, 29}, 5, L"20240229******.******+005", L"2024.02.29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.release_date));
    EXPECT_EQ(ReleaseDateText(ToText(c.date), c.bias), c.release_date);
    EXPECT_EQ(VersionText(ToText(c.date)), c.version);
  }
}

}  // namespace
}  // namespace zx::firmware
