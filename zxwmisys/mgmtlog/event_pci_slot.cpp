// Event class 9: PCI slots and adapters. Release levers, slot power and
// adapter failures, in a slot of the server (byte 1 = 0) or of an external
// chassis (chassis byte 1); the slot is byte 3.
#include <string_view>

#include "zxwmisys/mgmtlog/event_families.h"
#include "zxwmisys/mgmtlog/event_hardware.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {
namespace {

struct PciSlotEvent {
  WORD code;
  Template slot_form;
  Template chassis_form;
};

// clang-format off
constexpr PciSlotEvent kPciSlotEvents[] = {
    {1, "Slot Release Lever Opened (Slot %s)", "Slot Release Lever Opened (Chassis %s, Slot %s)"},
    {2, "Slot Release Lever Closed (Slot %s)", "Slot Release Lever Closed (Chassis %s, Slot %s)"},
    {3, "Slot Power On (Slot %s)", "Slot Power On (Chassis %s, Slot %s)"},
    {4, "Slot Power Off (Slot %s)", "Slot Power Off (Chassis %s, Slot %s)"},
    {5, "Slot Power Fault (Slot %s)", "Slot Power Fault (Chassis %s, Slot %s)"},
    {6, "Slot Power Up Fault (Slot %s)", "Slot Power Up Fault (Chassis %s, Slot %s)"},
    {7, "Unexpected Slot Power Loss (Slot %s)", "Unexpected Slot Power Loss (Chassis %s, Slot %s)"},
    {8, "Adapter Initialization Failure (Slot %s)", "Adapter Initialization Failure (Chassis %s, Slot %s)"},
    {9, "Adapter Failure (Slot %s)", "Adapter Failure (Chassis %s, Slot %s)"},
};
// clang-format on

constexpr bool PciSlotTemplatesValid() noexcept {
  for (const PciSlotEvent& e : kPciSlotEvents) {
    if (e.slot_form.Conversions() != 1 || e.chassis_form.Conversions() != 2) return false;
  }
  return true;
}
static_assert(PciSlotTemplatesValid());

}  // namespace

void DescribePciSlotEvent(WORD code, const BYTE* raw, char* buffer) {
  const PciSlotEvent* event = FindEntry(kPciSlotEvents, code);
  if (event == nullptr) return;
  const EventData data(raw);
  TextWriter out = DescriptionWriter(buffer);
  const BYTE chassis = data.Byte(1);
  const std::string_view slot = NumberText(data.Byte(3));
  if (chassis != 0) {
    Fill(out, event->chassis_form, NumberText(chassis), slot);
  } else {
    Fill(out, event->slot_form, slot);
  }
}

}  // namespace zx::mgmtlog
