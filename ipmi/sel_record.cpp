#include "ipmi/sel_record.h"

#include <freeipmi/freeipmi.h>

#include <chrono>
#include <cstdio>

#include "compat/win32/time.h"

namespace zx::ipmi {
namespace {

constexpr std::size_t kHeaderSize = 28;

void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  out[at] = static_cast<std::uint8_t>(value & 0xFF);
  out[at + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The generic redundancy states (IPMI 2.0, table 42-2, type 0Bh).
constexpr std::uint8_t kRedundancyEventType = 0x0B;

bool IsThresholdEvent(const SelBytes& sel) { return (sel[12] & 0x7F) == 0x01; }

}  // namespace

std::uint8_t EventSeverity(const SelBytes& sel, SensorState judged) {
  if (sel[2] != kSelSystemEventRecord) return kSeverityInformational;
  if ((sel[12] & 0x80) != 0) return kSeverityInformational;  // deassertion
  if (IsThresholdEvent(sel)) {
    switch (sel[13] & 0x0F) {
      case 0x00:  // lower non-critical going low / high
      case 0x01:
      case 0x06:  // upper non-critical going low / high
      case 0x07:
        return kSeverityCaution;
      case 0x02:  // lower critical, lower non-recoverable
      case 0x03:
      case 0x04:
      case 0x05:
      case 0x08:  // upper critical, upper non-recoverable
      case 0x09:
      case 0x0A:
      case 0x0B:
        return kSeverityCritical;
      default:
        return kSeverityInformational;
    }
  }
  if ((sel[12] & 0x7F) == kRedundancyEventType) {
    switch (sel[13] & 0x0F) {
      case 0x00:  // fully redundant
        return kSeverityInformational;
      case 0x05:  // non-redundant, insufficient resources
        return kSeverityCritical;
      default:  // lost or degraded redundancy
        return kSeverityCaution;
    }
  }
  switch (judged) {
    case SensorState::kCritical:
      return kSeverityCritical;
    case SensorState::kWarning:
      return kSeverityCaution;
    default:
      return kSeverityInformational;
  }
}

std::optional<std::string> ConvertedValue(const Sensor& sensor, std::uint8_t raw) {
  if (!sensor.convertible) return std::nullopt;
  double value = 0;
  if (ipmi_sensor_decode_value(sensor.r_exponent, sensor.b_exponent, sensor.m, sensor.b,
                               sensor.linearization, sensor.analog_data_format, raw, &value) < 0) {
    return std::nullopt;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f%s%s", value, sensor.units.empty() ? "" : " ",
                sensor.units.c_str());
  return std::string(text);
}

void PutLogTime(std::uint32_t timestamp, std::uint8_t* six_bytes) {
  std::fill(six_bytes, six_bytes + 6, std::uint8_t{0});
  if (mgmtlog::IsIpmiPreInitTimestamp(timestamp)) return;
  const auto utc = zx::platform::ToSystemTime(std::chrono::system_clock::time_point(
      std::chrono::seconds(static_cast<std::int64_t>(timestamp))));
  if (!utc) return;
  SYSTEMTIME local{};
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &*utc, &local)) local = *utc;
  six_bytes[0] = static_cast<std::uint8_t>(local.wYear / 100);
  six_bytes[1] = static_cast<std::uint8_t>(local.wYear % 100);
  six_bytes[2] = static_cast<std::uint8_t>(local.wMonth);
  six_bytes[3] = static_cast<std::uint8_t>(local.wDay);
  six_bytes[4] = static_cast<std::uint8_t>(local.wHour);
  six_bytes[5] = static_cast<std::uint8_t>(local.wMinute);
}

std::vector<std::uint8_t> BuildLogRecord(std::uint32_t number, const SelBytes& sel,
                                         const Sensor* sensor, std::uint8_t severity) {
  std::vector<std::uint8_t> record(kHeaderSize, 0);
  Put32(record, 2, number);
  record[6] = 1;  // HdrID
  record[7] = severity;
  Put16(record, 8, kSelEventClass);
  Put16(record, 10, sel[2]);
  mgmtlog::IpmiSelRecord parsed;
  parsed.bytes = sel;
  const std::uint32_t timestamp = parsed.HasTimestamp() ? parsed.Timestamp() : 0;
  PutLogTime(timestamp, &record[12]);
  std::copy_n(&record[12], 6, &record[18]);
  Put32(record, 24, 1);  // Count

  std::uint8_t flags = 0;
  std::string name;
  std::string reading;
  std::string threshold;
  if (sensor != nullptr && sel[2] == kSelSystemEventRecord) {
    name = sensor->name;
    flags |= kFlagNameFromSdr;
  }
  if (sel[2] == kSelSystemEventRecord && IsThresholdEvent(sel)) {
    const bool has_reading = ((sel[13] >> 6) & 0x03) == 0x01;
    const bool has_threshold = ((sel[13] >> 4) & 0x03) == 0x01;
    const auto converted_reading =
        has_reading && sensor != nullptr ? ConvertedValue(*sensor, sel[14]) : std::nullopt;
    const auto converted_threshold =
        has_threshold && sensor != nullptr ? ConvertedValue(*sensor, sel[15]) : std::nullopt;
    if ((!has_reading || converted_reading) && (!has_threshold || converted_threshold) &&
        (has_reading || has_threshold)) {
      flags |= kFlagConvertedValues;
      reading = converted_reading.value_or("");
      threshold = converted_threshold.value_or("");
    } else {
      if (has_reading) reading = std::to_string(sel[14]);
      if (has_threshold) threshold = std::to_string(sel[15]);
    }
  }
  mgmtlog::IpmiSelRecord sel_record;
  sel_record.bytes = sel;
  const auto data = mgmtlog::BuildIpmiEventData(sel_record, flags, name, reading, threshold);
  record.insert(record.end(), data.begin(), data.end());
  Put16(record, 0, static_cast<std::uint32_t>(record.size()));
  return record;
}

}  // namespace zx::ipmi
