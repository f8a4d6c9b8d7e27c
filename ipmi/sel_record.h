// An event-log (SEL) record of the controller as one management-log record
// of the health device's format: the usual 28-byte header (class 0x0200,
// code = the SEL record type) and, as event data, the 16 SEL bytes, a flags
// byte, the sensor's name from the SDR, and the reading and threshold texts
// of a threshold event. The module's decoder for that class reads exactly
// this layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipmi/ipmi_connection.h"
#include "zxwmisys/mgmtlog/ipmi_event_record.h"

namespace zx::ipmi {

// The layout is the module's own (its decoder reads it back): one
// standard-library header shared by both sides.
inline constexpr std::uint16_t kSelEventClass = mgmtlog::kIpmiSelEventClass;
inline constexpr std::uint8_t kSelSystemEventRecord = mgmtlog::kIpmiSystemEventRecord;
inline constexpr std::uint8_t kFlagNameFromSdr = mgmtlog::kIpmiNameFromSdr;
inline constexpr std::uint8_t kFlagConvertedValues = mgmtlog::kIpmiValuesConverted;

// Management-log severities.
inline constexpr std::uint8_t kSeverityInformational = 2;
inline constexpr std::uint8_t kSeverityRepaired = 6;
inline constexpr std::uint8_t kSeverityCaution = 9;
inline constexpr std::uint8_t kSeverityCritical = 15;

// The severity of an event: critical and non-recoverable thresholds and
// failure states critical, non-critical thresholds and lost or degraded
// redundancy caution, deassertions and everything else informational.
// `judged` is the library's view of other discrete events.
std::uint8_t EventSeverity(const SelBytes& sel, SensorState judged);

// "85.00 degrees C" from a raw reading and the sensor's factors; nullopt
// when the sensor's readings are not linear.
std::optional<std::string> ConvertedValue(const Sensor& sensor, std::uint8_t raw);

// The record with EventID `number`. `sensor` is the SDR's sensor the event
// names, when there is one.
std::vector<std::uint8_t> BuildLogRecord(std::uint32_t number, const SelBytes& sel,
                                         const Sensor* sensor, std::uint8_t severity);

// The six time bytes (year / 100, year % 100, month, day, hour, minute) of a
// SEL time stamp in local time; all zero for a pre-init stamp.
void PutLogTime(std::uint32_t timestamp, std::uint8_t* six_bytes);

}  // namespace zx::ipmi
