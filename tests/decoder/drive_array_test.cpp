// Class 19, drive arrays and SAS storage enclosures: the controller texts,
// the storage-enclosure texts with side, port and controller location, and
// the SAS error paths.
#include <gtest/gtest.h>

#include <string>

#include "tests/decoder/decoder_cases.h"
#include "tests/decoder/hardware_sweep.h"

namespace zx::mgmtlog {
namespace {

using testing::Describe;
using testing::EventBytes;
using testing::EventCase;
using testing::ExpectCases;

TEST(DriveArrayEventTest, ControllerTemplates) {
  const EventCase cases[] = {
      {19, 1, EventBytes{0, 2, 0, 5}.Str(""), "Drive Array Controller Failure (Chassis 2, Slot 5)"},
      {19, 1, EventBytes{0, 2, 0, 5}.Str("Rack 4"),
       "Drive Array Controller Failure (Chassis Rack 4, Slot 5)"},
      {19, 1, EventBytes{0, 0, 0, 5}.Str(""), "Drive Array Controller Failure (Slot 5)"},
      {19, 2, EventBytes{0, 3, 1, 7}.Str(""), "Drive Array Device Failure (Slot 3, Bus 1, Bay 7)"},
      {19, 2, EventBytes{0, 255, 1, 7}.Str("C1"),
       "Drive Array Device Failure (Chassis C1, Slot Unknown, Bus 1, Bay 7)"},
      {19, 3, EventBytes{0, 1, 2, 3}.Str(""),
       "Drive Array Accelerator Battery Failure (Chassis 1, Bus 2, Slot 3)"},
      {19, 3, EventBytes{0, 1, 2, 3}.Str("Annex"),
       "Drive Array Accelerator Battery Failure (Chassis Annex, Bus 2, Slot 3)"},
      {19, 3, EventBytes{0, 0, 255, 3}.Str(""),
       "Drive Array Accelerator Battery Failure (Bus Unknown, Slot 3)"},
      {19, 4, EventBytes{0, 6, 0}.Str(""),
       "Drive Array Controllers No Longer Redundant (Chassis 6)"},
      {19, 4, EventBytes{0, 6, 0}.Str("Annex"),
       "Drive Array Controllers No Longer Redundant (Chassis Annex)"},
      {19, 4, EventBytes{0, 0, 0}.Str(""), "Drive Array Controllers No Longer Redundant"},
      {19, 5, {}, "Unknown Event (Class 19, Code 5)", 0},
      {19, 6, {}, "Unknown Event (Class 19, Code 6)", 0},
      {19, 0, {}, "Unknown Event (Class 19, Code 0)", 0},
      {19, 12, {}, "Unknown Event (Class 19, Code 12)", 0},
  };
  ExpectCases(cases);
}

TEST(DriveArrayEventTest, StorageEnclosureTemplates) {
  const EventCase cases[] = {
      // 7: bay 3, box 6, port 4 and 5, strings from 7.
      {19, 7, EventBytes{2, 4, 0, 9, '1', 'E', 2}.Str("").Str(""),
       "External Storage Enclosure Device Failure (Bay 9, Box 2, Port 1E, Slot 4)"},
      {19, 7, EventBytes{3, 4, 0, 255, '2', 'I', 1}.Str("CH").Str("Slot X"),
       "Internal Storage Enclosure Device Failure (Bay 255, Box 1, Port 2I, Chassis CH, Slot X)"},
      {19, 7, EventBytes{1, 255, 0, 9, '1', 'E', 2}.Str("").Str(""),
       " Storage Enclosure Device Failure (Bay 9, Box 2, Port 1E, Slot Unknown)"},
      // A NUL in the port ends the port text.
      {19, 7, EventBytes{2, 4, 0, 9, '1', 0, 2}.Str("CH").Str(""),
       "External Storage Enclosure Device Failure (Bay 9, Box 2, Port 1, Chassis CH, Slot 4)"},
      {19, 7, EventBytes{2, 4, 0, 9, 0, 'E', 2}.Str("").Str("Embedded"),
       "External Storage Enclosure Device Failure (Bay 9, Box 2, Port , Embedded)"},
      // 8: PHY 7, expander 6, box 5, port 3 and 4, strings from 8.
      {19, 8, EventBytes{2, 1, 0, '1', 'E', 3, 2, 12}.Str("").Str(""),
       "External Storage Enclosure PHY Link Error (PHY 12, Expander 2, Box 3, Port 1E, Slot 1)"},
      {19, 8, EventBytes{3, 1, 0, '1', 'I', 255, 255, 255}.Str("").Str("Bay A"),
       "Internal Storage Enclosure PHY Link Error (PHY 255, Expander 255, Box 255, Port 1I, Bay "
       "A)"},
      // 9: the controller location over the strings from 3.
      {19, 9, EventBytes{0, 6, 0}.Str("").Str(""),
       "Drive Array Controllers No Longer Redundant (Slot 6)"},
      {19, 9, EventBytes{0, 6, 0}.Str("North").Str("Slot 2 upper"),
       "Drive Array Controllers No Longer Redundant (Chassis North, Slot 2 upper)"},
      // 10: path 6, box 5, port 3 and 4, strings from 7.
      {19, 10, EventBytes{2, 1, 0, '1', 'E', 3, 1}.Str("").Str(""),
       "External Storage Enclosure PHY Link Error (Storage controller to external storage box, "
       "Box 3, Port 1E, Slot 1)"},
      // 11: box 5, port 3 and 4, strings from 6.
      {19, 11, EventBytes{3, 2, 0, '1', 'I', 4}.Str("").Str(""),
       "Internal SAS Array Storage Enclosure Processor Failure (Box 4, Port 1I, Slot 2)"},
      {19, 11, EventBytes{2, 2, 0, '1', 'E', 4}.Str("J").Str(""),
       "External SAS Array Storage Enclosure Processor Failure (Box 4, Port 1E, Chassis J, Slot "
       "2)"},
  };
  ExpectCases(cases);
}

TEST(DriveArrayEventTest, SasErrorPathsFallBackToTheFirstEntry) {
  const struct {
    int index;
    const char* path;
  } paths[] = {
      {0, "Error path unknown"},
      {1, "Storage controller to external storage box"},
      {2, "Storage controller to internal device"},
      {3, "Storage controller to onboard expander"},
      {4, "Onboard expander to external storage box"},
      {5, "Onboard expander to internal device"},
      {6, "Storage box to storage box"},
      {7, "Storage box to bay in storage box"},
      {8, "Storage controller to switch expander"},
      {9, "Switch expander to storage box"},
      {10, "Error path unknown"},
      {12, "Error path unknown"},
      {255, "Error path unknown"},
  };
  for (const auto& p : paths) {
    EXPECT_EQ(Describe(19, 10, EventBytes{2, 1, 0, '1', 'E', 3, p.index}.Str("").Str("")),
              std::string("External Storage Enclosure PHY Link Error (") + p.path +
                  ", Box 3, Port 1E, Slot 1)")
        << p.index;
  }
}

TEST(DriveArrayEventTest, StringsRunningToTheEndOfTheData) {
  // The chassis name fills the data: no slot name, so the slot byte is used.
  EXPECT_EQ(Describe(19, 7, EventBytes{2, 4, 0, 9, '1', 'E', 2}.FillTo('c')),
            ("External Storage Enclosure Device Failure (Bay 9, Box 2, Port 1E, Chassis " +
             std::string(221, 'c') + ", Slot 4)")
                .substr(0, 255));
  // The slot name fills the rest of the data.
  EXPECT_EQ(Describe(19, 9, EventBytes{0, 6, 0}.Str("").FillTo('s')),
            ("Drive Array Controllers No Longer Redundant (" + std::string(224, 's') + ")")
                .substr(0, 255));
}

TEST(DriveArrayEventTest, EveryCodeStaysInBounds) { testing::ExpectEveryCodeStaysInBounds(19); }

}  // namespace
}  // namespace zx::mgmtlog
