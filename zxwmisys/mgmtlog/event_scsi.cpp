// Event class 18: SCSI controllers and devices, and the redundancy of
// controller pairs.
#include "zxwmisys/mgmtlog/event_families.h"
#include "zxwmisys/mgmtlog/event_hardware.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {
namespace {

// clang-format off
constexpr ControllerEvent kScsiEvents[] = {
    {1, ControllerLayout::kController, "SCSI Controller Failure (Chassis %s, Slot %s)", "SCSI Controller Failure (Slot %s)"},
    {2, ControllerLayout::kDevice, "SCSI Device Failure (%sSlot %s, Bus %s, Bay %s)", "SCSI Device Failure (%sSlot %s, Bus %s, Bay %s)"},
    {3, ControllerLayout::kRedundancy, "SCSI Controllers No Longer Redundant (Chassis %s)", "SCSI Controllers No Longer Redundant"},
};
// clang-format on

constexpr bool ScsiTemplatesValid() noexcept {
  for (const ControllerEvent& e : kScsiEvents) {
    // ControllerTemplatesValid judges one row at a time, and the first row it rejects makes the
    // whole table invalid.
    if (!ControllerTemplatesValid(e)) return false;
  }
  return true;
}
// The table is checked while compiling, so a row that fails the check stops the build instead of
// printing a wrong description at run time.
static_assert(ScsiTemplatesValid());

}  // namespace

void DescribeScsiEvent(WORD code, const BYTE* raw, char* buffer) {
  // A code without an entry leaves the buffer untouched, because the writer is made only after a
  // match and a TextWriter puts a terminator into its buffer as soon as it is built.
  if (const ControllerEvent* event = FindEntry(kScsiEvents, code)) {
    TextWriter out = DescriptionWriter(buffer);
    FillControllerEvent(out, *event, EventData(raw));
  }
}

}  // namespace zx::mgmtlog
