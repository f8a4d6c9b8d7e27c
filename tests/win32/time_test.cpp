#include "compat/win32/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compat/win32/clock.h"
#include "compat/win32/errors.h"
#include "compat/win32/library.h"

namespace {

using namespace std::chrono;

SYSTEMTIME Fields(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
  SYSTEMTIME st{};
  st.wYear = y;
  st.wMonth = mo;
  st.wDay = d;
  st.wHour = h;
  st.wMinute = mi;
  st.wSecond = s;
  st.wMilliseconds = ms;
  return st;
}

std::string Text(const SYSTEMTIME& st) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
  return buf;
}

std::wstring Name(const WCHAR (&name)[32]) { return name; }

// A fixed TZ and a manual clock for one test; both restored afterwards.
class ZoneTest : public testing::Test {
 protected:
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    zx::platform::InstallClock(nullptr);
  }

  void UseZone(const char* tz, const SYSTEMTIME& utc_now) {
    if (!saved_tz_checked_) {
      if (const char* old = std::getenv("TZ")) saved_tz_ = old;
      saved_tz_checked_ = true;
    }
    setenv("TZ", tz, 1);
    tzset();
    zx::platform::InstallClock(
        std::make_shared<zx::platform::ManualClock>(*zx::platform::FromSystemTime(utc_now)));
  }

 private:
  bool saved_tz_checked_ = false;
  std::optional<std::string> saved_tz_;
};

TEST(FileTimes, ConvertBothWays) {
  struct Case {
    SYSTEMTIME fields;
    unsigned long long ticks;
    WORD weekday;
  };
  const std::vector<Case> cases = {
      {Fields(1601, 1, 1), 0ull, 1},
      {Fields(1970, 1, 1), 116444736000000000ull, 4},
      {Fields(2000, 2, 29, 23, 59, 59, 999), 125963423999990000ull, 2},
      {Fields(30827, 12, 31, 23, 59, 59, 999), 0x7FFF35F4F06C58F0ull, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Text(c.fields));
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.fields, &ft));
    EXPECT_EQ((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime,
              c.ticks);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(Text(back), Text(c.fields));
    EXPECT_EQ(back.wDayOfWeek, c.weekday);
  }
}

