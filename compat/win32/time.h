// Time: wall-clock time, ticks and sleeping through the replaceable clock of
// clock.h, conversions between calendar fields and file times, and the time
// zone with its daylight-saving rules.
//
// The time zone is the C library's: the TZ variable when it is set (a zone
// name like "Europe/Berlin" or a POSIX rule like "CET-1CEST,M3.5.0,M10.5.0/3"),
// else the system's /etc/localtime. Every call here re-reads TZ (tzset), so a
// change of TZ takes effect at the next call, except on a thread inside a
// zx::platform::ZoneReading, which reads the zone once for the whole scope.
#pragma once

#include <chrono>
#include <optional>

#include "compat/com/types.h"

using LPSYSTEMTIME = SYSTEMTIME*;
using LPFILETIME = FILETIME*;

inline constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
inline constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
inline constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
inline constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFF;

// A zone as the original platform describes it: biases in minutes
// (UTC = local time + Bias + StandardBias or DaylightBias) and the yearly
// change-over rules. A rule with wYear 0 means "the wDay-th wDayOfWeek of
// wMonth" (wDay 5: the last one), at wHour:wMinute local time as the clock
// reads just before the change; wMonth 0 means the zone has no daylight
// saving. A rule with wYear set is an absolute date valid for that year only.
struct TIME_ZONE_INFORMATION {
  LONG Bias;
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
};
using LPTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;

void GetSystemTime(LPSYSTEMTIME lpSystemTime);
void GetLocalTime(LPSYSTEMTIME lpSystemTime);
void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);

// Field validation as the original: years 1601-30827, real calendar dates,
// hour < 24, minute and second < 60, milliseconds < 1000; wDayOfWeek is
// ignored on input and set on output. Failure: FALSE, ERROR_INVALID_PARAMETER.
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);

// Milliseconds of the clock's tick counter: 32 bits (wraps after 49.7 days)
// and 64 bits.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
// Sleeps through the clock; INFINITE (0xFFFFFFFF) never returns.
void Sleep(DWORD dwMilliseconds);

// Describes the current zone for the current year (of the clock):
//  - standard time is the smaller of the two UTC offsets the zone uses in the
//    year, daylight time the larger (so a zone whose database marks winter
//    time as the "daylight" one, with a negative saving, is still described
//    with a negative DaylightBias, as the original platform does);
//  - StandardDate and DaylightDate are the year's two change-overs written as
//    day-of-month rules; when the year has no change of offset (or changes
//    only in one direction, a permanent move of the zone) the zone is
//    described without daylight saving at its present offset;
//  - names are the zone's abbreviations ("CET", "CEST").
// Returns TIME_ZONE_ID_DAYLIGHT or TIME_ZONE_ID_STANDARD for a zone with
// daylight saving, TIME_ZONE_ID_UNKNOWN for one without.
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation);

// Local time of a zone to UTC and back. For the current zone (a null zone,
// or one equal to what GetTimeZoneInformation answers now) the C library's
// zone data decide the offset for the very date converted, including the
// zone's historic rules. Any other zone is converted by its own rules,
// applied to the year of the date.
//
// A local time that occurs twice (the hour repeated when clocks go back) is
// taken as its first occurrence, still in daylight time. A local time that
// never occurs (the hour skipped when clocks go forward) is read with the
// offset in force before the change, so 02:30 on a night that jumps from
// 02:00 to 03:00 gives the instant the clocks show as 03:30.
BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                     const SYSTEMTIME* lpLocalTime, LPSYSTEMTIME lpUniversalTime);
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                     const SYSTEMTIME* lpUniversalTime, LPSYSTEMTIME lpLocalTime);

namespace zx::platform {

// Calendar fields of an instant (UTC) and back; nullopt outside the years
// SYSTEMTIME can hold or for invalid fields.
std::optional<SYSTEMTIME> ToSystemTime(std::chrono::system_clock::time_point time);
std::optional<std::chrono::system_clock::time_point> FromSystemTime(const SYSTEMTIME& time);

// While one lives, the zone functions of its thread (GetLocalTime,
// GetTimeZoneInformation and the two conversions) read the zone once, at
// their first call in the scope, and keep that reading until the outermost
// scope of the thread ends: a change of TZ or of /etc/localtime meanwhile
// takes effect at the first call after it. For a batch of conversions that
// must all use one zone (and should not look the zone up again for each).
// Scopes nest; a scope must end on the thread that began it. The C library
// keeps one zone per process: a zone function called meanwhile on another
// thread, outside a scope, still reads the zone anew for every thread.
class ZoneReading {
 public:
  ZoneReading();
  ~ZoneReading();
  ZoneReading(const ZoneReading&) = delete;
  ZoneReading& operator=(const ZoneReading&) = delete;
};

}  // namespace zx::platform
