// Pieces shared by the hardware event families (see event_hardware.h).
#include "zxwmisys/mgmtlog/event_hardware.h"

namespace zx::mgmtlog {

std::string_view HexWordText(EventData data, std::size_t offset, HexWordDigits& digits) noexcept {
  digits.text[0] = '0';
  digits.text[1] = 'x';
  FormatHexDword(data.Dword(offset), digits.text + 2);
  return {digits.text, sizeof digits.text};
}

void FillHexWords(TextWriter& out, const Template& tmpl, EventData data) noexcept {
  HexWordDigits first;
  HexWordDigits second;
  Fill(out, tmpl, HexWordText(data, 0, first), HexWordText(data, 4, second));
}

void FillControllerEvent(TextWriter& out, const ControllerEvent& event, EventData data) noexcept {
  const BYTE chassis = data.Byte(1);
  const bool chassis_form = chassis != 0;
  const Template& tmpl = chassis_form ? event.chassis_form : event.slot_form;
  switch (event.layout) {
    case ControllerLayout::kController:
      if (chassis_form) {
        Fill(out, tmpl, ExternalChassisLabel(data.String(4), chassis), NumberText(data.Byte(3)));
      } else {
        Fill(out, tmpl, NumberText(data.Byte(3)));
      }
      break;
    case ControllerLayout::kDevice:
      Fill(out, tmpl, ChassisPrefix(data.String(4)), NumberText(chassis), NumberText(data.Byte(2)),
           NumberText(data.Byte(3)));
      break;
    case ControllerLayout::kRedundancy:
      Fill(out, tmpl, ExternalChassisLabel(data.String(3), chassis));
      break;
    case ControllerLayout::kBattery:
      if (chassis_form) {
        Fill(out, tmpl, ExternalChassisLabel(data.String(4), chassis), NumberText(data.Byte(2)),
             NumberText(data.Byte(3)));
      } else {
        Fill(out, tmpl, NumberText(data.Byte(2)), NumberText(data.Byte(3)));
      }
      break;
  }
}

}  // namespace zx::mgmtlog
