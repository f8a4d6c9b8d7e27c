// Class 2: temperatures, fans, side panels, storage-enclosure fans.
#include <gtest/gtest.h>

#include <string>

#include "tests/decoder/decoder_cases.h"

namespace zx::mgmtlog::testing {
namespace {

using B = EventBytes;

TEST(EnvironmentEventTest, TemperatureGroup) {
  const EventCase cases[] = {
      {2, 1, B({1, 0, 0, 3, 8, 41}).Str(""),
       "System Overheating (Zone 3, Location Ambient, Temperature 41C)"},
      {2, 1, B({1, 0, 0, 3, 20, 255}).Str(""),
       "System Overheating (Zone 3, Location Unknown, Temperature Unknown)"},
      {2, 1, B({1, 0, 0, 255, 16, 254}),
       "System Overheating (Zone Unknown, Location Unknown, Temperature 254C)"},
      {2, 1, B({1, 2, 0, 1, 15, 0}).Str(""),
       "External Chassis Overheating (Chassis 2, Zone 1, Location Virtual, Temperature 0C)"},
      {2, 1, B({1, 2, 0, 1, 0, 30}).Str("Rack7"),
       "External Chassis Overheating (Chassis Rack7, Zone 1, Location System, Temperature 30C)"},
      {2, 1, B({1, 255, 0, 1, 0, 30}),
       "External Chassis Overheating (Chassis Unknown, Zone 1, Location System, Temperature 30C)"},
      {2, 1, B({2, 3, 0, 1, 5, 50}).Str("Cab A"),
       "External Storage System Overheating (Chassis Cab A, Slot 3, Zone 1, Location Storage, "
       "Temperature 50C)"},
      {2, 1, B({3, 255, 0, 2, 12, 60}),
       "Internal Storage System Overheating (Slot Unknown, Zone 2, Location Backplane, "
       "Temperature 60C)"},
      {2, 1, B({4, 0x01, 0x2A, 1, 8, 40}).Str(""),
       "Server Blade Enclosure Overheating (Zone 1, Location Ambient, Temperature 40C, "
       "Enclosure Address 012A)"},
      {2, 1, B({5, 0, 0, 1, 8, 40}).Str("ABCDEFGHIJKLMNOPQRS"),
       "Power Enclosure Overheating (Zone 1, Location Ambient, Temperature 40C, Enclosure "
       "Serial Number ABCDEFGHIJKLMNOP)"},
      // Code 1 carries no remark; code 10 appends it when present.
      {2, 1, B({1, 0, 0, 3, 8, 41}).Str("").Str("ignored"),
       "System Overheating (Zone 3, Location Ambient, Temperature 41C)"},
      {2, 10, B({1, 0, 0, 3, 8, 41}).Str("").Str("sensor 4"),
       "System Overheating (Zone 3, Location Ambient, Temperature 41C), sensor 4"},
      {2, 10, B({1, 0, 0, 3, 8, 41}).Str("").Str(""),
       "System Overheating (Zone 3, Location Ambient, Temperature 41C)"},
      {2, 10, B({4, 0, 7, 1, 8, 40}).Str("SN9").Str("inlet"),
       "Server Blade Enclosure Overheating (Zone 1, Location Ambient, Temperature 40C, "
       "Enclosure Serial Number SN9), inlet"},
      {2, 1, B({0, 0, 0, 3, 8, 41}), "Unknown Event (Class 2, Code 1)", 0},
      {2, 10, B({6, 0, 0, 3, 8, 41}), "Unknown Event (Class 2, Code 10)", 0},
  };
  ExpectCases(cases);
}

TEST(EnvironmentEventTest, FanGroup) {
  const EventCase cases[] = {
      {2, 2, B({1, 0, 0, 2, 3}), "Fan Failure (Fan 2, Location CPU)"},
      {2, 2, B({2, 255, 0, 4, 7}).Str(""),
       "External Storage System Fan Failure (Slot Unknown, Fan 4, Location Power Supply)"},
      {2, 2, B({4, 0xAB, 0xCD, 1, 11}).Str(" SN"),
       "Server Blade Enclosure Fan Failure (Fan 1, Location Management Board, Enclosure "
       "Address ABCD)"},
      {2, 4, B({1, 0, 0, 255, 9}), "System Fan Removed (Fan Unknown, Location Chassis)"},
      {2, 4, B({1, 4, 0, 1, 1}),
       "External Chassis Fan Removed (Chassis 4, Fan 1, Location System Board)"},
      {2, 4, B({3, 2, 0, 1, 10}).Str("East"),
       "Internal Storage System Fan Removed (Chassis East, Slot 2, Fan 1, Location Bridge "
       "Board)"},
      {2, 5, B({5, 0xAB, 0xCD, 2, 14}).Str("-x"),
       "Power Enclosure Fan Inserted (Fan 2, Location Blade Slot, Enclosure Address ABCD)"},
      {2, 5, B({2, 1, 0, 2, 13}),
       "External Storage System Fan Inserted (Slot 1, Fan 2, Location Network Slot)"},
      {2, 8, B({3, 1, 0, 6, 6}).Str("Cab2").Str("replace soon"),
       "Internal Storage System Fan Failure (Chassis Cab2, Slot 1, Fan 6, Location Removable "
       "Media), replace soon"},
      {2, 8, B({5, 0, 0, 1, 0}).Str("SN1").Str("r"),
       "Power Enclosure Fan Failure (Fan 1, Location System, Enclosure Serial Number SN1), r"},
      {2, 8, B({1, 7, 0, 1, 2}).Str("").Str(""),
       "External Chassis Fan Failure (Chassis 7, Fan 1, Location I/O Board)"},
      {2, 5, B({7, 0, 0, 1, 1}), "Unknown Event (Class 2, Code 5)", 0},
  };
  ExpectCases(cases);
}

TEST(EnvironmentEventTest, SidePanelAndRedundancyGroups) {
  const EventCase cases[] = {
      {2, 3, B({1, 0}), "Side panel removed or improperly installed"},
      {2, 3, B({1, 9, 0, 0, 0}).Str(""),
       "External Chassis side panel removed or improperly installed (Chassis 9)"},
      {2, 3, B({2, 4, 0, 0, 0}).Str("North"),
       "External Storage System side panel removed or improperly installed (Chassis North, "
       "Slot 4)"},
      {2, 3, B({3, 255}),
       "Internal Storage System side panel removed or improperly installed (Slot Unknown)"},
      {2, 3, B({4, 1, 2}), "Server Blade Enclosure side panel removed or improperly installed"},
      {2, 3, B({5, 1, 2}), "Power Enclosure side panel removed or improperly installed"},
      {2, 9, B({1, 0, 0, 0, 0}).Str("").Str("door open"),
       "Side panel removed or improperly installed, door open"},
      {2, 9, B({4, 0, 0, 0, 0}).Str("SN").Str("left"),
       "Server Blade Enclosure side panel removed or improperly installed, left"},
      {2, 6, B({1, 0, 0, 4}), "System Fans Not Redundant (Location Memory)"},
      {2, 6, B({1, 3, 0, 16}), "External Chassis Fans Not Redundant (Chassis 3, Location Unknown)"},
      {2, 6, B({2, 1, 0, 0}).Str("Bay"),
       "External Storage System Fans Not Redundant (Chassis Bay, Slot 1, Location System)"},
      {2, 6, B({3, 2, 0, 5}),
       "Internal Storage System Fans Not Redundant (Slot 2, Location Storage)"},
      {2, 6, B({4, 0, 5, 9}).Str("Z9"),
       "Server Blade Enclosure Fans Not Redundant (Location Chassis, Enclosure Serial Number "
       "Z9)"},
      {2, 6, B({5, 0x12, 0x34, 8}),
       "Power Enclosure Fans Not Redundant (Location Ambient, Enclosure Address 1234)"},
      // Code 7 reads only byte 4.
      {2, 7, B({9, 9, 9, 9, 1}), "System Fans Not Redundant (Shared Location System Board)"},
      {2, 7, B({0, 0, 0, 0, 200}), "System Fans Not Redundant (Shared Location Unknown)"},
  };
  ExpectCases(cases);
}

TEST(EnvironmentEventTest, StorageEnclosureTexts) {
  const EventCase cases[] = {
      {2, 11, B({2, 3, 0, 4, 7, '1', 'E', 2}),
       "External Storage Enclosure Fan Failure (Fan 4, Location Power Supply, Box 2, Port 1E, "
       "Slot 3)"},
      // Box, fan and zone are plain numbers; an unknown side leaves a blank.
      {2, 11, B({9, 255, 0, 255, 3, '2', 'I', 255}),
       " Storage Enclosure Fan Failure (Fan 255, Location CPU, Box 255, Port 2I, Slot Unknown)"},
      // A NUL port byte ends the port text.
      {2, 11, B({3, 1, 0, 1, 1, 0, 'E', 1}),
       "Internal Storage Enclosure Fan Failure (Fan 1, Location System Board, Box 1, Port , "
       "Slot 1)"},
      {2, 11, B({3, 1, 0, 1, 1, '1', 0, 1}).Str("Rack A").Str("Bay Z"),
       "Internal Storage Enclosure Fan Failure (Fan 1, Location System Board, Box 1, Port 1, "
       "Chassis Rack A, Bay Z)"},
      {2, 12, B({3, 1, 0, 2, 3, '2', 'I', 1}).Str("").Str("Ctrl 2"),
       "Internal Storage Enclosure Overheating (Zone 2, Location CPU, Box 1, Port 2I, Ctrl 2)"},
      {2, 13, B({2, 5, 0, 0, 2, 8, '1', 'E', 3}),
       "External Storage Enclosure Fan Failure (Fan Module 2, Location Ambient, Box 3, Port 1E, "
       "Slot 5)"},
      {2, 13, B({2, 5, 0, 3, 0, 8, '1', 'E', 3}),
       "External Storage Enclosure Fan Failure (Fan 3, Location Ambient, Box 3, Port 1E, Slot "
       "5)"},
      {2, 13, B({2, 5, 0, 3, 2, 8, '1', 'E', 3}),
       "External Storage Enclosure Fan Failure (Fan 3, Fan Module 2, Location Ambient, Box 3, "
       "Port 1E, Slot 5)"},
      {2, 13, B({2, 5, 0, 0, 0, 8, '1', 'E', 3}).Str("Lab"),
       "External Storage Enclosure Fan Failure (Fan 0, Location Ambient, Box 3, Port 1E, "
       "Chassis Lab, Slot 5)"},
  };
  ExpectCases(cases);
}

TEST(EnvironmentEventTest, TemperatureThreshold) {
  const EventCase cases[] = {
      {2, 14, B({1, 0, 0, 2, 3, 50}).Str("").Str(""),
       "Critical Temperature Threshold Exceeded (Zone 2, Location CPU, Temperature 50C)"},
      {2, 14, B({1, 0, 0, 2, 3, 50}).Str("").Str("shut down"),
       "Critical Temperature Threshold Exceeded (Zone 2, Location CPU, Temperature 50C, shut "
       "down)"},
      {2, 14, B({1, 6, 0, 2, 3, 255}).Str("Lab").Str(""),
       "External Chassis Overheating (Chassis Lab, Zone 2, Location CPU, Temperature Unknown)"},
      {2, 14, B({2, 6, 0, 2, 3, 70}).Str("").Str("x"),
       "External Storage System Overheating (Slot 6, Zone 2, Location CPU, Temperature 70C, x)"},
      {2, 14, B({3, 6, 0, 2, 3, 70}).Str("Lab").Str(""),
       "Internal Storage System Overheating (Chassis Lab, Slot 6, Zone 2, Location CPU, "
       "Temperature 70C)"},
      {2, 14, B({4, 0x01, 0x2A, 1, 8, 40}).Str("").Str("crit"),
       "Server Blade Enclosure Overheating (Zone 1, Location Ambient, Temperature 40C, "
       "Enclosure Address 012A, crit)"},
      {2, 14, B({5, 0, 0, 1, 8, 40}).Str("PE77").Str(""),
       "Power Enclosure Overheating (Zone 1, Location Ambient, Temperature 40C, Enclosure "
       "Serial Number PE77)"},
      {2, 14, B({0, 0, 0, 1, 8, 40}), "Unknown Event (Class 2, Code 14)", 0},
  };
  ExpectCases(cases);
}

TEST(EnvironmentEventTest, UnknownCodes) {
  for (WORD code : std::initializer_list<WORD>{0, 15, 255, 65535}) {
    int result = -1;
    EXPECT_EQ(Describe(2, code, B({1, 0, 0, 3, 8, 41}), &result),
              "Unknown Event (Class 2, Code " + std::to_string(code) + ")");
    EXPECT_EQ(result, 0);
  }
}

TEST(EnvironmentEventTest, StringsRunningToTheEndOfTheData) {
  // A chassis name that fills the data to its last byte: the label ends at
  // the end of the data, the remark after it is empty, and the text is cut
  // to 255 characters.
  const EventBytes data = B({1, 2, 0, 3, 8, 41}).FillTo('N');
  const std::string text = Describe(2, 10, data);
  const std::string head = "External Chassis Overheating (Chassis " + std::string(222, 'N');
  EXPECT_EQ(text, head.substr(0, 255));

  // A remark that runs to the end is appended and cut the same way.
  const EventBytes with_remark = B({1, 0, 0, 3, 8, 41}).Str("").FillTo('r');
  const std::string cut = Describe(2, 10, with_remark);
  ASSERT_EQ(cut.size(), 255u);
  const std::string cut_head = "System Overheating (Zone 3, Location Ambient, Temperature 41C), ";
  EXPECT_EQ(cut, cut_head + std::string(255 - cut_head.size(), 'r'));

  // Storage-enclosure location: chassis and slot names longer than a
  // 64-byte piece are cut to the piece.
  const EventBytes storage = B({2, 3, 0, 4, 7, '1', 'E', 2}).Str(std::string(100, 'c')).FillTo('s');
  const std::string location = Describe(2, 11, storage);
  const std::string expected_head =
      "External Storage Enclosure Fan Failure (Fan 4, Location Power Supply, Box 2, Port 1E, "
      "Chassis ";
  EXPECT_EQ(location, expected_head + std::string(63 - 8, 'c') + ")");
}

}  // namespace
}  // namespace zx::mgmtlog::testing
