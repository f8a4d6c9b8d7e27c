// Event class 7: EISA expansion bus. Bus-master and slave timeouts, board
// errors and arbitration errors; the slot is byte 0.
#include <string_view>

#include "zxwmisys/mgmtlog/event_families.h"
#include "zxwmisys/mgmtlog/event_hardware.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {
namespace {

struct EisaEvent {
  WORD code;
  Template text;
};

constexpr EisaEvent kEisaEvents[] = {
    {1, "EISA Expansion Bus Master Timeout (Slot %s)"},
    {2, "EISA Expansion Bus Slave Timeout"},
    {3, "EISA Expansion Board Error (Slot %s)"},
    {4, "EISA Expansion Bus Arbitration Error"},
};

}  // namespace

void DescribeEisaEvent(WORD code, const BYTE* raw, char* buffer) {
  if (const EisaEvent* event = FindEntry(kEisaEvents, code)) {
    TextWriter out = DescriptionWriter(buffer);
    Fill(out, event->text, NumberText(EventData(raw).Byte(0)));
  }
}

}  // namespace zx::mgmtlog