TEST(FileTimes, RefuseInvalidFields) {
  const std::vector<SYSTEMTIME> invalid = {
      Fields(2011, 2, 29),          Fields(2011, 13, 1),
      Fields(1600, 12, 31),         Fields(2011, 4, 31),
      Fields(2011, 1, 1, 24),       Fields(2011, 1, 1, 0, 60),
      Fields(2011, 1, 1, 0, 0, 60), Fields(2011, 1, 1, 0, 0, 0, 1000),
      Fields(2011, 1, 0),
  };
  for (const auto& st : invalid) {
    SCOPED_TRACE(Text(st));
    FILETIME ft{};
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  const FILETIME too_large{0, 0x80000000u};
  SYSTEMTIME st{};
  EXPECT_FALSE(FileTimeToSystemTime(&too_large, &st));
}

TEST_F(ZoneTest, TicksWrapAndSleepDoesNotWait) {
  UseZone("UTC0", Fields(2011, 3, 15, 12));
  auto clock = std::make_shared<zx::platform::ManualClock>(system_clock::time_point{});
  zx::platform::InstallClock(clock);
  clock->Advance(milliseconds(0xFFFFFFFFull - 9));
  EXPECT_EQ(GetTickCount(), 0xFFFFFFF6u);
  clock->Advance(milliseconds(20));
  EXPECT_EQ(GetTickCount(), 10u);
  EXPECT_EQ(GetTickCount64(), 0x100000000ull + 10);
  // Elapsed time in unsigned 32-bit arithmetic survives the wrap.
  EXPECT_EQ(GetTickCount() - 0xFFFFFFF6u, 20u);

  Sleep(51'000);
  EXPECT_EQ(GetTickCount64(), 0x100000000ull + 10 + 51'000);
}

TEST_F(ZoneTest, WallTimeFollowsTheClockAndZone) {
  UseZone("Europe/Berlin", Fields(2011, 7, 1, 10, 30, 15, 250));
  SYSTEMTIME utc{}, local{};
  GetSystemTime(&utc);
  GetLocalTime(&local);
  EXPECT_EQ(Text(utc), "2011-07-01 10:30:15.250");
  EXPECT_EQ(Text(local), "2011-07-01 12:30:15.250");
  EXPECT_EQ(local.wDayOfWeek, 5);  // a Friday
  FILETIME ft{}, expected{};
  GetSystemTimeAsFileTime(&ft);
  ASSERT_TRUE(SystemTimeToFileTime(&utc, &expected));
  EXPECT_EQ(ft.dwLowDateTime, expected.dwLowDateTime);
  EXPECT_EQ(ft.dwHighDateTime, expected.dwHighDateTime);
}

struct ZoneCase {
  const char* tz;
  SYSTEMTIME now;  // UTC
  DWORD id;
  LONG bias, daylight_bias;
  WORD dst_month, dst_day, dst_hour;  // DaylightDate
  WORD std_month, std_day, std_hour;  // StandardDate
  const wchar_t* standard_name;
};

TEST_F(ZoneTest, DescribesZonesLikeTheOriginal) {
  const std::vector<ZoneCase> cases = {
      {"Europe/Berlin", Fields(2011, 7, 1), TIME_ZONE_ID_DAYLIGHT, -60, -60, 3, 5, 2, 10, 5, 3,
       L"CET"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", Fields(2011, 1, 15), TIME_ZONE_ID_STANDARD, -60, -60, 3, 5, 2,
       10, 5, 3, L"CET"},
      {"America/New_York", Fields(2011, 7, 1), TIME_ZONE_ID_DAYLIGHT, 300, -60, 3, 2, 2, 11, 1, 2,
       L"EST"},
      {"Australia/Sydney", Fields(2011, 7, 1), TIME_ZONE_ID_STANDARD, -600, -60, 10, 1, 2, 4, 1, 3,
       L"AEST"},
      // Winter is the database's "daylight" time here (a negative saving);
      // the description still has standard time in winter.
      {"Europe/Dublin", Fields(2011, 1, 15), TIME_ZONE_ID_STANDARD, 0, -60, 3, 5, 1, 10, 5, 2,
       L"GMT"},
      {"Asia/Tokyo", Fields(2011, 7, 1), TIME_ZONE_ID_UNKNOWN, -540, 0, 0, 0, 0, 0, 0, 0, L"JST"},
      {"UTC0", Fields(2011, 7, 1), TIME_ZONE_ID_UNKNOWN, 0, 0, 0, 0, 0, 0, 0, 0, L"UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    UseZone(c.tz, c.now);
    TIME_ZONE_INFORMATION tzi{};
    EXPECT_EQ(GetTimeZoneInformation(&tzi), c.id);
    EXPECT_EQ(tzi.Bias, c.bias);
    EXPECT_EQ(tzi.StandardBias, 0);
    EXPECT_EQ(tzi.DaylightBias, c.daylight_bias);
    EXPECT_EQ(tzi.DaylightDate.wMonth, c.dst_month);
    EXPECT_EQ(tzi.StandardDate.wMonth, c.std_month);
    if (c.dst_month != 0) {
      EXPECT_EQ(tzi.DaylightDate.wYear, 0);
      EXPECT_EQ(tzi.DaylightDate.wDayOfWeek, 0);  // Sunday
      EXPECT_EQ(tzi.DaylightDate.wDay, c.dst_day);
      EXPECT_EQ(tzi.DaylightDate.wHour, c.dst_hour);
      EXPECT_EQ(tzi.StandardDate.wDayOfWeek, 0);
      EXPECT_EQ(tzi.StandardDate.wDay, c.std_day);
      EXPECT_EQ(tzi.StandardDate.wHour, c.std_hour);
    }
    EXPECT_EQ(Name(tzi.StandardName), c.standard_name);
  }
}

// A daylight period far shorter than the usual half year is still found:
// one day, from Sunday 10 April 2011, 02:00, to Monday 11 April, 02:00.
TEST_F(ZoneTest, DescribesADaylightPeriodOfOneDay) {
  UseZone("XST-1XDT,J100/2,J101/2", Fields(2011, 7, 1));
  TIME_ZONE_INFORMATION tzi{};
  EXPECT_EQ(GetTimeZoneInformation(&tzi), TIME_ZONE_ID_STANDARD);
  EXPECT_EQ(tzi.Bias, -60);
  EXPECT_EQ(tzi.DaylightBias, -60);
  EXPECT_EQ(tzi.DaylightDate.wMonth, 4);
  EXPECT_EQ(tzi.DaylightDate.wDayOfWeek, 0);  // Sunday
  EXPECT_EQ(tzi.DaylightDate.wDay, 2);
  EXPECT_EQ(tzi.DaylightDate.wHour, 2);
  EXPECT_EQ(tzi.StandardDate.wMonth, 4);
  EXPECT_EQ(tzi.StandardDate.wDayOfWeek, 1);  // Monday
  EXPECT_EQ(tzi.StandardDate.wDay, 2);
  EXPECT_EQ(tzi.StandardDate.wHour, 2);
  EXPECT_EQ(Name(tzi.StandardName), L"XST");
  EXPECT_EQ(Name(tzi.DaylightName), L"XDT");
}

struct ConversionCase {
  SYSTEMTIME local;
  const char* utc;
};

void ExpectConversions(const TIME_ZONE_INFORMATION* zone,
                       const std::vector<ConversionCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(Text(c.local));
    SYSTEMTIME utc{};
    ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(zone, &c.local, &utc));
    EXPECT_EQ(Text(utc), c.utc);
  }
}

// The hours around both change-overs of 2011 in Central Europe.
const std::vector<ConversionCase> kBerlin2011 = {
    {Fields(2011, 3, 15, 14, 5), "2011-03-15 13:05:00.000"},
    {Fields(2011, 7, 1, 12, 0, 0, 500), "2011-07-01 10:00:00.500"},
    {Fields(2011, 3, 27, 1, 59, 59), "2011-03-27 00:59:59.000"},
    {Fields(2011, 3, 27, 2, 30), "2011-03-27 01:30:00.000"},  // skipped: read as before
    {Fields(2011, 3, 27, 3, 0), "2011-03-27 01:00:00.000"},
    {Fields(2011, 10, 30, 1, 59), "2011-10-29 23:59:00.000"},
    {Fields(2011, 10, 30, 2, 30), "2011-10-30 00:30:00.000"},  // repeated: first occurrence
    {Fields(2011, 10, 30, 3, 0), "2011-10-30 02:00:00.000"},
    {Fields(2012, 1, 1, 0, 30), "2011-12-31 23:30:00.000"},
};

TEST_F(ZoneTest, CurrentZoneConvertsAcrossDaylightSaving) {
  for (const char* tz : {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    SCOPED_TRACE(tz);
    UseZone(tz, Fields(2011, 5, 1));
    TIME_ZONE_INFORMATION tzi{};
    GetTimeZoneInformation(&tzi);
    ExpectConversions(&tzi, kBerlin2011);
    ExpectConversions(nullptr, kBerlin2011);
  }
}

TEST_F(ZoneTest, CurrentZoneUsesTheRulesOfTheConvertedDate) {
  // West Germany kept no daylight saving in 1975; the zone database knows,
  // the present year's rules do not.
  UseZone("Europe/Berlin", Fields(2011, 5, 1));
  TIME_ZONE_INFORMATION tzi{};
  GetTimeZoneInformation(&tzi);
  ExpectConversions(&tzi, {{Fields(1975, 7, 1, 12), "1975-07-01 11:00:00.000"},
                           {Fields(1980, 7, 1, 12), "1980-07-01 10:00:00.000"}});
}

// Inside a zone reading the zone of the scope's first call holds for every
// call of the thread, the current zone's conversions included (the 1975
// date is converted by the zone database, not by the rules of the year);
// a change of TZ takes effect at the first call after the outermost scope.
TEST_F(ZoneTest, AZoneReadingKeepsOneZoneUntilItEnds) {
  UseZone("Europe/Berlin", Fields(2011, 7, 1, 10));
  const auto expect_berlin = [] {
    TIME_ZONE_INFORMATION tzi{};
    EXPECT_EQ(GetTimeZoneInformation(&tzi), TIME_ZONE_ID_DAYLIGHT);
    EXPECT_EQ(tzi.Bias, -60);
    ExpectConversions(&tzi, {{Fields(1975, 7, 1, 12), "1975-07-01 11:00:00.000"},
                             {Fields(2011, 7, 1, 12), "2011-07-01 10:00:00.000"}});
    ExpectConversions(nullptr, {{Fields(2011, 1, 1, 12), "2011-01-01 11:00:00.000"}});
    SYSTEMTIME local{};
    GetLocalTime(&local);
    EXPECT_EQ(Text(local), "2011-07-01 12:00:00.000");
  };
  {
    zx::platform::ZoneReading outer;
    expect_berlin();
    setenv("TZ", "America/New_York", 1);
    {
      zx::platform::ZoneReading inner;
      expect_berlin();
    }
    expect_berlin();
  }
  TIME_ZONE_INFORMATION tzi{};
  GetTimeZoneInformation(&tzi);
  EXPECT_EQ(tzi.Bias, 300);
  ExpectConversions(nullptr, {{Fields(2011, 7, 1, 12), "2011-07-01 16:00:00.000"}});
  SYSTEMTIME local{};
  GetLocalTime(&local);
  EXPECT_EQ(Text(local), "2011-07-01 06:00:00.000");
}

TEST_F(ZoneTest, OtherZonesConvertByTheirOwnRules) {
  UseZone("Europe/Berlin", Fields(2011, 5, 1));
  TIME_ZONE_INFORMATION eastern{};
  eastern.Bias = 300;
  eastern.DaylightBias = -60;
  eastern.DaylightDate = Fields(0, 3, 2, 2);   // second Sunday of March, 02:00
  eastern.StandardDate = Fields(0, 11, 1, 2);  // first Sunday of November, 02:00
  ExpectConversions(&eastern, {
                                  {Fields(2011, 1, 1, 12), "2011-01-01 17:00:00.000"},
                                  {Fields(2011, 7, 1, 12), "2011-07-01 16:00:00.000"},
                                  {Fields(2011, 3, 13, 2, 30), "2011-03-13 07:30:00.000"},
                                  {Fields(2011, 3, 13, 3, 0), "2011-03-13 07:00:00.000"},
                                  {Fields(2011, 11, 6, 1, 30), "2011-11-06 05:30:00.000"},
                                  {Fields(2011, 11, 6, 2, 0), "2011-11-06 07:00:00.000"},
                                  {Fields(2012, 3, 11, 12), "2012-03-11 16:00:00.000"},
                              });

  TIME_ZONE_INFORMATION sydney{};
  sydney.Bias = -600;
  sydney.DaylightBias = -60;
  sydney.DaylightDate = Fields(0, 10, 1, 2);  // first Sunday of October
  sydney.StandardDate = Fields(0, 4, 1, 3);   // first Sunday of April
  ExpectConversions(&sydney, {
                                 {Fields(2011, 1, 15, 12), "2011-01-15 01:00:00.000"},
                                 {Fields(2011, 7, 1, 12), "2011-07-01 02:00:00.000"},
                             });

  TIME_ZONE_INFORMATION fixed{};
  fixed.Bias = -330;  // no daylight saving: wMonth 0
  ExpectConversions(&fixed, {{Fields(2011, 7, 1, 12), "2011-07-01 06:30:00.000"}});

  SYSTEMTIME local{};
  const SYSTEMTIME utc = Fields(2011, 11, 6, 5, 30);
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&eastern, &utc, &local));
  EXPECT_EQ(Text(local), "2011-11-06 01:30:00.000");
  const SYSTEMTIME utc_after = Fields(2011, 11, 6, 6, 30);
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&eastern, &utc_after, &local));
  EXPECT_EQ(Text(local), "2011-11-06 01:30:00.000");  // the repeated hour, in standard time
}

