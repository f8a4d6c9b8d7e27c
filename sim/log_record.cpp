#include "sim/log_record.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "compat/win32/time.h"

namespace zx::sim {
namespace {

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

bool Valid(const RecordTime& t) {
  return t.year >= 100 && t.year <= 25599 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= DaysInMonth(t.year, t.month) && t.hour >= 0 && t.hour < 24 && t.minute >= 0 &&
         t.minute < 60;
}

void PutTime(std::vector<std::uint8_t>& out, std::size_t at, const std::optional<RecordTime>& t) {
  if (!t) return;  // year bytes 0: no time recorded
  out[at] = static_cast<std::uint8_t>(t->year / 100);
  out[at + 1] = static_cast<std::uint8_t>(t->year % 100);
  out[at + 2] = static_cast<std::uint8_t>(t->month);
  out[at + 3] = static_cast<std::uint8_t>(t->day);
  out[at + 4] = static_cast<std::uint8_t>(t->hour);
  out[at + 5] = static_cast<std::uint8_t>(t->minute);
}

// Year bytes 0 mean no time recorded; bytes that name no moment of the
// calendar (month 13, 30 February) read the same way.
std::optional<RecordTime> GetTime(std::span<const std::uint8_t> r, std::size_t at) {
  if (r[at] == 0) return std::nullopt;
  const RecordTime t{r[at] * 100 + r[at + 1], r[at + 2], r[at + 3], r[at + 4], r[at + 5]};
  if (!Valid(t)) return std::nullopt;
  return t;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<RecordTime> ParseRecordTime(std::string_view text) {
  // Exactly "YYYY-MM-DD HH:MM": fixed positions, digits only.
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':') {
    return std::nullopt;
  }
  auto number = [&](std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  RecordTime t{number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2)};
  if (!Valid(t)) return std::nullopt;
  return t;
}

std::string FormatRecordTime(const RecordTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute);
  return text;
}

RecordTime LocalRecordTime() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return RecordTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute};
}

std::vector<std::uint8_t> BuildRecord(const RecordFields& f) {
  if (f.data.size() > kMaxEventDataSize) {
    throw std::length_error("event data longer than " + std::to_string(kMaxEventDataSize) +
                            " bytes");
  }
  for (const auto& t : {f.created, f.updated}) {
    if (t && !Valid(*t)) throw std::invalid_argument("record time outside the calendar");
  }
  std::vector<std::uint8_t> out(kRecordHeaderSize, 0);
  const auto length = static_cast<std::uint16_t>(kRecordHeaderSize + f.data.size());
  out[0] = static_cast<std::uint8_t>(length & 0xFF);
  out[1] = static_cast<std::uint8_t>(length >> 8);
  for (int i = 0; i < 4; ++i) {
    out[2 + static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>((f.event_id >> (8 * i)) & 0xFF);
    out[24 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((f.count >> (8 * i)) & 0xFF);
  }
  out[6] = f.hdr_id;
  out[7] = f.severity;
  out[8] = static_cast<std::uint8_t>(f.event_class & 0xFF);
  out[9] = static_cast<std::uint8_t>(f.event_class >> 8);
  out[10] = static_cast<std::uint8_t>(f.code & 0xFF);
  out[11] = static_cast<std::uint8_t>(f.code >> 8);
  PutTime(out, 12, f.created);
  PutTime(out, 18, f.updated);
  out.insert(out.end(), f.data.begin(), f.data.end());
  return out;
}

std::optional<RecordFields> ParseRecord(std::span<const std::uint8_t> r) {
  if (r.size() < kRecordHeaderSize) return std::nullopt;
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(r[at] | (r[at + 1] << 8)); };
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(r[at]) | (static_cast<std::uint32_t>(r[at + 1]) << 8) |
           (static_cast<std::uint32_t>(r[at + 2]) << 16) |
           (static_cast<std::uint32_t>(r[at + 3]) << 24);
  };
  RecordFields f;
  f.event_id = u32(2);
  f.hdr_id = r[6];
  f.severity = r[7];
  f.event_class = u16(8);
  f.code = u16(10);
  f.created = GetTime(r, 12);
  f.updated = GetTime(r, 18);
  f.count = u32(24);
  // A record is never longer than kMaxRecordSize, whatever its length
  // field says.
  const std::size_t end = std::min<std::size_t>(
      {std::max<std::size_t>(u16(0), kRecordHeaderSize), r.size(), kMaxRecordSize});
  f.data.assign(r.begin() + kRecordHeaderSize, r.begin() + static_cast<std::ptrdiff_t>(end));
  return f;
}

std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\t') {
      if (high >= 0) return std::nullopt;  // a byte is two digits side by side
      continue;
    }
    const int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

std::string FormatHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

void AppendString(std::vector<std::uint8_t>& data, std::string_view text) {
  data.insert(data.end(), text.begin(), text.end());
  data.push_back(0);
}

}  // namespace zx::sim
