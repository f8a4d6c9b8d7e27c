// Event class 8: PCI bus. Bus errors of a device in a slot of the server or
// of an external chassis, and uncorrectable PCI Express errors with their
// error status.
#include <string_view>

#include "zxwmisys/mgmtlog/event_families.h"
#include "zxwmisys/mgmtlog/event_hardware.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {
namespace {

// Code 1: chassis byte 1 (0 = this server), slot 3, bus 4, device 5,
// function 6, all by the number rule.
constexpr Template kBusErrorInChassis =
    "PCI Bus Error (Chassis %s, Slot %s, Bus %s, Device %s, Function %s)";
constexpr Template kBusError = "PCI Bus Error (Slot %s, Bus %s, Device %s, Function %s)";

// Code 2: slot byte 0 (0 = a device on the system board), bus 1, device 2
// and function 3 as plain numbers, error status the hex word at 4.
constexpr Template kExpressError =
    "Uncorrectable PCI Express Error (%s, Bus %d, Device %d, Function %d, Error status %s)";
constexpr Template kExpressSlot = "Slot %s";
constexpr std::string_view kEmbeddedDevice = "Embedded device";

void FillBusError(TextWriter& out, EventData data) noexcept {
  const std::string_view slot = NumberText(data.Byte(3));
  const std::string_view bus = NumberText(data.Byte(4));
  const std::string_view device = NumberText(data.Byte(5));
  const std::string_view function = NumberText(data.Byte(6));
  if (data.Byte(1) != 0) {
    Fill(out, kBusErrorInChassis, NumberText(data.Byte(1)), slot, bus, device, function);
  } else {
    Fill(out, kBusError, slot, bus, device, function);
  }
}

void FillExpressError(TextWriter& out, EventData data) noexcept {
  Scratch place;
  if (data.Byte(0) != 0) {
    Fill(place, kExpressSlot, NumberText(data.Byte(0)));
  } else {
    place.Append(kEmbeddedDevice);
  }
  HexWordDigits status;
  Fill(out, kExpressError, place, data.Byte(1), data.Byte(2), data.Byte(3),
       HexWordText(data, 4, status));
}

}  // namespace

void DescribePciBusEvent(WORD code, const BYTE* raw, char* buffer) {
  const EventData data(raw);
  switch (code) {
    case 1: {
      TextWriter out = DescriptionWriter(buffer);
      FillBusError(out, data);
      break;
    }
    case 2: {
      TextWriter out = DescriptionWriter(buffer);
      FillExpressError(out, data);
      break;
    }
    default:
      break;
  }
}

}  // namespace zx::mgmtlog
