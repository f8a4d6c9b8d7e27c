// Class 5, processors: board and tray forms, tray words, and the
// machine-check registers as hex words and 64-bit values.
#include <gtest/gtest.h>

#include "tests/decoder/decoder_cases.h"
#include "tests/decoder/hardware_sweep.h"

namespace zx::mgmtlog {
namespace {

using testing::EventBytes;
using testing::EventCase;
using testing::ExpectCases;

// Machine-check registers from byte 2: APIC ID 0x12, bank 5, status
// 0x01234567'89ABCDEF, address 0xFFFFFFFF'00000000, misc 0x00000000'DEADBEEF.
EventBytes MachineCheck(BYTE first, BYTE second, BYTE socket) {
  EventBytes bytes{first, second, 0x12, 0x00, 0x00, 0x00,              // APIC ID
                   0x05,  0x00,   0x00, 0x00,                          // bank
                   0xEF,  0xCD,   0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,  // status
                   0x00,  0x00,   0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // address
                   0xEF,  0xBE,   0xAD, 0xDE, 0x00, 0x00, 0x00, 0x00,  // misc
                   socket};
  return bytes;
}

TEST(ProcessorEventTest, Templates) {
  const EventCase cases[] = {
      {5, 1, {0, 1}, "Processor Correctable error threshold exceeded (Board 1, Processor 0)"},
      {5,
       1,
       {255, 255},
       "Processor Correctable error threshold exceeded (Board Unknown, Processor Unknown)"},
      {5, 2, {3, 2}, "Processor Uncorrectable internal error (Board 2, Processor 3)"},
      {5,
       4,
       {2, 1, 0xAA, 7},
       "Processor Correctable error threshold exceeded (Proc 7 (Upper Tray, Processor 2))"},
      {5,
       4,
       {0, 2, 0, 255},
       "Processor Correctable error threshold exceeded (Proc Unknown (Lower Tray, Processor 0))"},
      {5,
       5,
       {255, 0, 0, 1},
       "Processor Uncorrectable internal error (Proc 1 (Unknown Tray, Processor Unknown))"},
      {5,
       5,
       {1, 3, 0, 1},
       "Processor Uncorrectable internal error (Proc 1 (Unknown Tray, Processor 1))"},
      {5, 3, MachineCheck(1, 255, 0),
       "Uncorrectable Machine Check Exception (Board 1, Processor 255, APIC ID 0x00000012, Bank "
       "0x00000005, Status 0x01234567'89ABCDEF, Address 0xFFFFFFFF'00000000, Misc "
       "0x00000000'DEADBEEF)"},
      // Code 6: tray byte 0, processor in the tray byte 1, socket byte 34.
      {5, 6, MachineCheck(2, 3, 255),
       "Uncorrectable Machine Check Exception (Proc 255 (Lower Tray, Processor 3), APIC ID "
       "0x00000012, Bank 0x00000005, Status 0x01234567'89ABCDEF, Address 0xFFFFFFFF'00000000, "
       "Misc 0x00000000'DEADBEEF)"},
      {5,
       6,
       {},
       "Uncorrectable Machine Check Exception (Proc 0 (Unknown Tray, Processor 0), APIC ID "
       "0x00000000, Bank 0x00000000, Status 0x00000000'00000000, Address 0x00000000'00000000, "
       "Misc 0x00000000'00000000)"},
      {5, 0, {}, "Unknown Event (Class 5, Code 0)", 0},
      {5, 7, {}, "Unknown Event (Class 5, Code 7)", 0},
  };
  ExpectCases(cases);
}

TEST(ProcessorEventTest, EveryCodeStaysInBounds) { testing::ExpectEveryCodeStaysInBounds(5); }

}  // namespace
}  // namespace zx::mgmtlog
