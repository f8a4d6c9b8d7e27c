// IPMI sensor-specific event offsets: the offset column of the IPMI 2.0
// Sensor Type Codes table (42-3), for events of event/reading
// type 0x6F. Each sensor type's offsets are dense from 0; the offsets the
// table reserves inside a list are empty texts. The table's explanations in
// parentheses are left out where they run to a sentence.
#include <span>
#include <string_view>

#include "zxwmisys/mgmtlog/event_ipmi_tables.h"

namespace zx::mgmtlog {
namespace {

constexpr std::string_view kPhysicalSecurity[] = {
    "General Chassis Intrusion",  // 0x00
    "Drive Bay intrusion",       "I/O Card area intrusion",
    "Processor area intrusion",  "LAN Leash Lost (system is unplugged from LAN)",
    "Unauthorized dock",
    "FAN area intrusion",  // 0x06
};

constexpr std::string_view kPlatformSecurity[] = {
    "Secure Mode (Front Panel Lockout) Violation attempt",  // 0x00
    "Pre-boot Password Violation - user password",
    "Pre-boot Password Violation attempt - setup password",
    "Pre-boot Password Violation - network boot password",
    "Other pre-boot Password Violation",
    "Out-of-band Access Password Violation",  // 0x05
};

constexpr std::string_view kProcessor[] = {
    "IERR",  // 0x00
    "Thermal Trip",
    "FRB1/BIST failure",
    "FRB2/Hang in POST failure",
    "FRB3/Processor Startup/Initialization failure",
    "Configuration Error",
    "SM BIOS Uncorrectable CPU-complex Error",
    "Processor Presence detected",
    "Processor disabled",
    "Terminator Presence Detected",
    "Processor Automatically Throttled",
    "Machine Check Exception (Uncorrectable)",
    "Correctable Machine Check Error",  // 0x0C
};

constexpr std::string_view kPowerSupply[] = {
    "Presence detected",  // 0x00
    "Power Supply Failure detected",
    "Predictive Failure",
    "Power Supply input lost (AC/DC)",
    "Power Supply input lost or out-of-range",
    "Power Supply input out-of-range, but present",
    "Configuration error",
    "Power Supply Inactive (in standby state)",  // 0x07
};

constexpr std::string_view kPowerUnit[] = {
    "Power Off / Power Down",  // 0x00
    "Power Cycle",
    "240VA Power Down",
    "Interlock Power Down",
    "AC lost / Power input lost",
    "Soft Power Control Failure",
    "Power Unit Failure detected",
    "Predictive Failure",  // 0x07
};

constexpr std::string_view kMemory[] = {
    "Correctable ECC / other correctable memory error",  // 0x00
    "Uncorrectable ECC / other uncorrectable memory error",
    "Parity",
    "Memory Scrub Failed (stuck bit)",
    "Memory Device Disabled",
    "Correctable ECC / other correctable memory error logging limit reached",
    "Presence detected",
    "Configuration error",
    "Spare",
    "Memory Automatically Throttled",
    "Critical Overtemperature",  // 0x0A
};

constexpr std::string_view kDriveSlot[] = {
    "Drive Presence",  // 0x00
    "Drive Fault",
    "Predictive Failure",
    "Hot Spare",
    "Consistency Check / Parity Check in progress",
    "In Critical Array",
    "In Failed Array",
    "Rebuild/Remap in progress",
    "Rebuild/Remap Aborted",  // 0x08
};

constexpr std::string_view kFirmwareProgress[] = {
    "System Firmware Error (POST Error)",  // 0x00
    "System Firmware Hang",
    "System Firmware Progress",  // 0x02
};

constexpr std::string_view kEventLoggingDisabled[] = {
    "Correctable Memory Error Logging Disabled",  // 0x00
    "Event Type Logging Disabled",
    "Log Area Reset/Cleared",
    "All Event Logging Disabled",
    "SEL Full",
    "SEL Almost Full",
    "Correctable Machine Check Error Logging Disabled",  // 0x06
};

constexpr std::string_view kWatchdog1[] = {
    "BIOS Watchdog Reset",  // 0x00
    "OS Watchdog Reset",
    "OS Watchdog Shut Down",
    "OS Watchdog Power Down",
    "OS Watchdog Power Cycle",
    "OS Watchdog NMI / Diagnostic Interrupt",
    "OS Watchdog Expired, status only",
    "OS Watchdog pre-timeout Interrupt, non-NMI",  // 0x07
};

constexpr std::string_view kSystemEvent[] = {
    "System Reconfigured",  // 0x00
    "OEM System Boot Event",        "Undetermined system hardware failure",
    "Entry added to Auxiliary Log", "PEF Action",
    "Timestamp Clock Synch",  // 0x05
};

constexpr std::string_view kCriticalInterrupt[] = {
    "Front Panel NMI / Diagnostic Interrupt",  // 0x00
    "Bus Timeout",
    "I/O channel check NMI",
    "Software NMI",
    "PCI PERR",
    "PCI SERR",
    "EISA Fail Safe Timeout",
    "Bus Correctable Error",
    "Bus Uncorrectable Error",
    "Fatal NMI (port 61h, bit 7)",
    "Bus Fatal Error",
    "Bus Degraded",  // 0x0B
};

constexpr std::string_view kButtonSwitch[] = {
    "Power Button pressed",  // 0x00
    "Sleep Button pressed",       "Reset Button pressed", "FRU latch open",
    "FRU service request button",  // 0x04
};

constexpr std::string_view kChipSet[] = {
    "Soft Power Control Failure",  // 0x00
    "Thermal Trip",                // 0x01
};

constexpr std::string_view kCableInterconnect[] = {
    "Cable/Interconnect is connected",                                              // 0x00
    "Configuration Error - Incorrect cable connected / Incorrect interconnection",  // 0x01
};

constexpr std::string_view kSystemBoot[] = {
    "Initiated by power up",  // 0x00
    "Initiated by hard reset",
    "Initiated by warm reset",
    "User requested PXE boot",
    "Automatic boot to diagnostic",
    "OS / run-time software initiated hard reset",
    "OS / run-time software initiated warm reset",
    "System Restart",  // 0x07
};

constexpr std::string_view kBootError[] = {
    "No bootable media",  // 0x00
    "Non-bootable diskette left in drive",
    "PXE Server not found",
    "Invalid boot sector",
    "Timeout waiting for user selection of boot source",  // 0x04
};

constexpr std::string_view kOsBoot[] = {
    "A: boot completed",  // 0x00
    "C: boot completed",
    "PXE boot completed",
    "Diagnostic boot completed",
    "CD-ROM boot completed",
    "ROM boot completed",
    "boot completed - boot device not specified",
    "Base OS/Hypervisor Installation started",
    "Base OS/Hypervisor Installation completed",
    "Base OS/Hypervisor Installation aborted",
    "Base OS/Hypervisor Installation failed",  // 0x0A
};

constexpr std::string_view kOsStop[] = {
    "Critical stop during OS load / initialization",  // 0x00
    "Run-time Critical Stop",
    "OS Graceful Stop",
    "OS Graceful Shutdown",
    "Soft Shutdown initiated by PEF",
    "Agent Not Responding",  // 0x05
};

constexpr std::string_view kSlotConnector[] = {
    "Fault Status asserted",  // 0x00
    "Identify Status asserted",
    "Slot / Connector Device installed/attached",
    "Slot / Connector Ready for Device Installation",
    "Slot / Connector Ready for Device Removal",
    "Slot Power is Off",
    "Slot / Connector Device Removal Request",
    "Interlock asserted",
    "Slot is Disabled",
    "Slot holds spare device",  // 0x09
};

constexpr std::string_view kAcpiPowerState[] = {
    "S0 / G0 working",  // 0x00
    "S1 sleeping with system h/w & processor context maintained",
    "S2 sleeping, processor context lost",
    "S3 sleeping, processor & h/w context lost, memory retained",
    "S4 non-volatile sleep / suspend-to disk",
    "S5 / G2 soft-off",
    "S4 / S5 soft-off, particular S4 / S5 state cannot be determined",
    "G3 / Mechanical Off",
    "Sleeping in an S1, S2, or S3 states",
    "G1 sleeping (S1-S4 state cannot be determined)",
    "S5 entered by override",
    "Legacy ON state",
    "Legacy OFF state",
    "",         // 0x0D, reserved
    "Unknown",  // 0x0E
};

constexpr std::string_view kWatchdog2[] = {
    "Timer expired, status only",  // 0x00
    "Hard Reset",
    "Power Down",
    "Power Cycle",
    "",  // 0x04 to 0x07, reserved
    "",
    "",
    "",
    "Timer interrupt",  // 0x08
};

constexpr std::string_view kPlatformAlert[] = {
    "Platform generated page",  // 0x00
    "Platform generated LAN alert", "Platform Event Trap generated",
    "Platform generated SNMP trap, OEM format",  // 0x03
};

constexpr std::string_view kEntityPresence[] = {
    "Entity Present",  // 0x00
    "Entity Absent",
    "Entity Disabled",  // 0x02
};

constexpr std::string_view kLan[] = {
    "LAN Heartbeat Lost",  // 0x00
    "LAN Heartbeat",       // 0x01
};

constexpr std::string_view kManagementHealth[] = {
    "Sensor access degraded or unavailable",  // 0x00
    "Controller access degraded or unavailable",
    "Management controller off-line",
    "Management controller unavailable",
    "Sensor failure",
    "FRU failure",  // 0x05
};

constexpr std::string_view kBattery[] = {
    "Battery low (predictive failure)",  // 0x00
    "Battery failed",
    "Battery presence detected",  // 0x02
};

constexpr std::string_view kSessionAudit[] = {
    "Session Activated",  // 0x00
    "Session Deactivated", "Invalid Username or Password",
    "Invalid password disable",  // 0x03
};

constexpr std::string_view kVersionChange[] = {
    "Hardware change detected with associated Entity",  // 0x00
    "Firmware or software change detected with associated Entity",
    "Hardware incompatibility detected with associated Entity",
    "Firmware or software incompatibility detected with associated Entity",
    "Entity is of an invalid or unsupported hardware version",
    "Entity contains an invalid or unsupported firmware or software version",
    "Hardware Change detected with associated Entity was successful",
    "Software or F/W Change detected with associated Entity was successful",  // 0x07
};

constexpr std::string_view kFruState[] = {
    "FRU Not Installed",  // 0x00
    "FRU Inactive",
    "FRU Activation Requested",
    "FRU Activation In Progress",
    "FRU Active",
    "FRU Deactivation Requested",
    "FRU Deactivation In Progress",
    "FRU Communication Lost",  // 0x07
};

// The sensor types with sensor-specific offsets, in ascending order. The
// types between them (cooling device, other units, POST memory resize,
// module, microcontroller, add-in card, chassis, other FRU, terminator,
// monitor ASIC) define none.
struct SensorOffsets {
  std::uint8_t sensor_type;
  std::span<const std::string_view> texts;
};
constexpr SensorOffsets kSensorTypes[] = {
    {0x05, kPhysicalSecurity},
    {0x06, kPlatformSecurity},
    {0x07, kProcessor},
    {0x08, kPowerSupply},
    {0x09, kPowerUnit},
    {0x0C, kMemory},
    {0x0D, kDriveSlot},
    {0x0F, kFirmwareProgress},
    {0x10, kEventLoggingDisabled},
    {0x11, kWatchdog1},
    {0x12, kSystemEvent},
    {0x13, kCriticalInterrupt},
    {0x14, kButtonSwitch},
    {0x19, kChipSet},
    {0x1B, kCableInterconnect},
    {0x1D, kSystemBoot},
    {0x1E, kBootError},
    {0x1F, kOsBoot},
    {0x20, kOsStop},
    {0x21, kSlotConnector},
    {0x22, kAcpiPowerState},
    {0x23, kWatchdog2},
    {0x24, kPlatformAlert},
    {0x25, kEntityPresence},
    {0x27, kLan},
    {0x28, kManagementHealth},
    {0x29, kBattery},
    {0x2A, kSessionAudit},
    {0x2B, kVersionChange},
    {0x2C, kFruState},
};

constexpr bool Ascending() {
  for (std::size_t i = 1; i < std::size(kSensorTypes); ++i) {
    if (kSensorTypes[i - 1].sensor_type >= kSensorTypes[i].sensor_type) return false;
  }
  return true;
}
static_assert(Ascending(), "sensor types out of order");

}  // namespace

std::string_view IpmiSensorSpecificEventText(std::uint8_t sensor_type,
                                             std::uint8_t offset) noexcept {
  for (const SensorOffsets& entry : kSensorTypes) {
    if (entry.sensor_type == sensor_type) {
      return offset < entry.texts.size() ? entry.texts[offset] : std::string_view{};
    }
  }
  return {};
}

}  // namespace zx::mgmtlog
