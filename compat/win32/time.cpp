#include "compat/win32/time.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "compat/win32/clock.h"
#include "compat/win32/errors.h"

namespace {

using std::int64_t;

constexpr int64_t kMsPerDay = 86'400'000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeEpochSeconds = 11'644'473'600;
constexpr int kMinYear = 1601;
constexpr int kMaxYear = 30827;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// algorithm, exact for every year here).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// 0 = Sunday, as SYSTEMTIME counts.
WORD WeekdayFromDays(int64_t days) {
  return static_cast<WORD>(days >= -4 ? (days + 4) % 7 : (days + 5) % 7 + 6);
}

bool ValidFields(const SYSTEMTIME& st) {
  return st.wYear >= kMinYear && st.wYear <= kMaxYear && st.wMonth >= 1 && st.wMonth <= 12 &&
         st.wDay >= 1 && st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 &&
         st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

// Milliseconds since 1970 of the fields read as if they were UTC.
int64_t MsFromFields(const SYSTEMTIME& st) {
  return DaysFromCivil(st.wYear, st.wMonth, st.wDay) * kMsPerDay +
         ((st.wHour * 60 + st.wMinute) * 60 + st.wSecond) * int64_t{1000} + st.wMilliseconds;
}

std::optional<SYSTEMTIME> FieldsFromMs(int64_t ms) {
  int64_t days = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  const Civil c = CivilFromDays(days);
  if (c.year < kMinYear || c.year > kMaxYear) return std::nullopt;
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(c.year);
  st.wMonth = static_cast<WORD>(c.month);
  st.wDay = static_cast<WORD>(c.day);
  st.wDayOfWeek = WeekdayFromDays(days);
  st.wHour = static_cast<WORD>(rest / 3'600'000);
  st.wMinute = static_cast<WORD>(rest / 60'000 % 60);
  st.wSecond = static_cast<WORD>(rest / 1000 % 60);
  st.wMilliseconds = static_cast<WORD>(rest % 1000);
  return st;
}

int64_t NowMs() {
  const auto now = zx::platform::CurrentClock().Now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// --- the current zone, through the C library --------------------------------

struct Sample {
  long offset;  // seconds east of UTC
  std::string abbreviation;
};

Sample SampleAt(int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {0, "UTC"};
  return {tm.tm_gmtoff, tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

long CurrentZoneOffset(int64_t seconds) { return SampleAt(seconds).offset; }

struct Transition {
  int64_t at;  // first second (UTC) of the new offset
  long before;
  long after;
};

// The offset changes in [from, to), found by sampling in steps and
// narrowing each change down to the second. A zone with a daylight-saving
// rule is sampled every 12 hours, so that a daylight period as short as a
// day is seen. A zone without one only ever changes its standard offset,
// which holds from then on and is found by a walk of any step; such zones
// (UTC among them) are walked a week at a time. The C library tells which
// after it has converted both ends of the range, so that a zone file's
// closing rule, which it reads only for times past the file's last
// change, counts as well.
std::vector<Transition> FindTransitions(int64_t from, int64_t to) {
  constexpr int64_t kDaylightStep = int64_t{12} * 3600;
  constexpr int64_t kStandardStep = int64_t{7} * 86400;
  std::vector<Transition> found;
  long previous = CurrentZoneOffset(from);
  CurrentZoneOffset(to);
  const int64_t step = daylight != 0 ? kDaylightStep : kStandardStep;
  for (int64_t t = from; t < to; t += step) {
    const int64_t next = std::min(t + step, to);
    const long offset = CurrentZoneOffset(next);
    if (offset == previous) continue;
    int64_t lo = t, hi = next;  // offset(lo) == previous, offset(hi) != previous
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      (CurrentZoneOffset(mid) == previous ? lo : hi) = mid;
    }
    found.push_back({hi, previous, CurrentZoneOffset(hi)});
    previous = offset;
  }
  return found;
}

// A change-over written as a day-of-month rule, in the local time of the
// clock just before the change.
SYSTEMTIME RuleFor(const Transition& tr) {
  SYSTEMTIME st = FieldsFromMs((tr.at + tr.before) * 1000).value_or(SYSTEMTIME{});
  if (st.wMonth == 0) return st;  // outside the calendar's years: no rule
  const bool last = st.wDay + 7u > DaysInMonth(st.wYear, st.wMonth);
  st.wDay = last ? WORD{5} : static_cast<WORD>((st.wDay - 1) / 7 + 1);
  st.wYear = 0;
  return st;
}

void CopyName(WCHAR (&dest)[32], const std::string& name) {
  std::size_t i = 0;
  for (; i < name.size() && i < 31; ++i)
    dest[i] = static_cast<WCHAR>(static_cast<unsigned char>(name[i]));
  dest[i] = L'\0';
}

struct ZoneDescription {
  TIME_ZONE_INFORMATION info{};
  bool has_daylight = false;
  long standard_offset = 0;
  long daylight_offset = 0;
};

ZoneDescription DescribeYear(int64_t year) {
  const int64_t from = DaysFromCivil(year, 1, 1) * 86400 - 86400;
  const int64_t to = DaysFromCivil(year + 1, 1, 1) * 86400 + 86400;
  const auto transitions = FindTransitions(from, to);
  ZoneDescription d;
  const Transition* to_daylight = nullptr;
  const Transition* to_standard = nullptr;
  long low = 0, high = 0;
  if (!transitions.empty()) {
    low = high = transitions.front().before;
    for (const auto& tr : transitions) {
      low = std::min({low, tr.before, tr.after});
      high = std::max({high, tr.before, tr.after});
    }
    for (const auto& tr : transitions) {
      if (to_daylight == nullptr && tr.before == low && tr.after == high) to_daylight = &tr;
      if (to_standard == nullptr && tr.before == high && tr.after == low) to_standard = &tr;
    }
  }
  if (to_daylight != nullptr && to_standard != nullptr) {
    d.has_daylight = true;
    d.standard_offset = low;
    d.daylight_offset = high;
    d.info.Bias = static_cast<LONG>(-low / 60);
    d.info.StandardBias = 0;
    d.info.DaylightBias = static_cast<LONG>(-(high - low) / 60);
    d.info.DaylightDate = RuleFor(*to_daylight);
    d.info.StandardDate = RuleFor(*to_standard);
    CopyName(d.info.StandardName, SampleAt(to_standard->at).abbreviation);
    CopyName(d.info.DaylightName, SampleAt(to_daylight->at).abbreviation);
  } else {
    const Sample now = SampleAt(FloorDiv(NowMs(), 1000));
    d.standard_offset = d.daylight_offset = now.offset;
    d.info.Bias = static_cast<LONG>(-now.offset / 60);
    CopyName(d.info.StandardName, now.abbreviation);
    CopyName(d.info.DaylightName, now.abbreviation);
  }
  return d;
}

// Describing a year costs about a thousand conversions, and the module
// converts every log timestamp against the description, so it is kept per
// TZ text, zone file and year.
struct CacheKey {
  std::string tz;
  bool tz_set = false;
  ino_t inode = 0;
  std::int64_t mtime = 0;
  int64_t year = 0;
  bool operator==(const CacheKey&) const = default;
};

CacheKey CurrentKey(int64_t year) {
  CacheKey key;
  key.year = year;
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    key.tz_set = true;
    key.tz = tz;
  }
  if (!key.tz_set || key.tz.empty() || key.tz[0] == ':') {
    struct stat st {};
    if (stat("/etc/localtime", &st) == 0) {
      key.inode = st.st_ino;
      key.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
  }
  return key;
}

std::mutex& ZoneMutex() {
  static std::mutex mutex;
  return mutex;
}

// The zone reading of a ZoneReading scope on this thread.
struct ZoneBatch {
  int depth = 0;
  bool tz_read = false;
  std::optional<ZoneDescription> zone;
};
thread_local ZoneBatch t_batch;

// tzset, but once per ZoneReading scope.
void ReadZone() {
  if (t_batch.depth > 0) {
    if (t_batch.tz_read) return;
    t_batch.tz_read = true;
  }
  tzset();
}

ZoneDescription CurrentZone() {
  if (t_batch.depth > 0 && t_batch.zone) return *t_batch.zone;
  ReadZone();
  const int64_t now_s = FloorDiv(NowMs(), 1000);
  const int64_t year = CivilFromDays(FloorDiv(now_s + CurrentZoneOffset(now_s), 86400)).year;
  const CacheKey key = CurrentKey(year);
  std::lock_guard lock(ZoneMutex());
  static std::optional<std::pair<CacheKey, ZoneDescription>> cache;
  if (!cache || !(cache->first == key)) cache.emplace(key, DescribeYear(year));
  if (t_batch.depth > 0) t_batch.zone = cache->second;
  return cache->second;
}

bool SameSystemTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek &&
         a.wDay == b.wDay && a.wHour == b.wHour && a.wMinute == b.wMinute &&
         a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

bool SameZone(const TIME_ZONE_INFORMATION& a, const TIME_ZONE_INFORMATION& b) {
  return a.Bias == b.Bias && a.StandardBias == b.StandardBias && a.DaylightBias == b.DaylightBias &&
         SameSystemTime(a.StandardDate, b.StandardDate) &&
         SameSystemTime(a.DaylightDate, b.DaylightDate) &&
         std::wmemcmp(a.StandardName, b.StandardName, 32) == 0 &&
         std::wmemcmp(a.DaylightName, b.DaylightName, 32) == 0;
}

// --- a zone given by its own rules -------------------------------------------

bool ValidRule(const SYSTEMTIME& r) {
  if (r.wMonth == 0) return true;
  if (r.wMonth > 12 || r.wHour >= 24 || r.wMinute >= 60 || r.wSecond >= 60 ||
      r.wMilliseconds >= 1000) {
    return false;
  }
  if (r.wYear == 0) return r.wDayOfWeek <= 6 && r.wDay >= 1 && r.wDay <= 5;
  return r.wDay >= 1 && r.wDay <= DaysInMonth(r.wYear, r.wMonth);
}

// Local milliseconds of a rule's change-over in `year`; nullopt when an
// absolute rule belongs to another year.
std::optional<int64_t> RuleInstant(const SYSTEMTIME& r, int64_t year) {
  int64_t day = 0;
  if (r.wYear != 0) {
    if (r.wYear != year) return std::nullopt;
    day = DaysFromCivil(year, r.wMonth, r.wDay);
  } else {
    const int64_t first = DaysFromCivil(year, r.wMonth, 1);
    const int shift = (r.wDayOfWeek - WeekdayFromDays(first) + 7) % 7;
    int64_t dom = 1 + shift + (r.wDay - 1) * 7;
    while (dom > DaysInMonth(year, r.wMonth)) dom -= 7;
    day = first + dom - 1;
  }
  return day * kMsPerDay + ((r.wHour * 60 + r.wMinute) * 60 + r.wSecond) * int64_t{1000} +
         r.wMilliseconds;
}

// Offset (milliseconds east of UTC) of a rule-described zone at an instant.
int64_t RuleZoneOffset(const TIME_ZONE_INFORMATION& z, int64_t utc_ms) {
  const int64_t standard = -int64_t{z.Bias + z.StandardBias} * 60'000;
  const int64_t daylight = -int64_t{z.Bias + z.DaylightBias} * 60'000;
  if (z.DaylightDate.wMonth == 0 || z.StandardDate.wMonth == 0) return standard;
  const int64_t year = CivilFromDays(FloorDiv(utc_ms + standard, kMsPerDay)).year;
  const auto start_local = RuleInstant(z.DaylightDate, year);
  const auto end_local = RuleInstant(z.StandardDate, year);
  if (!start_local || !end_local) return standard;
  const int64_t start = *start_local - standard;  // written in standard time
  const int64_t end = *end_local - daylight;      // written in daylight time
  const bool in_daylight =
      start < end ? (utc_ms >= start && utc_ms < end) : (utc_ms >= start || utc_ms < end);
  return in_daylight ? daylight : standard;
}

// Local wall time to UTC given the zone's offset function and the offsets
// it may take near that time; see the header for the ambiguous and skipped
// hours.
template <class OffsetAt, std::size_t N>
int64_t LocalToUtc(int64_t local_ms, const OffsetAt& offset_at, std::array<int64_t, N> offsets) {
  std::sort(offsets.begin(), offsets.end());
  const auto end = std::unique(offsets.begin(), offsets.end());
  std::optional<int64_t> best;
  for (auto it = offsets.begin(); it != end; ++it) {
    const int64_t t = local_ms - *it;
    if (offset_at(t) == *it && (!best || t < *best)) best = t;
  }
  return best ? *best : local_ms - offsets.front();
}

}  // namespace

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  if (lpSystemTime == nullptr) return;
  if (auto st = FieldsFromMs(NowMs())) *lpSystemTime = *st;
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  if (lpSystemTime == nullptr) return;
  ReadZone();
  const int64_t now = NowMs();
  const int64_t offset = CurrentZoneOffset(FloorDiv(now, 1000));
  if (auto st = FieldsFromMs(now + offset * 1000)) *lpSystemTime = *st;
}

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  if (lpSystemTimeAsFileTime == nullptr) return;
  const auto now = zx::platform::CurrentClock().Now().time_since_epoch();
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 +
                     kFileTimeEpochSeconds * 10'000'000;
  const auto value = static_cast<std::uint64_t>(std::max<int64_t>(ticks, 0));
  lpSystemTimeAsFileTime->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  lpSystemTimeAsFileTime->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
  if (lpSystemTime == nullptr || lpFileTime == nullptr || !ValidFields(*lpSystemTime)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int64_t ms = MsFromFields(*lpSystemTime) + kFileTimeEpochSeconds * 1000;
  const auto value = static_cast<std::uint64_t>(ms) * 10'000u;
  lpFileTime->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  lpFileTime->dwHighDateTime = static_cast<DWORD>(value >> 32);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  if (lpFileTime == nullptr || lpSystemTime == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::uint64_t value =
      (static_cast<std::uint64_t>(lpFileTime->dwHighDateTime) << 32) | lpFileTime->dwLowDateTime;
  if (value > 0x7FFFFFFFFFFFFFFFull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto ms = static_cast<int64_t>(value / 10'000u) - kFileTimeEpochSeconds * 1000;
  const auto st = FieldsFromMs(ms);
  if (!st) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpSystemTime = *st;
  return TRUE;
}

DWORD GetTickCount() {
  return static_cast<DWORD>(zx::platform::CurrentClock().TickMilliseconds() & 0xFFFFFFFFu);
}

ULONGLONG GetTickCount64() { return zx::platform::CurrentClock().TickMilliseconds(); }

void Sleep(DWORD dwMilliseconds) {
  constexpr DWORD kInfinite = 0xFFFFFFFF;
  if (dwMilliseconds == kInfinite) {
    for (;;) zx::platform::CurrentClock().Sleep(std::chrono::hours(24));
  }
  zx::platform::CurrentClock().Sleep(std::chrono::milliseconds(dwMilliseconds));
}

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation) {
  if (lpTimeZoneInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  const ZoneDescription zone = CurrentZone();
  *lpTimeZoneInformation = zone.info;
  if (!zone.has_daylight) return TIME_ZONE_ID_UNKNOWN;
  const long now = CurrentZoneOffset(FloorDiv(NowMs(), 1000));
  return now == zone.daylight_offset ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                     const SYSTEMTIME* lpLocalTime, LPSYSTEMTIME lpUniversalTime) {
  if (lpLocalTime == nullptr || lpUniversalTime == nullptr || !ValidFields(*lpLocalTime) ||
      (lpTimeZoneInformation != nullptr && (!ValidRule(lpTimeZoneInformation->StandardDate) ||
                                            !ValidRule(lpTimeZoneInformation->DaylightDate)))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int64_t local = MsFromFields(*lpLocalTime);
  int64_t utc = 0;
  // The current zone's data, TZ read anew (CurrentZone reads it itself).
  bool current_zone = true;
  if (lpTimeZoneInformation == nullptr) {
    ReadZone();
  } else {
    current_zone = SameZone(*lpTimeZoneInformation, CurrentZone().info);
  }
  if (current_zone) {
    auto offset_at = [](int64_t ms) {
      return int64_t{CurrentZoneOffset(FloorDiv(ms, 1000))} * 1000;
    };
    utc = LocalToUtc(
        local, offset_at,
        std::array{offset_at(local - kMsPerDay), offset_at(local), offset_at(local + kMsPerDay)});
  } else {
    const TIME_ZONE_INFORMATION& z = *lpTimeZoneInformation;
    auto offset_at = [&z](int64_t ms) { return RuleZoneOffset(z, ms); };
    utc = LocalToUtc(local, offset_at,
                     std::array{-int64_t{z.Bias + z.StandardBias} * 60'000,
                                -int64_t{z.Bias + z.DaylightBias} * 60'000});
  }
  const auto st = FieldsFromMs(utc);
  if (!st) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpUniversalTime = *st;
  return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                     const SYSTEMTIME* lpUniversalTime, LPSYSTEMTIME lpLocalTime) {
  if (lpUniversalTime == nullptr || lpLocalTime == nullptr || !ValidFields(*lpUniversalTime) ||
      (lpTimeZoneInformation != nullptr && (!ValidRule(lpTimeZoneInformation->StandardDate) ||
                                            !ValidRule(lpTimeZoneInformation->DaylightDate)))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int64_t utc = MsFromFields(*lpUniversalTime);
  int64_t offset = 0;
  if (lpTimeZoneInformation == nullptr || SameZone(*lpTimeZoneInformation, CurrentZone().info)) {
    ReadZone();
    offset = int64_t{CurrentZoneOffset(FloorDiv(utc, 1000))} * 1000;
  } else {
    offset = RuleZoneOffset(*lpTimeZoneInformation, utc);
  }
  const auto st = FieldsFromMs(utc + offset);
  if (!st) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpLocalTime = *st;
  return TRUE;
}

namespace zx::platform {

std::optional<SYSTEMTIME> ToSystemTime(std::chrono::system_clock::time_point time) {
  return FieldsFromMs(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

ZoneReading::ZoneReading() { ++t_batch.depth; }

ZoneReading::~ZoneReading() {
  if (--t_batch.depth == 0) t_batch = ZoneBatch{};
}

std::optional<std::chrono::system_clock::time_point> FromSystemTime(const SYSTEMTIME& time) {
  if (!ValidFields(time)) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(MsFromFields(time)));
}

}  // namespace zx::platform
