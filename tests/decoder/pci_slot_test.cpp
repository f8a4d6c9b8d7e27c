// Class 9, PCI slots and adapters: slot and chassis forms.
#include <gtest/gtest.h>

#include "tests/decoder/decoder_cases.h"
#include "tests/decoder/hardware_sweep.h"

namespace zx::mgmtlog {
namespace {

using testing::EventBytes;
using testing::EventCase;
using testing::ExpectCases;

// Pins the wording of class 9 codes 1 to 9 and the location that follows it, using one table for
// both location forms and the shared sweep for the class as a whole.
TEST(PciSlotEventTest, SlotAndChassisForms) {
  // Byte 1 picks the form: 0 leaves the chassis out, while another value puts it before the slot
  // from byte 3. Zero is special only for the chassis, so four zero bytes still print Slot 0.
  // Codes 0 and 10 sit just outside the known range.
  const EventCase cases[] = {
      {9, 1, {0, 0, 0, 3}, "Slot Release Lever Opened (Slot 3)"},
      {9, 1, {0, 2, 0, 3}, "Slot Release Lever Opened (Chassis 2, Slot 3)"},
      {9, 2, {0, 0, 0, 255}, "Slot Release Lever Closed (Slot Unknown)"},
      {9, 2, {0, 255, 0, 1}, "Slot Release Lever Closed (Chassis Unknown, Slot 1)"},
      {9, 3, {0, 0, 0, 1}, "Slot Power On (Slot 1)"},
      {9, 4, {0, 1, 0, 1}, "Slot Power Off (Chassis 1, Slot 1)"},
      {9, 5, {0, 0, 0, 1}, "Slot Power Fault (Slot 1)"},
      {9, 6, {0, 1, 0, 1}, "Slot Power Up Fault (Chassis 1, Slot 1)"},
      {9, 7, {0, 0, 0, 1}, "Unexpected Slot Power Loss (Slot 1)"},
      {9, 8, {0, 1, 0, 1}, "Adapter Initialization Failure (Chassis 1, Slot 1)"},
      {9, 9, {0, 0, 0, 0}, "Adapter Failure (Slot 0)"},
      {9, 9, {0, 7, 0, 2}, "Adapter Failure (Chassis 7, Slot 2)"},
      {9, 0, {}, "Unknown Event (Class 9, Code 0)", 0},
      {9, 10, {}, "Unknown Event (Class 9, Code 10)", 0},
  };
  ExpectCases(cases);
}

TEST(PciSlotEventTest, EveryCodeStaysInBounds) { testing::ExpectEveryCodeStaysInBounds(9); }

}  // namespace
}  // namespace zx::mgmtlog
