// Class 34, rack infrastructure: every template through DescribeEvent, the
// edges of every name table, and the enclosure identity read from the end of
// the record.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tests/decoder/decoder_cases.h"
#include "zxwmisys/mgmtlog/event_decoder.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {
namespace {

using testing::EventBytes;
using testing::EventCase;
using testing::ExpectCases;

// Kind 4 (server blade enclosure) or 5 (power enclosure) at address 0x012A;
// the serial number "S1" where the code reads it.
constexpr int kBlade = 4;
constexpr int kPower = 5;

TEST(RackInfrastructureTest, EveryCode) {
  ExpectCases({
      {34, 1, EventBytes{kBlade, 0x01, 0x2A, 3, 1}.Str("S1"),
       "Server Blade Enclosure Inadequate Power To Power On: Not Enough Power (Enclosure Serial "
       "Number S1, Slot 3)",
       1},
      {34, 2, EventBytes{kBlade, 0x01, 0x2A, 7}.Str("S1"),
       "Server Blade Enclosure Blade Manual Power On (Enclosure Serial Number S1, Slot 7)", 1},
      // Code 3: byte 4 = 13 a network component (side in the low four bits
      // of byte 3), 14 a blade (slot in them); bit 4 picks fuse B.
      {34, 3, EventBytes{kBlade, 0x01, 0x2A, 0x12, 13}.Str("S1"),
       "Server Blade Enclosure Network Component Fuse or Breaker Tripped (Enclosure Serial Number "
       "S1, Right Side, Fuse B)",
       1},
      {34, 3, EventBytes{kBlade, 0x01, 0x2A, 0x01, 13}.Str("S1"),
       "Server Blade Enclosure Network Component Fuse or Breaker Tripped (Enclosure Serial Number "
       "S1, Left Side, Fuse A)",
       1},
      {34, 3, EventBytes{kBlade, 0x01, 0x2A, 0xFF, 14}.Str("S1"),
       "Server Blade Enclosure Blade Fuse or Breaker Tripped (Enclosure Serial Number S1, Slot "
       "15, Fuse B)",
       1},
      {34, 3, EventBytes{kBlade, 0x01, 0x2A, 0x06, 14}.Str("S1"),
       "Server Blade Enclosure Blade Fuse or Breaker Tripped (Enclosure Serial Number S1, Slot 6, "
       "Fuse A)",
       1},
      {34, 3, EventBytes{kBlade, 0x01, 0x2A, 0x06, 12}.Str("S1"),
       "Unknown Event (Class 34, Code 3)", 0},
      {34, 4, EventBytes{kBlade, 0x01, 0x2A, 2}.Str("S1"),
       "Server Blade Enclosure Blade I2C Bus Fault (Enclosure Serial Number S1, Bus 2)", 1},
      {34, 5, EventBytes{kBlade, 0x01, 0x2A, 4, 1}.Str("S1"),
       "Server Blade Enclosure Blade Inserted (Enclosure Serial Number S1, Slot 4)", 1},
      {34, 5, EventBytes{kBlade, 0x01, 0x2A, 4, 0x80}.Str("S1"),
       "Server Blade Enclosure Blade Inserted (Enclosure Serial Number S1, Slot 4)", 1},
      {34, 5, EventBytes{kBlade, 0x01, 0x2A, 4, 0}.Str("S1"),
       "Server Blade Enclosure Blade Removed (Enclosure Serial Number S1, Slot 4)", 1},
      // Code 6 names bus A for byte 3 = 1, code 7 for byte 3 = 0.
      {34, 6, EventBytes{kPower, 0x01, 0x2A, 1, 0, 0}.Str("S1"),
       "Power Enclosure Power Not Balanced (Enclosure Serial Number S1, Power Bus A)", 1},
      {34, 6, EventBytes{kPower, 0x01, 0x2A, 0, 0, 0}.Str("S1"),
       "Power Enclosure Power Not Balanced (Enclosure Serial Number S1, Power Bus B)", 1},
      {34, 7, EventBytes{kPower, 0x01, 0x2A, 0, 0x2C, 0x01}.Str("S1"),
       "Power Enclosure DC Power Out Of Tolerance (Enclosure Serial Number S1, Power Bus A, 300 "
       "mV)",
       1},
      {34, 7, EventBytes{kPower, 0x01, 0x2A, 1, 0xFF, 0xFF}.Str("S1"),
       "Power Enclosure DC Power Out Of Tolerance (Enclosure Serial Number S1, Power Bus B, 65535 "
       "mV)",
       1},
      {34, 8, EventBytes{kPower, 0x01, 0x2A}.Str("S1"),
       "Power Enclosure AC Facility Input Power Exceeded (Enclosure Serial Number S1)", 1},
      {34, 9, EventBytes{kBlade, 0x01, 0x2A, 0, 0}.Str("S1"),
       "Loss Of Chassis Connectivity (Enclosure Serial Number S1)", 1},
      {34, 10, EventBytes{kBlade, 0x01, 0x2A, 0, 0}.Str("S1"),
       "New Chassis Connected (Enclosure Serial Number S1)", 1},
      {34, 12, EventBytes{kPower, 0x01, 0x2A}.Str("S1"),
       "Power Enclosure Unknown Power Consumption (Enclosure Serial Number S1)", 1},
      // Code 13 names the side only when byte 4 is not 0.
      {34, 13, EventBytes{kPower, 0x01, 0x2A, 1, 2, 0, 0}.Str("S1"),
       "Power Enclosure Power Subsystem Misconfigured: Load Balancing Wire Missing (Right Side, "
       "Enclosure Serial Number S1)",
       1},
      {34, 13, EventBytes{kPower, 0x01, 0x2A, 4, 0, 0, 0}.Str("S1"),
       "Power Enclosure Power Subsystem Misconfigured: DC-to-DC Configuration Invalid (Enclosure "
       "Serial Number S1)",
       1},
      {34, 14, EventBytes{kBlade, 0x01, 0x2A}.Str("S1"),
       "Server Blade Enclosure Status Change (Enclosure Serial Number S1)", 1},
      // Blower number, side and identity go in that order.
      {34, 15, EventBytes{kBlade, 0x01, 0x2A, 3, 1}.Str("S1"),
       "Server Blade Enclosure Blower Fault (3, Blower Left Side, Enclosure Serial Number S1)", 1},
      {34, 16, EventBytes{kBlade, 0x01, 0x2A, 255, 2}.Str("S1"),
       "Server Blade Enclosure Blower Removed (Unknown, Blower Right Side, Enclosure Serial Number "
       "S1)",
       1},
      {34, 17, EventBytes{kBlade, 0x01, 0x2A, 5, 1}.Str("S1"),
       "Server Blade Enclosure Ethernet Switch Error - Fan 1 failed or removed (Left Side, "
       "Enclosure Serial Number S1)",
       1},
      {34, 18, EventBytes{kPower, 0x01, 0x2A, 1}.Str("S1"),
       "Power Enclosure Power Feed Missing (Power Bus A, Enclosure Serial Number S1)", 1},
      {34, 19, EventBytes{kBlade, 0x01, 0x2A, 5, 14}.Str("S1"),
       "Server Blade Enclosure Server Blade Inserted (Slot 5, Enclosure Serial Number S1)", 1},
      {34, 19, EventBytes{kBlade, 0x01, 0x2A, 1, 13}.Str("S1"),
       "Server Blade Enclosure Network Component Inserted (Left Side, Enclosure Serial Number S1)",
       1},
      {34, 19, EventBytes{kBlade, 0x01, 0x2A, 1, 0}.Str("S1"), "Unknown Event (Class 34, Code 19)",
       0},
      {34, 20, EventBytes{kBlade, 0x01, 0x2A, 255, 14}.Str("S1"),
       "Server Blade Enclosure Server Blade Removed (Slot Unknown, Enclosure Serial Number S1)", 1},
      {34, 20, EventBytes{kBlade, 0x01, 0x2A, 2, 13}.Str("S1"),
       "Server Blade Enclosure Network Component Removed (Right Side, Enclosure Serial Number S1)",
       1},
      {34, 20, EventBytes{kBlade, 0x01, 0x2A, 2, 15}.Str("S1"), "Unknown Event (Class 34, Code 20)",
       0},
      {34, 21, EventBytes{kPower}, "Power Enclosure Invalid Topology - Check Cabling", 1},
      {34, 24, EventBytes{kBlade, 0x01, 0x2A, 8, 0, 3},
       "Infrastructure Fault, POST Failure at Server Blade Management Module, Avel Management "
       "Controller",
       1},
      {34, 25, EventBytes{kBlade, 0x01, 0x2A, 0x01, 0x0a, 0x02, 0x1F, 0, 0}.Str("S1"),
       "Chassis Enclosure Serial Number S1 requires minimum firmware revision 02.1f. It is "
       "currently 01.0a.",
       1},
      {34, 26, EventBytes{kBlade, 0x01, 0x2A, 3, 2}.Str("S1"),
       "Server Blade Enclosure Power Request Denied: Electronic Keying or I/O Configuration Error "
       "(Enclosure Serial Number S1, Slot 3)",
       1},
  });
}

TEST(RackInfrastructureTest, SettingChangesByType) {
  ExpectCases({
      {34, 11, EventBytes{kBlade, 0x01, 0x2A, 1}.Str("S1"),
       "Server Blade Enclosure Rack Name Changed (Enclosure Serial Number S1)", 1},
      {34, 11, EventBytes{kBlade, 0x01, 0x2A, 2}.Str("S1"),
       "Server Blade Enclosure Name Changed (Enclosure Serial Number S1)", 1},
      {34, 11, EventBytes{kBlade, 0x01, 0x2A, 3}.Str("S1"),
       "Server Blade Enclosure Service Change (Enclosure Serial Number S1)", 1},
      {34, 11, EventBytes{kBlade, 0x01, 0x2A, 4}.Str("S1"),
       "Server Blade Enclosure Rack Name Conflict (Enclosure Serial Number S1)", 1},
      {34, 11, EventBytes{kBlade, 0x01, 0x2A, 5}.Str("S1"),
       "Server Blade Enclosure Rack Unique ID Changed (Enclosure Serial Number S1)", 1},
      {34, 11, EventBytes{kBlade, 0x01, 0x2A, 7}.Str("S1"),
       "Server Blade Enclosure LAN Settings Changed (Enclosure Serial Number S1)", 1},
      {34, 11, EventBytes{kBlade, 0x01, 0x2A, 8}.Str("S1"),
       "Server Blade Enclosure UID LED State Changed (Enclosure Serial Number S1)", 1},
      {34, 11, EventBytes{kBlade, 0x01, 0x2A, 6}.Str("S1"),
       "Server Blade Enclosure Rack Infrastructure Changed (Enclosure Serial Number S1, Type 0x06)",
       1},
      {34, 11, EventBytes{kBlade, 0x01, 0x2A, 0}.Str("S1"),
       "Server Blade Enclosure Rack Infrastructure Changed (Enclosure Serial Number S1, Type 0x00)",
       1},
      {34, 11, EventBytes{kBlade, 0x01, 0x2A, 0xAB}.Str("S1"),
       "Server Blade Enclosure Rack Infrastructure Changed (Enclosure Serial Number S1, Type 0xAB)",
       1},
  });
}

TEST(RackInfrastructureTest, CodesWithoutTemplate) {
  ExpectCases({
      {34, 0, EventBytes{kBlade, 0x01, 0x2A, 1, 1}.Str("S1"), "Unknown Event (Class 34, Code 0)",
       0},
      {34, 22, EventBytes{kBlade, 0x01, 0x2A, 1, 1}.Str("S1"), "Unknown Event (Class 34, Code 22)",
       0},
      {34, 23, EventBytes{kBlade, 0x01, 0x2A, 1, 1}.Str("S1"), "Unknown Event (Class 34, Code 23)",
       0},
      {34, 27, EventBytes{kBlade, 0x01, 0x2A, 1, 1}.Str("S1"), "Unknown Event (Class 34, Code 27)",
       0},
      {34, 0x0101, EventBytes{kBlade}, "Unknown Event (Class 34, Code 257)", 0},
  });
}

// The kind name is empty for any byte 0 but 4 and 5, so the text then begins
// with a blank; the identity falls back to the address when the serial number
// is empty or does not begin with a letter or digit, and keeps 16 characters
// of a longer one.
TEST(RackInfrastructureTest, KindAndIdentity) {
  ExpectCases({
      {34, 21, EventBytes{1, 0}, " Invalid Topology - Check Cabling", 1},
      {34, 21, EventBytes{255}, " Invalid Topology - Check Cabling", 1},
      {34, 2, EventBytes{3, 0x01, 0x2A, 7}.Str("S1"),
       " Blade Manual Power On (Enclosure Serial Number S1, Slot 7)", 1},
      {34, 2, EventBytes{kBlade, 0x01, 0x2A, 7},
       "Server Blade Enclosure Blade Manual Power On (Enclosure Address 012A, Slot 7)", 1},
      {34, 10, EventBytes{kPower, 0xFE, 0x0C, 0, 0}.Str("-S1"),
       "New Chassis Connected (Enclosure Address FE0C)", 1},
      {34, 10, EventBytes{kPower, 0x01, 0x2A, 0, 0}.Str("ABCDEFGHIJKLMNOPQRS"),
       "New Chassis Connected (Enclosure Serial Number ABCDEFGHIJKLMNOP)", 1},
      // The identity is read at the code's own offset: code 9 at 5, not 4.
      {34, 9, EventBytes{kBlade, 0x01, 0x2A, 'X', 'Y'}.Str("S1"),
       "Loss Of Chassis Connectivity (Enclosure Serial Number S1)", 1},
  });
}

TEST(RackInfrastructureTest, NameTablesAtTheirEdges) {
  ExpectCases({
      // power-on denial reason, byte 4: 0 to 3
      {34, 1, EventBytes{kBlade, 0x01, 0x2A, 1, 0}.Str("S1"),
       "Server Blade Enclosure Inadequate Power To Power On: Lost Redundant Power (Enclosure "
       "Serial Number S1, Slot 1)",
       1},
      {34, 1, EventBytes{kBlade, 0x01, 0x2A, 1, 3}.Str("S1"),
       "Server Blade Enclosure Inadequate Power To Power On: Denied By Power Enclosure Management "
       "Board (Enclosure Serial Number S1, Slot 1)",
       1},
      {34, 1, EventBytes{kBlade, 0x01, 0x2A, 1, 4}.Str("S1"),
       "Server Blade Enclosure Inadequate Power To Power On: Unknown (Enclosure Serial Number S1, "
       "Slot 1)",
       1},
      // misconfiguration, byte 3: 0 to 4
      {34, 13, EventBytes{kPower, 0x01, 0x2A, 0, 0, 0, 0}.Str("S1"),
       "Power Enclosure Power Subsystem Misconfigured: Unknown (Enclosure Serial Number S1)", 1},
      {34, 13, EventBytes{kPower, 0x01, 0x2A, 5, 0, 0, 0}.Str("S1"),
       "Power Enclosure Power Subsystem Misconfigured: Unknown (Enclosure Serial Number S1)", 1},
      // side, byte 4: 0 to 2, beyond them "Unknown Location"
      {34, 13, EventBytes{kPower, 0x01, 0x2A, 2, 1, 0, 0}.Str("S1"),
       "Power Enclosure Power Subsystem Misconfigured: Too Many Power Enclosures (Left Side, "
       "Enclosure Serial Number S1)",
       1},
      {34, 13, EventBytes{kPower, 0x01, 0x2A, 3, 3, 0, 0}.Str("S1"),
       "Power Enclosure Power Subsystem Misconfigured: Improperly Populated Power Bank (Unknown "
       "Location, Enclosure Serial Number S1)",
       1},
      {34, 15, EventBytes{kBlade, 0x01, 0x2A, 1, 0}.Str("S1"),
       "Server Blade Enclosure Blower Fault (1, Blower Unknown Location, Enclosure Serial Number "
       "S1)",
       1},
      {34, 15, EventBytes{kBlade, 0x01, 0x2A, 1, 255}.Str("S1"),
       "Server Blade Enclosure Blower Fault (1, Blower Unknown Location, Enclosure Serial Number "
       "S1)",
       1},
      // the side of code 3 is the low four bits of byte 3: 0x13 is side 3
      {34, 3, EventBytes{kBlade, 0x01, 0x2A, 0x13, 13}.Str("S1"),
       "Server Blade Enclosure Network Component Fuse or Breaker Tripped (Enclosure Serial Number "
       "S1, Unknown Location, Fuse B)",
       1},
      {34, 19, EventBytes{kBlade, 0x01, 0x2A, 0, 13}.Str("S1"),
       "Server Blade Enclosure Network Component Inserted (Unknown Location, Enclosure Serial "
       "Number S1)",
       1},
      // switch error, byte 3: 0 to 9
      {34, 17, EventBytes{kBlade, 0x01, 0x2A, 0, 2}.Str("S1"),
       "Server Blade Enclosure Ethernet Switch Error - Unknown (Right Side, Enclosure Serial "
       "Number S1)",
       1},
      {34, 17, EventBytes{kBlade, 0x01, 0x2A, 9, 2}.Str("S1"),
       "Server Blade Enclosure Ethernet Switch Error - Fan 2 failed or removed (Right Side, "
       "Enclosure Serial Number S1)",
       1},
      {34, 17, EventBytes{kBlade, 0x01, 0x2A, 10, 2}.Str("S1"),
       "Server Blade Enclosure Ethernet Switch Error - Unknown (Right Side, Enclosure Serial "
       "Number S1)",
       1},
      // power feed, byte 3: 0 to 2
      {34, 18, EventBytes{kPower, 0x01, 0x2A, 0}.Str("S1"),
       "Power Enclosure Power Feed Missing (Unknown Location, Enclosure Serial Number S1)", 1},
      {34, 18, EventBytes{kPower, 0x01, 0x2A, 2}.Str("S1"),
       "Power Enclosure Power Feed Missing (Power Bus B, Enclosure Serial Number S1)", 1},
      {34, 18, EventBytes{kPower, 0x01, 0x2A, 3}.Str("S1"),
       "Power Enclosure Power Feed Missing (Unknown, Enclosure Serial Number S1)", 1},
      // power request denial, byte 4: 0 to 2
      {34, 26, EventBytes{kBlade, 0x01, 0x2A, 3, 0}.Str("S1"),
       "Server Blade Enclosure Power Request Denied: Unknown (Enclosure Serial Number S1, Slot 3)",
       1},
      {34, 26, EventBytes{kBlade, 0x01, 0x2A, 3, 1}.Str("S1"),
       "Server Blade Enclosure Power Request Denied: Not Enough Power (Enclosure Serial Number S1, "
       "Slot 3)",
       1},
      {34, 26, EventBytes{kBlade, 0x01, 0x2A, 3, 3}.Str("S1"),
       "Server Blade Enclosure Power Request Denied: Unknown (Enclosure Serial Number S1, Slot 3)",
       1},
      // infrastructure error (byte 5), position (byte 3), device (byte 4)
      {34, 24, EventBytes{0, 0, 0, 0, 0, 0},
       "Infrastructure Fault, I2C Error at Chassis Slot 1, "
       "Avel Management Controller",
       1},
      {34, 24, EventBytes{0, 0, 0, 7, 16, 8},
       "Infrastructure Fault, Unknown I2C Error at Chassis Slot 8, 9555 Mux", 1},
      {34, 24, EventBytes{0, 0, 0, 17, 15, 7},
       "Infrastructure Fault, I2C Bus Timeout at RJ45 6 West, 9555 IO Expander", 1},
      {34, 24, EventBytes{0, 0, 0, 18, 17, 9}, "Infrastructure Fault, Unknown at Unknown, Unknown",
       1},
      {34, 24, EventBytes{0, 0, 0, 255, 255, 255},
       "Infrastructure Fault, Unknown at Unknown, Unknown", 1},
  });
}

// A serial number that runs to the end of the variable data ends there; a
// record whose data are all 0xFF reads names past every table.
TEST(RackInfrastructureTest, DataToTheEndOfTheRecord) {
  std::vector<BYTE> record(kRecordSize, 'Q');
  record[8] = 34;
  record[9] = 0;
  record[10] = 25;
  record[11] = 0;
  BYTE* data = record.data() + kEventDataOffset;
  const BYTE bytes[] = {kBlade, 0x01, 0x2A, 0x01, 0x0a, 0x02, 0x1F, 0, 0};
  std::memcpy(data, bytes, sizeof bytes);
  char buffer[256];
  EXPECT_EQ(GetEventDescription(record.data(), buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer,
               "Chassis Enclosure Serial Number QQQQQQQQQQQQQQQQ requires minimum firmware "
               "revision 02.1f. It is currently 01.0a.");

  const EventBytes all_ones = EventBytes{}.FillTo(static_cast<char>(0xFF));
  ExpectCases({
      {34, 1, all_ones,
       " Inadequate Power To Power On: Unknown (Enclosure Address FFFF, Slot Unknown)", 1},
      {34, 13, all_ones,
       " Power Subsystem Misconfigured: Unknown (Unknown Location, Enclosure Address FFFF)", 1},
  });
}

}  // namespace
}  // namespace zx::mgmtlog
