// Class 18, SCSI: controller and device failures, controller redundancy.
#include <gtest/gtest.h>

#include "tests/decoder/decoder_cases.h"
#include "tests/decoder/hardware_sweep.h"

namespace zx::mgmtlog {
namespace {

using testing::EventBytes;
using testing::EventCase;
using testing::ExpectCases;

TEST(ScsiEventTest, Templates) {
  const EventCase cases[] = {
      {18, 1, EventBytes{0, 2, 0, 5}.Str(""), "SCSI Controller Failure (Chassis 2, Slot 5)"},
      {18, 1, EventBytes{0, 2, 0, 5}.Str("Box"), "SCSI Controller Failure (Chassis Box, Slot 5)"},
      {18, 1, EventBytes{0, 255, 0, 255}.Str(""),
       "SCSI Controller Failure (Chassis Unknown, Slot Unknown)"},
      {18, 1, EventBytes{0, 0, 0, 5}.Str("Box"), "SCSI Controller Failure (Slot 5)"},
      // Byte 1 is the slot here, whatever its value.
      {18, 2, EventBytes{0, 3, 1, 7}.Str(""), "SCSI Device Failure (Slot 3, Bus 1, Bay 7)"},
      {18, 2, EventBytes{0, 3, 1, 7}.Str("C1"),
       "SCSI Device Failure (Chassis C1, Slot 3, Bus 1, Bay 7)"},
      {18, 2, EventBytes{0, 0, 255, 255}.Str(""),
       "SCSI Device Failure (Slot 0, Bus Unknown, Bay Unknown)"},
      // The redundancy text takes its chassis name from byte 3.
      {18, 3, EventBytes{0, 4, 0}.Str(""), "SCSI Controllers No Longer Redundant (Chassis 4)"},
      {18, 3, EventBytes{0, 4, 0}.Str("Tower"),
       "SCSI Controllers No Longer Redundant (Chassis Tower)"},
      {18, 3, EventBytes{0, 0, 0}.Str("Tower"), "SCSI Controllers No Longer Redundant"},
      {18, 0, {}, "Unknown Event (Class 18, Code 0)", 0},
      {18, 4, {}, "Unknown Event (Class 18, Code 4)", 0},
  };
  ExpectCases(cases);
}

TEST(ScsiEventTest, EveryCodeStaysInBounds) { testing::ExpectEveryCodeStaysInBounds(18); }

}  // namespace
}  // namespace zx::mgmtlog
