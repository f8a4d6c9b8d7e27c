// Event class 5: processors. Correctable-error thresholds and internal errors
// of a processor on a board or in a tray, and the uncorrectable machine-check
// exception with its bank registers (code 3 by board, code 6 by tray).
#include <cstddef>
#include <string_view>

#include "zxwmisys/mgmtlog/event_families.h"
#include "zxwmisys/mgmtlog/event_hardware.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {
namespace {

// The tray of a multi-tray system; any other value is not known.
constexpr CodeName kTrayNames[] = {
    {1, "Upper"},
    {2, "Lower"},
};

std::string_view TrayText(BYTE tray) noexcept { return NameOf(kTrayNames, tray); }

enum class ProcessorLayout : std::uint8_t {
  kOnBoard,  // board byte 1, processor byte 0
  kInTray,   // processor socket byte 3, tray byte 1, processor in the tray byte 0
};

struct ProcessorEvent {
  WORD code;
  ProcessorLayout layout;
  Template text;
};

// clang-format off
constexpr ProcessorEvent kProcessorEvents[] = {
    {1, ProcessorLayout::kOnBoard, "Processor Correctable error threshold exceeded (Board %s, Processor %s)"},
    {2, ProcessorLayout::kOnBoard, "Processor Uncorrectable internal error (Board %s, Processor %s)"},
    {4, ProcessorLayout::kInTray, "Processor Correctable error threshold exceeded (Proc %s (%s Tray, Processor %s))"},
    {5, ProcessorLayout::kInTray, "Processor Uncorrectable internal error (Proc %s (%s Tray, Processor %s))"},
};

// The machine-check registers follow the processor's place: APIC ID at 2 and
// bank at 6 (32 bits each), then status at 10, address at 18 and misc at 26
// (64 bits each, printed high half first).
constexpr Template kMachineCheckOnBoard =
    "Uncorrectable Machine Check Exception (Board %u, Processor %u, APIC ID 0x%08X, Bank 0x%08X, Status 0x%08X'%08X, Address 0x%08X'%08X, Misc 0x%08X'%08X)";
constexpr Template kMachineCheckInTray =
    "Uncorrectable Machine Check Exception (Proc %u (%s Tray, Processor %u), APIC ID 0x%08X, Bank 0x%08X, Status 0x%08X'%08X, Address 0x%08X'%08X, Misc 0x%08X'%08X)";
// clang-format on

constexpr bool ProcessorTemplatesValid() noexcept {
  for (const ProcessorEvent& e : kProcessorEvents) {
    if (e.text.Conversions() != (e.layout == ProcessorLayout::kOnBoard ? 2 : 3)) return false;
  }
  return kMachineCheckOnBoard.Conversions() == 10 && kMachineCheckInTray.Conversions() == 11;
}
static_assert(ProcessorTemplatesValid());

inline constexpr std::size_t kMachineCheckSocketOffset = 34;

// The 64-bit register at `offset`, high half first.
struct Register64 {
  DWORD high;
  DWORD low;
};
constexpr Register64 ReadRegister64(EventData data, std::size_t offset) noexcept {
  return {data.Dword(offset + 4), data.Dword(offset)};
}

// Writes the text: the processor's place (board and processor, or socket,
// tray and processor in the tray), then the registers.
template <typename... Place>
void FillMachineCheck(TextWriter& out, const Template& tmpl, EventData data,
                      const Place&... place) noexcept {
  const Register64 status = ReadRegister64(data, 10);
  const Register64 address = ReadRegister64(data, 18);
  const Register64 misc = ReadRegister64(data, 26);
  Fill(out, tmpl, place..., data.Dword(2), data.Dword(6), status.high, status.low, address.high,
       address.low, misc.high, misc.low);
}

}  // namespace

void DescribeMachineCheckEvent(const BYTE* raw, char* buffer) {
  const EventData data(raw);
  TextWriter out = DescriptionWriter(buffer);
  FillMachineCheck(out, kMachineCheckInTray, data, data.Byte(kMachineCheckSocketOffset),
                   TrayText(data.Byte(0)), data.Byte(1));
}

void DescribeProcessorEvent(WORD code, const BYTE* raw, char* buffer) {
  const EventData data(raw);
  if (code == 6) {
    DescribeMachineCheckEvent(raw, buffer);
    return;
  }
  TextWriter out = DescriptionWriter(buffer);
  if (code == 3) {
    FillMachineCheck(out, kMachineCheckOnBoard, data, data.Byte(0), data.Byte(1));
    return;
  }
  const ProcessorEvent* event = FindEntry(kProcessorEvents, code);
  if (event == nullptr) return;
  switch (event->layout) {
    case ProcessorLayout::kOnBoard:
      Fill(out, event->text, NumberText(data.Byte(1)), NumberText(data.Byte(0)));
      break;
    case ProcessorLayout::kInTray:
      Fill(out, event->text, NumberText(data.Byte(3)), TrayText(data.Byte(1)),
           NumberText(data.Byte(0)));
      break;
  }
}

}  // namespace zx::mgmtlog
