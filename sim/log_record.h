// Management-log records as the platform's agents write them: a 28-byte
// little-endian header (length, EventID, HdrID, Severity, Class, Code,
// creation and update times, Count) followed by the event data. The health
// driver keeps at most 256 bytes of a record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zx::sim {

inline constexpr std::size_t kRecordHeaderSize = 28;
inline constexpr std::size_t kMaxRecordSize = 256;
inline constexpr std::size_t kMaxEventDataSize = kMaxRecordSize - kRecordHeaderSize;

// Record severities.
inline constexpr std::uint8_t kSeverityInformational = 2;
inline constexpr std::uint8_t kSeverityRepaired = 6;
inline constexpr std::uint8_t kSeverityCaution = 9;
inline constexpr std::uint8_t kSeverityCritical = 15;

// A local time to the minute, as the header stores it.
struct RecordTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  friend bool operator==(const RecordTime&, const RecordTime&) = default;
};

// "YYYY-MM-DD HH:MM" with a real calendar date, years 100-25599 (what the
// two year bytes can hold); nullopt otherwise.
std::optional<RecordTime> ParseRecordTime(std::string_view text);
std::string FormatRecordTime(const RecordTime& time);
// The clock's local time (GetLocalTime).
RecordTime LocalRecordTime();

struct RecordFields {
  std::uint32_t event_id = 0;  // assigned by the driver on add
  std::uint8_t hdr_id = 1;
  std::uint8_t severity = kSeverityInformational;
  std::uint16_t event_class = 0;
  std::uint16_t code = 0;
  // Absent: no time recorded (year bytes 0).
  std::optional<RecordTime> created;
  std::optional<RecordTime> updated;
  std::uint32_t count = 1;
  std::vector<std::uint8_t> data;
};

// The record bytes; its length field holds the total size. Throws
// std::length_error when the data exceed kMaxEventDataSize.
std::vector<std::uint8_t> BuildRecord(const RecordFields& fields);
// The header fields and data of record bytes; nullopt when shorter than the
// header. Data run to the record's own length, cut to the bytes present and
// to kMaxRecordSize. A time whose bytes name no moment of the calendar reads
// as no time.
std::optional<RecordFields> ParseRecord(std::span<const std::uint8_t> record);

// Event data helpers: bytes from hex text ("0A 1b2c", blanks and colons
// allowed), and NUL-terminated strings appended to data.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text);
std::string FormatHex(std::span<const std::uint8_t> bytes);
void AppendString(std::vector<std::uint8_t>& data, std::string_view text);

}  // namespace zx::sim
