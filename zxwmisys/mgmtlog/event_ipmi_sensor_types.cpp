// IPMI sensor type names: the type column of the IPMI 2.0 Sensor Type
// Codes table (42-3).
#include <array>
#include <string_view>

#include "zxwmisys/mgmtlog/event_ipmi_tables.h"

namespace zx::mgmtlog {

std::string_view IpmiSensorTypeName(std::uint8_t sensor_type) noexcept {
  static constexpr std::array<std::string_view, 0x2D> kNames = {
      "",  // 0x00, reserved
      "Temperature",
      "Voltage",
      "Current",
      "Fan",
      "Physical Security",
      "Platform Security Violation Attempt",
      "Processor",
      "Power Supply",
      "Power Unit",
      "Cooling Device",
      "Other Units-based Sensor",
      "Memory",
      "Drive Slot (Bay)",
      "POST Memory Resize",
      "System Firmware Progress",
      "Event Logging Disabled",
      "Watchdog 1",
      "System Event",
      "Critical Interrupt",
      "Button / Switch",
      "Module / Board",
      "Microcontroller / Coprocessor",
      "Add-in Card",
      "Chassis",
      "Chip Set",
      "Other FRU",
      "Cable / Interconnect",
      "Terminator",
      "System Boot / Restart Initiated",
      "Boot Error",
      "Base OS Boot / Installation Status",
      "OS Stop / Shutdown",
      "Slot / Connector",
      "System ACPI Power State",
      "Watchdog 2",
      "Platform Alert",
      "Entity Presence",
      "Monitor ASIC / IC",
      "LAN",
      "Management Subsystem Health",
      "Battery",
      "Session Audit",
      "Version Change",
      "FRU State",  // 0x2C
  };
  return sensor_type < kNames.size() ? kNames[sensor_type] : std::string_view{};
}

}  // namespace zx::mgmtlog
