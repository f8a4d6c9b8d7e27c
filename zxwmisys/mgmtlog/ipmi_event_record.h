// An IPMI System Event Log entry carried as one management-log record.
//
// The record has the usual 28-byte header with Class kIpmiSelEventClass and
// Code the SEL record type; its event data are laid out as follows (offsets
// from the start of the event data):
//
//    0   16 bytes  the SEL record exactly as Get SEL Entry returned it
//                  (record ID LE16, record type, time stamp LE32, generator
//                  ID LE16, EvM revision, sensor type, sensor number, event
//                  dir/type, event data 1, 2, 3)
//   16    1 byte   flags (kIpmiNameFromSdr, kIpmiValuesConverted)
//   17   string    sensor name, NUL-terminated, at most 16 characters (the
//                  SDR's ID string); empty when not known
//   ..   string    reading text, NUL-terminated, at most 31 characters
//                  ("85.00 degrees C"); empty when not applicable
//   ..   string    threshold text, NUL-terminated, at most 31 characters;
//                  empty when not applicable
//
// The platform backend builds these data from the BMC and its SDR; the
// decoder reads them back. Standard library only, so that both sides include
// this one header. Field offsets inside the SEL record follow IPMI 2.0,
// section 32 (SEL Event Records).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zx::mgmtlog {

// The event class of an IPMI SEL entry: above 255, so that no record of the
// server's own log format can ever be taken for one.
inline constexpr std::uint16_t kIpmiSelEventClass = 0x0200;

// SEL record types (the record's Code).
inline constexpr std::uint8_t kIpmiSystemEventRecord = 0x02;
inline constexpr std::uint8_t kIpmiFirstOemTimestamped = 0xC0;     // to 0xDF
inline constexpr std::uint8_t kIpmiFirstOemNonTimestamped = 0xE0;  // to 0xFF

constexpr bool IsIpmiOemTimestamped(unsigned record_type) noexcept {
  return record_type >= kIpmiFirstOemTimestamped && record_type < kIpmiFirstOemNonTimestamped;
}
constexpr bool IsIpmiOemNonTimestamped(unsigned record_type) noexcept {
  return record_type >= kIpmiFirstOemNonTimestamped && record_type <= 0xFF;
}

// SEL time stamps at or below this value count seconds since the BMC started
// (before its clock was set): they carry no date, and the record header says
// "no time recorded" for them.
inline constexpr std::uint32_t kIpmiPreInitTimestampLimit = 0x20000000;
constexpr bool IsIpmiPreInitTimestamp(std::uint32_t timestamp) noexcept {
  return timestamp <= kIpmiPreInitTimestampLimit;
}

// The event-data layout.
inline constexpr std::size_t kIpmiSelRecordSize = 16;
inline constexpr std::size_t kIpmiFlagsOffset = 16;
inline constexpr std::size_t kIpmiSensorNameOffset = 17;
inline constexpr std::size_t kIpmiMaxSensorNameLength = 16;
inline constexpr std::size_t kIpmiMaxValueTextLength = 31;
// The longest event data: the SEL record, the flags and three full strings.
inline constexpr std::size_t kIpmiMaxEventDataSize =
    kIpmiSensorNameOffset + kIpmiMaxSensorNameLength + 1 + 2 * (kIpmiMaxValueTextLength + 1);

// Flags byte.
inline constexpr std::uint8_t kIpmiNameFromSdr = 0x01;      // the sensor name is the SDR's
inline constexpr std::uint8_t kIpmiValuesConverted = 0x02;  // reading/threshold use SDR factors

// The event dir/type byte: bit 7 set for a deassertion, bits 6:0 the
// event/reading type code.
inline constexpr std::uint8_t kIpmiDeassertionBit = 0x80;
inline constexpr std::uint8_t kIpmiThresholdEventType = 0x01;
inline constexpr std::uint8_t kIpmiSensorSpecificEventType = 0x6F;

// One SEL record, 16 bytes as the BMC returns it.
struct IpmiSelRecord {
  std::array<std::uint8_t, kIpmiSelRecordSize> bytes{};

  constexpr std::uint16_t RecordId() const noexcept { return Le16(0); }
  constexpr std::uint8_t RecordType() const noexcept { return bytes[2]; }
  // System event records and OEM timestamped records only.
  constexpr std::uint32_t Timestamp() const noexcept {
    return static_cast<std::uint32_t>(Le16(3)) | (static_cast<std::uint32_t>(Le16(5)) << 16);
  }
  constexpr bool HasTimestamp() const noexcept {
    return RecordType() == kIpmiSystemEventRecord || IsIpmiOemTimestamped(RecordType());
  }

