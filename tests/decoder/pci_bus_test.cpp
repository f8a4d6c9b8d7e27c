// Class 8, PCI bus: bus errors in the server or an external chassis, PCI
// Express errors.
#include <gtest/gtest.h>

#include "tests/decoder/decoder_cases.h"
#include "tests/decoder/hardware_sweep.h"

namespace zx::mgmtlog {
namespace {

using testing::EventBytes;
using testing::EventCase;
using testing::ExpectCases;

// Feeds raw class 8 bytes to the decoder and compares whole descriptions in one table, including
// absent and unknown locations, then runs the shared sweep over the class.
TEST(PciBusEventTest, Templates) {
  // Code 1 omits the chassis when byte 1 is 0 and prints bus 255 as Unknown, but code 2 prints bus
  // 255 as a number and slot 0 as an embedded device. The status is little-endian: 00 01 00 00
  // gives 0x00000100, and a row that stops after byte 3 reads as status zero.
  const EventCase cases[] = {
      {8,
       1,
       {0, 2, 0, 3, 4, 5, 6},
       "PCI Bus Error (Chassis 2, Slot 3, Bus 4, Device 5, Function 6)"},
      {8,
       1,
       {0, 255, 0, 255, 0, 0, 0},
       "PCI Bus Error (Chassis Unknown, Slot Unknown, Bus 0, Device 0, Function 0)"},
      {8, 1, {9, 0, 9, 3, 255, 5, 6}, "PCI Bus Error (Slot 3, Bus Unknown, Device 5, Function 6)"},
      {8,
       2,
       {0, 1, 2, 3, 0x00, 0x01, 0x00, 0x00},
       "Uncorrectable PCI Express Error (Embedded device, Bus 1, Device 2, Function 3, Error "
       "status 0x00000100)"},
      {8,
       2,
       {255, 255, 0, 7},
       "Uncorrectable PCI Express Error (Slot Unknown, Bus 255, Device 0, Function 7, Error "
       "status 0x00000000)"},
      {8,
       2,
       {5, 0x80, 31, 7, 0xFF, 0xFF, 0xFF, 0xFF},
       "Uncorrectable PCI Express Error (Slot 5, Bus 128, Device 31, Function 7, Error status "
       "0xFFFFFFFF)"},
      {8, 3, {}, "Unknown Event (Class 8, Code 3)", 0},
  };
  ExpectCases(cases);
}

TEST(PciBusEventTest, EveryCodeStaysInBounds) { testing::ExpectEveryCodeStaysInBounds(8); }

}  // namespace
}  // namespace zx::mgmtlog
