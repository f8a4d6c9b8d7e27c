// Class 11: power supplies, power modules, AC power, clock battery.
#include <gtest/gtest.h>

#include <string>

#include "tests/decoder/decoder_cases.h"

namespace zx::mgmtlog::testing {
namespace {

using B = EventBytes;

// Checks class 11 descriptions, whose shape depends on byte 0 as well as on the code. That byte
// mostly selects the kind of unit, and with it whether byte 1 means a chassis or a slot and
// whether a string names a chassis or gives an enclosure serial number. The tables are grouped by
// message family because the strings start at different offsets from code to code. A final case
// covers a string that leaves no room for the one after it.
TEST(PowerEventTest, PowerSupplyStatus) {
  // Byte 3 is the supply and byte 4 the status, where 0 is a general failure, 255 is no error and
  // 3 has no text of its own. Kind 1 reads as System when the chassis byte is 0 and as External
  // Chassis otherwise. For kinds 4 and 5 an empty string falls back to the address in bytes 1 and
  // 2, high byte first, so 0x01 0x2A prints 012A. Code 19 adds a second string as a remark, which
  // is found even when the first is empty.
  const EventCase cases[] = {
      {11, 1, B({1, 0, 0, 2, 9}), "System Power Supply: Voltage Channel Failure (Power Supply 2)"},
      {11, 1, B({1, 3, 0, 1, 255}).Str(""),
       "External Chassis Power Supply: No Error (Chassis 3, Power Supply 1)"},
      {11, 1, B({2, 4, 0, 255, 3}).Str("Cab"),
       "External Storage System Power Supply: Unknown Failure (Chassis Cab, Slot 4, Power "
       "Supply Unknown)"},
      {11, 1, B({3, 4, 0, 1, 0}),
       "Internal Storage System Power Supply: General Failure (Slot 4, Power Supply 1)"},
      {11, 1, B({4, 0x01, 0x2A, 1, 2}).Str(""),
       "Server Blade Enclosure Power Supply: Fan Failure (Power Supply 1, Enclosure Address "
       "012A)"},
      {11, 1, B({5, 0, 0, 6, 14}).Str("PE1"),
       "Power Enclosure Power Supply: Calibration Table Invalid (Power Supply 6, Enclosure "
       "Serial Number PE1)"},
      {11, 19, B({1, 0, 0, 2, 8}).Str("").Str("hot swap"),
       "System Power Supply: RAM Test Failed (Power Supply 2), hot swap"},
      {11, 19, B({5, 0, 0, 6, 13}).Str("PE1").Str("bank 2"),
       "Power Enclosure Power Supply: NVRAM Invalid (Power Supply 6, Enclosure Serial Number "
       "PE1), bank 2"},
      {11, 1, B({0, 0, 0, 2, 9}), "Unknown Event (Class 11, Code 1)", 0},
  };
  ExpectCases(cases);
}

TEST(PowerEventTest, ClockBatteryAndModuleFailure) {
  // Codes 2 and 18 take the chassis from byte 1 and leave it out when it is 0. Only code 18
  // appends the string at byte 3, and an empty one adds no comma. For code 3 a chassis of 0 means
  // the system board, so the slot byte 9 in the first such row is not printed. Byte 5 selects CPU,
  // PCI or I/O for 1 to 3, and the values 0 and 4 beside them give the plain module text. Here
  // byte 0 is accepted for 1 to 3, while 4 and 5 are unknown.
  const EventCase cases[] = {
      {11, 2, B({0, 0}), "Real-Time Clock Battery Failing"},
      {11, 2, B({7, 255}), "Real-Time Clock Battery Failing (Chassis Unknown)"},
      {11, 2, B({1, 3, 0}).Str("not read"), "Real-Time Clock Battery Failing (Chassis 3)"},
      {11, 18, B({1, 0, 0}).Str("replace"), "Real-Time Clock Battery Failing, replace"},
      {11, 18, B({1, 3, 0}).Str("replace"), "Real-Time Clock Battery Failing (Chassis 3), replace"},
      {11, 18, B({1, 3, 0}).Str(""), "Real-Time Clock Battery Failing (Chassis 3)"},
      {11, 3, B({1, 0, 0, 9, 2, 1}), "A CPU Power Module has Failed (System Board, Socket 2)"},
      {11, 3, B({1, 2, 0, 4, 255, 2}),
       "A PCI Power Module has Failed (Chassis 2, Slot 4, Socket Unknown)"},
      {11, 3, B({2, 255, 0, 4, 1, 3}),
       "An I/O Power Module has Failed (Chassis Unknown, Slot 4, Socket 1)"},
      {11, 3, B({3, 1, 0, 255, 1, 0}),
       "A Power Module has Failed (Chassis 1, Slot Unknown, Socket 1)"},
      {11, 3, B({1, 0, 0, 0, 1, 4}), "A Power Module has Failed (System Board, Socket 1)"},
      {11, 3, B({4, 1, 0, 1, 1, 1}), "Unknown Event (Class 11, Code 3)", 0},
      {11, 3, B({5, 1, 0, 1, 1, 1}), "Unknown Event (Class 11, Code 3)", 0},
  };
  ExpectCases(cases);
}

TEST(PowerEventTest, SuppliesAndModules) {
  // A string given for kind 1 replaces the chassis number, while for kinds 2 and 3 it is added
  // before the slot. Codes 8, 9 and 17 use byte 4 for a reason or a voltage, so their strings
  // start at byte 5. Those values are printed for kinds 4 and 5 only: 120 stays hidden for kind 1,
  // but 208 is shown for kind 5. Codes 10 and 11 print neither serial number nor address, as the
  // row with SER shows.
  const EventCase cases[] = {
      {11, 4, B({1, 0, 0, 1}), "System Power Supply Removed (Power Supply 1)"},
      {11, 4, B({1, 2, 0, 1}).Str("Lab"),
       "External Chassis Power Supply Removed (Chassis Lab, Power Supply 1)"},
      {11, 4, B({5, 0, 9, 3}).Str(""),
       "Power Enclosure Power Supply Removed (Power Supply 3, Enclosure Address 0009)"},
      {11, 5, B({2, 1, 0, 2}),
       "External Storage System Power Supply Inserted (Slot 1, Power Supply 2)"},
      {11, 5, B({4, 0, 0, 2}).Str("BX"),
       "Server Blade Enclosure Power Supply Inserted (Power Supply 2, Enclosure Serial Number "
       "BX)"},
      {11, 8, B({1, 0, 0, 1, 5}), "System AC Power Problem (Power Supply 1)"},
      {11, 8, B({3, 2, 0, 1, 5}).Str("Row"),
       "Internal Storage System AC Power Problem (Chassis Row, Slot 2, Power Supply 1)"},
      {11, 8, B({4, 0, 1, 1, 5}),
       "Server Blade Enclosure AC Power Problem (Power Supply 1, Reason: AC Power Loss, "
       "Enclosure Address 0001)"},
      {11, 8, B({5, 0, 1, 1, 6}),
       "Power Enclosure AC Power Problem (Power Supply 1, Reason: Unknown, Enclosure Address "
       "0001)"},
      {11, 17, B({4, 0, 1, 1, 0}).Str("S").Str("feed A"),
       "Server Blade Enclosure AC Power Problem (Power Supply 1, Reason: Unknown, Enclosure "
       "Serial Number S), feed A"},
      {11, 17, B({1, 0, 0, 1, 1}).Str("").Str("surge"),
       "System AC Power Problem (Power Supply 1), surge"},
      {11, 9, B({1, 6, 0, 2, 120}),
       "External Chassis AC Power Overload (Chassis 6, Power Supply 2)"},
      {11, 9, B({4, 0, 2, 2, 255}),
       "Server Blade Enclosure AC Power Overload (Power Supply 2, Voltage: Unknown, Enclosure "
       "Address 0002)"},
      {11, 9, B({5, 0, 2, 2, 208}).Str("P"),
       "Power Enclosure AC Power Overload (Power Supply 2, Voltage: 208, Enclosure Serial "
       "Number P)"},
      {11, 10, B({1, 0, 0, 1}), "System Power Supply Powered Up (Power Supply 1)"},
      {11, 10, B({1, 1, 0, 1}),
       "External Chassis System Power Supply Powered Up (Chassis 1, Power Supply 1)"},
      {11, 10, B({4, 0, 0, 1}).Str("SER"),
       "Server Blade Enclosure System Power Supply Powered Up (Power Supply 1)"},
      {11, 11, B({5, 0, 0, 4}),
       "Power Enclosure System Power Supply Powered Down (Power Supply 4)"},
      {11, 11, B({3, 8, 0, 4}),
       "Internal Storage System Power Supply Powered Down (Slot 8, Power Supply 4)"},
      // Codes 12 and 16 read S1 from byte 5, codes 13 and 14 from byte 4.
      {11, 12, B({1, 1, 0, 2, 99}).Str("Left"),
       "External Chassis Power Module Failure (Chassis Left, Power Module 2)"},
      {11, 12, B({4, 0, 0, 2}), "Server Blade Enclosure Power Module Failure (Power Module 2)"},
      {11, 13, B({2, 1, 0, 3}).Str("Up"),
       "External Storage System Power Module Removed (Chassis Up, Slot 1, Power Module 3)"},
      {11, 14, B({1, 0, 0, 255}), "System Power Module Inserted (Power Module Unknown)"},
      {11, 14, B({5, 0, 0, 3}), "Power Enclosure Power Module Inserted (Power Module 3)"},
      {11, 16, B({3, 2, 0, 1, 99}).Str("Box"),
       "Internal Storage System Power Module Overload (Chassis Box, Slot 2, Power Module 1)"},
      {11, 16, B({1, 0, 0, 1}), "System Power Module Overload (Power Module 1)"},
  };
  ExpectCases(cases);
}

TEST(PowerEventTest, RedundancyTexts) {
  // In code 6 the string starts at byte 3 for kinds 1 to 3 but at byte 4 for kinds 4 and 5, whose
  // byte 3 says where redundancy was lost: 0, 2 and 4 have names, while 5 and 9 print Unknown.
  // Codes 7 and 15 share their wording but not their layout, with the string at byte 6 in one and
  // at byte 3 in the other. For kinds 4 and 5 they add no location, even with 4 in byte 1.
  const EventCase cases[] = {
      {11, 6, B({1, 0}), "System Power Supplies Not Redundant"},
      {11, 6, B({1, 4, 0}).Str("Top"),
       "External Chassis Power Supplies Not Redundant (Chassis Top)"},
      {11, 6, B({2, 4, 0}), "External Storage System Power Supplies Not Redundant (Slot 4)"},
      {11, 6, B({3, 4, 0}).Str("C"),
       "Internal Storage System Power Supplies Not Redundant (Chassis C, Slot 4)"},
      {11, 6, B({4, 0, 3, 2}).Str("SN"),
       "Server Blade Enclosure Power Supplies Not Redundant (in Bus Bar, Enclosure Serial "
       "Number SN)"},
      {11, 6, B({5, 0, 3, 9}),
       "Power Enclosure Power Supplies Not Redundant (in Unknown, Enclosure Address 0003)"},
      {11, 6, B({5, 0, 3, 4}),
       "Power Enclosure Power Supplies Not Redundant (in Power Subsystem, Enclosure Address 0003)"},
      {11, 6, B({4, 0, 3, 0}),
       "Server Blade Enclosure Power Supplies Not Redundant (in Enclosure, Enclosure Address "
       "0003)"},
      {11, 6, B({4, 0, 3, 5}),
       "Server Blade Enclosure Power Supplies Not Redundant (in Unknown, Enclosure Address "
       "0003)"},
      {11, 7, B({1, 0}), "System Power Modules Not Redundant"},
      {11, 7, B({1, 4, 0, 0, 0, 0}).Str("Six"),
       "External Chassis Power Modules Not Redundant (Chassis Six)"},
      {11, 15, B({1, 4, 0}).Str("Three"),
       "External Chassis Power Modules Not Redundant (Chassis Three)"},
      {11, 15, B({2, 4, 0}), "External Storage System Power Modules Not Redundant (Slot 4)"},
      {11, 15, B({3, 4, 0}).Str("Q"),
       "Internal Storage System Power Modules Not Redundant (Chassis Q, Slot 4)"},
      {11, 7, B({4, 4, 0}), "Server Blade Enclosure Power Modules Not Redundant"},
      {11, 15, B({5, 4, 0}), "Power Enclosure Power Modules Not Redundant"},
  };
  ExpectCases(cases);
}

TEST(PowerEventTest, StorageEnclosureAndFixedTexts) {
  // Code 20 takes the supply from byte 3, the port from bytes 4 and 5 as two characters, and the
  // box from byte 6. Unlike the other supply messages it prints 255 as a number. Code 21 gives the
  // same text whatever the data holds. Codes 0 and 22 lie just outside the known range.
  const EventCase cases[] = {
      {11, 20, B({2, 1, 0, 2, '1', 'E', 4}),
       "External Storage Enclosure Power Supply Failure (Power Supply 2, Box 4, Port 1E, Slot "
       "1)"},
      {11, 20, B({3, 255, 0, 255, '2', 'I', 255}).Str("R").Str("S9"),
       "Internal Storage Enclosure Power Supply Failure (Power Supply 255, Box 255, Port 2I, "
       "Chassis R, S9)"},
      {11, 20, B({1, 1, 0, 2, '1', 'E', 4}),
       " Storage Enclosure Power Supply Failure (Power Supply 2, Box 4, Port 1E, Slot 1)"},
      {11, 21, B({}), "Mismatched Power Supply Installed"},
      {11, 21, B({9, 9, 9}).Str("x"), "Mismatched Power Supply Installed"},
      {11, 22, B({1, 0, 0, 1}), "Unknown Event (Class 11, Code 22)", 0},
      {11, 0, B({1, 0, 0, 1}), "Unknown Event (Class 11, Code 0)", 0},
  };
  ExpectCases(cases);
}

TEST(PowerEventTest, RemarkAfterAStringThatFillsTheData) {
  // S1 runs to the end of the data: the remark would begin past it and is
  // empty, so nothing is appended.
  const std::string text = Describe(11, 19, B({1, 5, 0, 2, 9}).FillTo('n'));
  // The head is 64 characters long, so only 191 of the 223 fill characters fit into 255.
  const std::string head = "External Chassis Power Supply: Voltage Channel Failure (Chassis ";
  // Stops here on a wrong length, since the comparison below relies on the text being cut at 255.
  ASSERT_EQ(text.size(), 255u);
  // The supply number that would follow the chassis name lies beyond the cut, so the expected text
  // needs only the head and the fill.
  EXPECT_EQ(text, (head + std::string(223, 'n')).substr(0, 255));
}

}  // namespace
}  // namespace zx::mgmtlog::testing
