// Pieces shared by the hardware event families (memory, processors, buses,
// adapters, storage controllers, system errors): the code look-up of their
// tables, the hex word, and the controller texts that the SCSI and the drive
// array families have in common.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "compat/com/types.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {

// The first entry of `table` whose `code` member is `code`, or null: the
// family says "not mine" and the dispatcher's generic text results.
template <typename Table>
constexpr auto FindEntry(const Table& table, unsigned code) noexcept
    -> decltype(&*std::begin(table)) {
  for (const auto& entry : table) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

// A hex word: the 32-bit little-endian value at `offset`, "0x%08X", written
// into `digits` (no fill of its own); returns its text.
struct HexWordDigits {
  char text[10];
};
std::string_view HexWordText(EventData data, std::size_t offset, HexWordDigits& digits) noexcept;

// Texts that print nothing but hex words: the words at 0 and 4 in order, as
// many as the template takes.
struct HexWordEvent {
  WORD code;
  Template text;
};
void FillHexWords(TextWriter& out, const Template& tmpl, EventData data) noexcept;

// Writes the entry of `code` (if any) into `buffer`.
template <typename Table>
void DescribeHexWordEvent(const Table& table, WORD code, const BYTE* data, char* buffer) noexcept {
  if (const HexWordEvent* event = FindEntry(table, code)) {
    TextWriter out = DescriptionWriter(buffer);
    FillHexWords(out, event->text, EventData(data));
  }
}

// ---------------------------------------------------------------------------
// Storage controllers (SCSI class 18 and drive array class 19, codes 1 to 4).
// Byte 1 is the chassis number (0 = this server) or the controller slot,
// byte 2 the bus, byte 3 the slot or bay; the chassis name follows at byte 4,
// or at byte 3 in the redundancy texts.

enum class ControllerLayout : std::uint8_t {
  kController,  // label (name at 4, else byte 1), slot byte 3 | slot byte 3
  kDevice,      // chassis prefix (name at 4), slot byte 1, bus byte 2, bay byte 3, any byte 1
  kRedundancy,  // label (name at 3, else byte 1) | nothing
  kBattery,     // label (name at 4, else byte 1), bus byte 2, slot byte 3 | bus, slot
};

struct ControllerEvent {
  WORD code;
  ControllerLayout layout;
  Template chassis_form;  // byte 1 not 0
  Template slot_form;     // byte 1 = 0
};

// The number of arguments each layout gives its chassis form and slot form.
constexpr bool ControllerTemplatesValid(const ControllerEvent& event) noexcept {
  int chassis = 0;
  int slot = 0;
  switch (event.layout) {
    case ControllerLayout::kController:
      chassis = 2;
      slot = 1;
      break;
    case ControllerLayout::kDevice:
      chassis = slot = 4;
      break;
    case ControllerLayout::kRedundancy:
      chassis = 1;
      slot = 0;
      break;
    case ControllerLayout::kBattery:
      chassis = 3;
      slot = 2;
      break;
  }
  return event.chassis_form.Conversions() == chassis && event.slot_form.Conversions() == slot;
}

// Writes the controller text of `event` for the record in `data`.
void FillControllerEvent(TextWriter& out, const ControllerEvent& event, EventData data) noexcept;

}  // namespace zx::mgmtlog
