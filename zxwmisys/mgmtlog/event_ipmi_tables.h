// The texts of the IPMI 2.0 event tables that the IPMI SEL family prints:
// sensor types (table 42-3, its type column), the generic event offsets by
// event/reading type (table 42-2) and the sensor-specific offsets by sensor
// type (table 42-3). Each lookup answers an empty text for a code its table
// does not hold; the family then prints the code in hexadecimal.
#pragma once

#include <cstdint>
#include <string_view>

namespace zx::mgmtlog {

// The name of a sensor type code, "Temperature" for 0x01; empty for the
// reserved codes (0x00, past the table) and the OEM range 0xC0 to 0xFF.
std::string_view IpmiSensorTypeName(std::uint8_t sensor_type) noexcept;

// The text of `offset` for a threshold (0x01) or generic discrete (0x02 to
// 0x0C) event/reading type.
std::string_view IpmiGenericEventText(std::uint8_t event_type, std::uint8_t offset) noexcept;

// The text of `offset` of a sensor-specific event (event/reading type 0x6F).
std::string_view IpmiSensorSpecificEventText(std::uint8_t sensor_type,
                                             std::uint8_t offset) noexcept;

}  // namespace zx::mgmtlog
