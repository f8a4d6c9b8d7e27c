// IPMI generic event offsets: the IPMI 2.0 Generic Event/Reading
// Type Codes table (42-2), the threshold type 0x01 and the
// generic discrete types 0x02 to 0x0C. Each type's offsets are dense from 0.
#include <array>
#include <span>
#include <string_view>

#include "zxwmisys/mgmtlog/event_ipmi_tables.h"

namespace zx::mgmtlog {
namespace {

constexpr std::string_view kThreshold[] = {
    "Lower Non-critical - going low",  // 0x00
    "Lower Non-critical - going high",    "Lower Critical - going low",
    "Lower Critical - going high",        "Lower Non-recoverable - going low",
    "Lower Non-recoverable - going high", "Upper Non-critical - going low",
    "Upper Non-critical - going high",    "Upper Critical - going low",
    "Upper Critical - going high",        "Upper Non-recoverable - going low",
    "Upper Non-recoverable - going high",  // 0x0B
};

// 0x02, DMI-based usage state.
constexpr std::string_view kUsageState[] = {
    "Transition to Idle",  // 0x00
    "Transition to Active",
    "Transition to Busy",  // 0x02
};

// 0x03 to 0x06, digital discrete.
constexpr std::string_view kState[] = {"State Deasserted", "State Asserted"};
constexpr std::string_view kPredictiveFailure[] = {"Predictive Failure deasserted",
                                                   "Predictive Failure asserted"};
constexpr std::string_view kLimit[] = {"Limit Not Exceeded", "Limit Exceeded"};
constexpr std::string_view kPerformance[] = {"Performance Met", "Performance Lags"};

// 0x07, severity.
constexpr std::string_view kSeverity[] = {
    "Transition to OK",  // 0x00
    "Transition to Non-Critical from OK",
    "Transition to Critical from less severe",
    "Transition to Non-recoverable from less severe",
    "Transition to Non-Critical from more severe",
    "Transition to Critical from Non-recoverable",
    "Transition to Non-recoverable",
    "Monitor",
    "Informational",  // 0x08
};

// 0x08 and 0x09, device presence and enablement.
constexpr std::string_view kPresence[] = {"Device Removed / Device Absent",
                                          "Device Inserted / Device Present"};
constexpr std::string_view kEnablement[] = {"Device Disabled", "Device Enabled"};

// 0x0A, availability state.
constexpr std::string_view kAvailability[] = {
    "Transition to Running",  // 0x00
    "Transition to In Test",
    "Transition to Power Off",
    "Transition to On Line",
    "Transition to Off Line",
    "Transition to Off Duty",
    "Transition to Degraded",
    "Transition to Power Save",
    "Install Error",  // 0x08
};

// 0x0B, redundancy.
constexpr std::string_view kRedundancy[] = {
    "Fully Redundant",  // 0x00
    "Redundancy Lost",
    "Redundancy Degraded",
    "Non-redundant: Sufficient Resources from Redundant",
    "Non-redundant: Sufficient Resources from Insufficient Resources",
    "Non-redundant: Insufficient Resources",
    "Redundancy Degraded from Fully Redundant",
    "Redundancy Degraded from Non-redundant",  // 0x07
};

// 0x0C, ACPI device power state.
constexpr std::string_view kDevicePowerState[] = {
    "D0 Power State",  // 0x00
    "D1 Power State", "D2 Power State",
    "D3 Power State",  // 0x03
};

// The offset tables by event/reading type, from 0x01.
constexpr std::array<std::span<const std::string_view>, 0x0C> kTypes = {
    kThreshold, kUsageState, kState,      kPredictiveFailure, kLimit,      kPerformance,
    kSeverity,  kPresence,   kEnablement, kAvailability,      kRedundancy, kDevicePowerState,
};

}  // namespace

std::string_view IpmiGenericEventText(std::uint8_t event_type, std::uint8_t offset) noexcept {
  if (event_type == 0 || event_type > kTypes.size()) return {};
  const std::span<const std::string_view> texts = kTypes[event_type - 1u];
  return offset < texts.size() ? texts[offset] : std::string_view{};
}

}  // namespace zx::mgmtlog
