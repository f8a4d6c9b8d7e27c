// Event class 17: network adapters. Adapter faults, links down, transmit
// timeouts and the redundancy of adapter teams, for a port of an adapter in
// the server or in an external chassis.
#include <string_view>

#include "zxwmisys/mgmtlog/event_families.h"
#include "zxwmisys/mgmtlog/event_hardware.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {
namespace {

// Bytes: 1 chassis number (0 = this server), 2 port, 3 slot, chassis name
// from byte 4, and for the codes that carry one a remark after it.
inline constexpr std::size_t kChassisNameOffset = 4;

struct NetworkAdapterEvent {
  WORD code;
  bool remark;
  Template slot_form;
  Template chassis_form;
};

// clang-format off
constexpr NetworkAdapterEvent kNetworkAdapterEvents[] = {
    {1, false, "Network Adapter Fault (Slot %s, Port %s)", "Network Adapter Fault (Chassis %s, Slot %s, Port %s)"},
    {2, false, "Network Adapter Link Down (Slot %s, Port %s)", "Network Adapter Link Down (Chassis %s, Slot %s, Port %s)"},
    {3, false, "Network Adapter Transmit Timeout (Slot %s, Port %s)", "Network Adapter Transmit Timeout (Chassis %s, Slot %s, Port %s)"},
    {4, false, "Network Adapters No Longer Redundant (Slot %s, Port %s)", "Network Adapters No Longer Redundant (Chassis %s, Slot %s, Port %s)"},
    {5, false, "Network Adapters Redundancy Reduced (Slot %s, Port %s)", "Network Adapters Redundancy Reduced (Chassis %s, Slot %s, Port %s)"},
    {6, true, "Network Adapter Link Down (Slot %s, Port %s)", "Network Adapter Link Down (Chassis %s, Slot %s, Port %s)"},
    {7, true, "Network Adapters Redundancy Reduced (Slot %s, Port %s)", "Network Adapters Redundancy Reduced (Chassis %s, Slot %s, Port %s)"},
};
// clang-format on

constexpr bool NetworkAdapterTemplatesValid() noexcept {
  for (const NetworkAdapterEvent& e : kNetworkAdapterEvents) {
    if (e.slot_form.Conversions() != 2 || e.chassis_form.Conversions() != 3) return false;
  }
  return true;
}
static_assert(NetworkAdapterTemplatesValid());

}  // namespace

void DescribeNetworkAdapterEvent(WORD code, const BYTE* raw, char* buffer) {
  const NetworkAdapterEvent* event = FindEntry(kNetworkAdapterEvents, code);
  if (event == nullptr) return;
  const EventData data(raw);
  TextWriter out = DescriptionWriter(buffer);
  const BYTE chassis = data.Byte(1);
  const std::string_view port = NumberText(data.Byte(2));
  const std::string_view slot = NumberText(data.Byte(3));
  if (chassis != 0) {
    Fill(out, event->chassis_form, ExternalChassisLabel(data.String(kChassisNameOffset), chassis),
         slot, port);
  } else {
    Fill(out, event->slot_form, slot, port);
  }
  if (event->remark) AppendRemark(out, data.StringAfter(kChassisNameOffset));
}

}  // namespace zx::mgmtlog