TEST_F(ZoneTest, PlatformLibraryExportsTheConversion) {
  UseZone("Europe/Berlin", Fields(2011, 5, 1));
  HMODULE kernel = LoadLibraryW(L"Kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  for (const wchar_t* alias :
       {L"kernel32", L"KERNEL32.DLL", L"C:\\Windows\\System32\\kernel32.dll"}) {
    EXPECT_EQ(LoadLibraryW(alias), kernel);
  }
  EXPECT_EQ(GetModuleHandleW(L"kernel32.dll"), kernel);
  using Convert = BOOL (*)(const TIME_ZONE_INFORMATION*, const SYSTEMTIME*, LPSYSTEMTIME);
  auto convert =
      reinterpret_cast<Convert>(GetProcAddress(kernel, "TzSpecificLocalTimeToSystemTime"));
  ASSERT_NE(convert, nullptr);
  TIME_ZONE_INFORMATION tzi{};
  GetTimeZoneInformation(&tzi);
  const SYSTEMTIME summer = Fields(2011, 7, 1, 12);
  SYSTEMTIME utc{};
  ASSERT_TRUE(convert(&tzi, &summer, &utc));
  EXPECT_EQ(Text(utc), "2011-07-01 10:00:00.000");

  SetLastError(0);
  EXPECT_EQ(GetProcAddress(kernel, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(kernel));
}

TEST(Libraries, HostLibrariesByName) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(L"no-such-library.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  HMODULE libm = LoadLibraryW(L"libm.so.6");
  ASSERT_NE(libm, nullptr);
  using Cos = double (*)(double);
  auto cosine = reinterpret_cast<Cos>(GetProcAddress(libm, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_TRUE(FreeLibrary(libm));

  // A ".dll" name finds the host's library of the same stem.
  HMODULE compat = GetModuleHandleW(L"ZXCOMPAT.dll");
  ASSERT_NE(compat, nullptr);
  wchar_t path[4096];
  const DWORD n = GetModuleFileNameW(compat, path, 4096);
  ASSERT_GT(n, 0u);
  EXPECT_TRUE(std::wstring(path, n).ends_with(L"/libzxcompat.so")) << n;
  wchar_t small[4];
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(compat, small, 4), 4u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small[3], L'\0');
  EXPECT_EQ(GetModuleHandleW(L"not-loaded-anywhere.dll"), nullptr);
}

TEST_F(ZoneTest, ConversionRefusesBadInput) {
  UseZone("Europe/Berlin", Fields(2011, 5, 1));
  SYSTEMTIME out{};
  const SYSTEMTIME bad = Fields(2011, 2, 30);
  SetLastError(0);
  EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(nullptr, &bad, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  TIME_ZONE_INFORMATION broken{};
  broken.DaylightDate = Fields(0, 3, 6, 2);  // there is no sixth Sunday rule
  broken.StandardDate = Fields(0, 10, 5, 3);
  const SYSTEMTIME good = Fields(2011, 3, 1);
  EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(&broken, &good, &out));
  EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(nullptr, &good, nullptr));
}

}  // namespace