  // The fields of a system event record (type 0x02).
  constexpr std::uint16_t GeneratorId() const noexcept { return Le16(7); }
  constexpr std::uint8_t EvmRevision() const noexcept { return bytes[9]; }
  constexpr std::uint8_t SensorType() const noexcept { return bytes[10]; }
  constexpr std::uint8_t SensorNumber() const noexcept { return bytes[11]; }
  constexpr std::uint8_t EventDirType() const noexcept { return bytes[12]; }
  constexpr bool IsDeassertion() const noexcept { return (bytes[12] & kIpmiDeassertionBit) != 0; }
  constexpr std::uint8_t EventType() const noexcept { return bytes[12] & 0x7F; }
  constexpr std::uint8_t EventData1() const noexcept { return bytes[13]; }
  constexpr std::uint8_t EventData2() const noexcept { return bytes[14]; }
  constexpr std::uint8_t EventData3() const noexcept { return bytes[15]; }
  // The offset of the event within its table (event data 1, bits 3:0).
  constexpr std::uint8_t EventOffset() const noexcept { return bytes[13] & 0x0F; }
  // What event data 2 and 3 hold (event data 1, bits 7:6 and 5:4): 0 nothing,
  // 1 the trigger reading / threshold (threshold events) or the previous
  // state and severity (discrete events), 2 OEM codes, 3 sensor-specific
  // extension codes.
  constexpr std::uint8_t EventData2Use() const noexcept { return (bytes[13] >> 6) & 0x03; }
  constexpr std::uint8_t EventData3Use() const noexcept { return (bytes[13] >> 4) & 0x03; }

  friend constexpr bool operator==(const IpmiSelRecord&, const IpmiSelRecord&) = default;

 private:
  constexpr std::uint16_t Le16(std::size_t at) const noexcept {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
  }
};

// A system event record (type 0x02, EvM revision 0x04, IPMI 2.0).
constexpr IpmiSelRecord MakeIpmiSystemEvent(std::uint16_t record_id, std::uint32_t timestamp,
                                            std::uint16_t generator_id, std::uint8_t sensor_type,
                                            std::uint8_t sensor_number, std::uint8_t event_dir_type,
                                            std::uint8_t data1, std::uint8_t data2 = 0xFF,
                                            std::uint8_t data3 = 0xFF) noexcept {
  IpmiSelRecord r;
  r.bytes = {static_cast<std::uint8_t>(record_id & 0xFF),
             static_cast<std::uint8_t>(record_id >> 8),
             kIpmiSystemEventRecord,
             static_cast<std::uint8_t>(timestamp & 0xFF),
             static_cast<std::uint8_t>((timestamp >> 8) & 0xFF),
             static_cast<std::uint8_t>((timestamp >> 16) & 0xFF),
             static_cast<std::uint8_t>(timestamp >> 24),
             static_cast<std::uint8_t>(generator_id & 0xFF),
             static_cast<std::uint8_t>(generator_id >> 8),
             0x04,
             sensor_type,
             sensor_number,
             event_dir_type,
             data1,
             data2,
             data3};
  return r;
}

// The event data of one record, as the decoder sees them. The texts are
// views into the data they were parsed from.
struct IpmiEventData {
  IpmiSelRecord sel;
  std::uint8_t flags = 0;
  std::string_view sensor_name;
  std::string_view reading;
  std::string_view threshold;
};

namespace ipmi_detail {

// The NUL-terminated string at `at` (ends at the end of `data` when no NUL
// comes first); `next` is set to where the following string begins.
inline std::string_view StringAt(std::span<const std::uint8_t> data, std::size_t at,
                                 std::size_t& next) noexcept {
  if (at >= data.size()) {
    next = at;
    return {};
  }
  std::size_t end = at;
  while (end < data.size() && data[end] != 0) ++end;
  next = end + 1;
  return {reinterpret_cast<const char*>(data.data() + at), end - at};
}

// `text` up to its first NUL and at most `limit` characters.
constexpr std::string_view Bounded(std::string_view text, std::size_t limit) noexcept {
  text = text.substr(0, text.find('\0'));
  return text.substr(0, limit);
}

}  // namespace ipmi_detail

// Reads event data laid out as above. Strings are cut to their maximum
// length; one that is not terminated ends with the data. Nullopt when the
// data are too short to hold the SEL record and the flags.
inline std::optional<IpmiEventData> ParseIpmiEventData(
    std::span<const std::uint8_t> data) noexcept {
  if (data.size() < kIpmiSensorNameOffset) return std::nullopt;
  IpmiEventData out;
  for (std::size_t i = 0; i < kIpmiSelRecordSize; ++i) out.sel.bytes[i] = data[i];
  out.flags = data[kIpmiFlagsOffset];
  std::size_t next = 0;
  out.sensor_name = ipmi_detail::Bounded(ipmi_detail::StringAt(data, kIpmiSensorNameOffset, next),
                                         kIpmiMaxSensorNameLength);
  out.reading =
      ipmi_detail::Bounded(ipmi_detail::StringAt(data, next, next), kIpmiMaxValueTextLength);
  out.threshold =
      ipmi_detail::Bounded(ipmi_detail::StringAt(data, next, next), kIpmiMaxValueTextLength);
  return out;
}

// Builds the event data of one SEL entry. Each text is cut at its first NUL
// and to its maximum length; the result never exceeds kIpmiMaxEventDataSize.
inline std::vector<std::uint8_t> BuildIpmiEventData(const IpmiSelRecord& sel, std::uint8_t flags,
                                                    std::string_view sensor_name,
                                                    std::string_view reading = {},
                                                    std::string_view threshold = {}) {
  std::vector<std::uint8_t> data(sel.bytes.begin(), sel.bytes.end());
  data.push_back(flags);
  const auto append = [&data](std::string_view text, std::size_t limit) {
    for (char c : ipmi_detail::Bounded(text, limit)) data.push_back(static_cast<std::uint8_t>(c));
    data.push_back(0);
  };
  append(sensor_name, kIpmiMaxSensorNameLength);
  append(reading, kIpmiMaxValueTextLength);
  append(threshold, kIpmiMaxValueTextLength);
  return data;
}

}  // namespace zx::mgmtlog
