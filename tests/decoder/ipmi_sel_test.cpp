// Class 0x0200: IPMI SEL entries, and the event-data layout the platform
// backend writes them in.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "zxwmisys/mgmtlog/event_decoder.h"
#include "zxwmisys/mgmtlog/event_text.h"
#include "zxwmisys/mgmtlog/ipmi_event_record.h"

namespace zx::mgmtlog {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The description of `data` as the log reader would get it: in a record
// buffer zero past the data, into a 256-byte text buffer.
std::string Describe(WORD code, const Bytes& data, int* result = nullptr) {
  std::array<BYTE, kEventDataSize> block{};
  std::copy_n(data.begin(), std::min(data.size(), block.size()), block.begin());
  char buffer[kDescriptionSize];
  std::memset(buffer, 'x', sizeof buffer);
  const int r = DescribeEvent(kIpmiSelEventClass, code, block.data(), buffer, sizeof buffer);
  if (result != nullptr) *result = r;
  return buffer;
}

// A system event record from sensor `number` of `type`.
IpmiSelRecord Event(std::uint8_t type, std::uint8_t number, std::uint8_t dir_type,
                    std::uint8_t data1, std::uint8_t data2 = 0xFF, std::uint8_t data3 = 0xFF) {
  return MakeIpmiSystemEvent(0x0107, 0x5F000000, 0x0020, type, number, dir_type, data1, data2,
                             data3);
}

Bytes Data(const IpmiSelRecord& sel, std::string_view name = {}, std::string_view reading = {},
           std::string_view threshold = {}) {
  const std::uint8_t flags =
      (name.empty() ? 0 : kIpmiNameFromSdr) | (reading.empty() ? 0 : kIpmiValuesConverted);
  return BuildIpmiEventData(sel, flags, name, reading, threshold);
}

// Raw event data: the SEL record, a flags byte, then `tail` as it stands
// (strings not necessarily terminated or within their limits).
Bytes RawData(const IpmiSelRecord& sel, std::string_view tail) {
  Bytes data(sel.bytes.begin(), sel.bytes.end());
  data.push_back(kIpmiNameFromSdr);
  for (char c : tail) data.push_back(static_cast<std::uint8_t>(c));
  return data;
}

struct Case {
  WORD code;
  Bytes data;
  std::string text;
};

void ExpectCases(std::span<const Case> cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    int result = -1;
    EXPECT_EQ(Describe(cases[i].code, cases[i].data, &result), cases[i].text) << "case " << i;
    EXPECT_EQ(result, 1) << "case " << i;
  }
}

constexpr WORD kSystem = kIpmiSystemEventRecord;

TEST(IpmiSelEventTest, ThresholdEvents) {
  const Case cases[] = {
      // Converted values from the SDR stand for the raw bytes.
      {kSystem,
       Data(Event(0x01, 0x30, 0x01, 0x59, 0x5F, 0x5A), "CPU Temp", "95.00 degrees C",
            "90.00 degrees C"),
       "Temperature sensor 'CPU Temp' (#0x30): Upper Critical - going high, Asserted; reading "
       "95.00 degrees C, threshold 90.00 degrees C"},
      // No SDR: no name, the raw trigger reading and threshold.
      {kSystem, Data(Event(0x04, 0x40, 0x01, 0x52, 0x0A, 0x0C)),
       "Fan sensor #0x40: Lower Critical - going low, Asserted; reading raw 0x0A, threshold raw "
       "0x0C"},
      // A deassertion whose event data 2 and 3 hold nothing.
      {kSystem, Data(Event(0x02, 0x60, 0x81, 0x07), "12V"),
       "Voltage sensor '12V' (#0x60): Upper Non-critical - going high, Deasserted"},
      // Only the reading in byte 2, converted.
      {kSystem, Data(Event(0x02, 0x60, 0x01, 0x40, 0xA2), "12V", "9.72 Volts"),
       "Voltage sensor '12V' (#0x60): Lower Non-critical - going low, Asserted; reading 9.72 "
       "Volts"},
      // OEM codes in bytes 2 and 3 of a threshold event are not values.
      {kSystem, Data(Event(0x01, 0x31, 0x01, 0xA9, 0x12, 0x34), "Inlet Temp"),
       "Temperature sensor 'Inlet Temp' (#0x31): Upper Critical - going high, Asserted; event "
       "data 2 0x12, event data 3 0x34"},
      // An offset past the threshold list.
      {kSystem, Data(Event(0x01, 0x30, 0x01, 0x0C)),
       "Temperature sensor #0x30: Event type 0x01, offset 0x0C, Asserted"},
  };
  ExpectCases(cases);
}

TEST(IpmiSelEventTest, DiscreteEvents) {
  const Case cases[] = {
      // Sensor-specific (table of the sensor type).
      {kSystem, Data(Event(0x08, 0x50, 0x6F, 0x01), "PSU 1"),
       "Power Supply sensor 'PSU 1' (#0x50): Power Supply Failure detected, Asserted"},
      {kSystem, Data(Event(0x08, 0x51, 0xEF, 0x00), "PSU 2"),
       "Power Supply sensor 'PSU 2' (#0x51): Presence detected, Deasserted"},
      {kSystem, Data(Event(0x05, 0x70, 0x6F, 0x00)),
       "Physical Security sensor #0x70: General Chassis Intrusion, Asserted"},
      {kSystem, Data(Event(0x2C, 0x01, 0x6F, 0x07)),
       "FRU State sensor #0x01: FRU Communication Lost, Asserted"},
      // The DIMM number as a sensor-specific extension in byte 3.
      {kSystem, Data(Event(0x0C, 0x61, 0x6F, 0x31, 0xFF, 0x02), "DIMM A"),
       "Memory sensor 'DIMM A' (#0x61): Uncorrectable ECC / other uncorrectable memory error, "
       "Asserted; event data 3 0x02"},
      // Generic discrete types (by event/reading type).
      {kSystem, Data(Event(0x08, 0x52, 0x0B, 0x01), "PS Redundancy"),
       "Power Supply sensor 'PS Redundancy' (#0x52): Redundancy Lost, Asserted"},
      {kSystem, Data(Event(0x15, 0x09, 0x08, 0x00)),
       "Module / Board sensor #0x09: Device Removed / Device Absent, Asserted"},
      // Previous state and severity in byte 2.
      {kSystem, Data(Event(0x0B, 0x11, 0x07, 0x42, 0x10)),
       "Other Units-based Sensor sensor #0x11: Transition to Critical from less severe, "
       "Asserted; event data 2 0x10"},
      {kSystem, Data(Event(0x02, 0x62, 0x0C, 0x03)),
       "Voltage sensor #0x62: D3 Power State, Asserted"},
      // Values belong to threshold events only.
      {kSystem, Data(Event(0x08, 0x50, 0x6F, 0x01), "PSU 1", "12.00 Volts", "11.00 Volts"),
       "Power Supply sensor 'PSU 1' (#0x50): Power Supply Failure detected, Asserted"},
  };
  ExpectCases(cases);
}

TEST(IpmiSelEventTest, CodesTheTablesDoNotKnowPrintTheirNumbers) {
  const Case cases[] = {
      // Sensor types reserved and OEM.
      {kSystem, Data(Event(0x2D, 0x01, 0x6F, 0x03)),
       "Unknown (0x2D) sensor #0x01: Sensor-specific offset 0x03, Asserted"},
      {kSystem, Data(Event(0x00, 0x01, 0x03, 0x01)),
       "Unknown (0x00) sensor #0x01: State Asserted, Asserted"},
      {kSystem, Data(Event(0xC5, 0x02, 0x70, 0x02), "Board OEM"),
       "OEM (0xC5) sensor 'Board OEM' (#0x02): OEM event type 0x70, offset 0x02, Asserted"},
      // A sensor type without sensor-specific offsets, an offset past a
      // list, and one the table reserves inside a list.
      {kSystem, Data(Event(0x0A, 0x03, 0x6F, 0x00)),
       "Cooling Device sensor #0x03: Sensor-specific offset 0x00, Asserted"},
      {kSystem, Data(Event(0x08, 0x50, 0x6F, 0x0F)),
       "Power Supply sensor #0x50: Sensor-specific offset 0x0F, Asserted"},
      {kSystem, Data(Event(0x23, 0x04, 0x6F, 0x04)),
       "Watchdog 2 sensor #0x04: Sensor-specific offset 0x04, Asserted"},
      // Event/reading types the tables do not hold.
      {kSystem, Data(Event(0x01, 0x30, 0x0D, 0x00)),
       "Temperature sensor #0x30: Event type 0x0D, offset 0x00, Asserted"},
      {kSystem, Data(Event(0x01, 0x30, 0x00, 0x05)),
       "Temperature sensor #0x30: Event type 0x00, offset 0x05, Asserted"},
  };
  ExpectCases(cases);
}

TEST(IpmiSelEventTest, OemAndOtherRecordTypesInHex) {
  IpmiSelRecord timestamped;
  timestamped.bytes = {0x09, 0x00, 0xC1, 0x10, 0x20, 0x30, 0x40, 0xA2,
                       0x02, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0xFE};
  IpmiSelRecord untimed;
  untimed.bytes = {0x0A, 0x00, 0xE0, 0x00, 0x11, 0x22, 0x33, 0x44,
                   0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
  IpmiSelRecord reserved = untimed;
  reserved.bytes[2] = 0x10;
  const Case cases[] = {
      {0xC1, Data(timestamped),
       "OEM record type 0xC1: manufacturer ID 0x0002A2, data 01 02 03 04 05 FE"},
      {0xDF, Data(timestamped),
       "OEM record type 0xDF: manufacturer ID 0x0002A2, data 01 02 03 04 05 FE"},
      {0xE0, Data(untimed), "OEM record type 0xE0: data 00 11 22 33 44 55 66 77 88 99 AA BB CC"},
      {0xFF, Data(untimed), "OEM record type 0xFF: data 00 11 22 33 44 55 66 77 88 99 AA BB CC"},
      {0x10, Data(reserved), "Record type 0x10: data 00 11 22 33 44 55 66 77 88 99 AA BB CC"},
      {0x0102, Data(reserved), "Record type 0x102: data 00 11 22 33 44 55 66 77 88 99 AA BB CC"},
  };
  ExpectCases(cases);
}

TEST(IpmiSelEventTest, TextsFromTheBmcAreBoundedAndPrintable) {
  const IpmiSelRecord fan = Event(0x04, 0x40, 0x01, 0x52, 0x0A, 0x0C);
  const Case cases[] = {
      // Control and non-ASCII bytes never reach the line.
      {kSystem, RawData(fan, std::string("Fan\n1\x80", 6) + '\0' + "10\t RPM" + '\0'),
       "Fan sensor 'Fan?1?' (#0x40): Lower Critical - going low, Asserted; reading 10? RPM, "
       "threshold raw 0x0C"},
      // A name past 16 characters prints 16; the next string still begins
      // after its NUL.
      {kSystem, RawData(fan, std::string("ABCDEFGHIJKLMNOPQRST") + '\0' + "500 RPM" + '\0'),
       "Fan sensor 'ABCDEFGHIJKLMNOP' (#0x40): Lower Critical - going low, Asserted; reading "
       "500 RPM, threshold raw 0x0C"},
      // Strings without a NUL up to the end of the variable data.
      {kSystem, RawData(fan, std::string(kEventDataSize, 'N')),
       "Fan sensor 'NNNNNNNNNNNNNNNN' (#0x40): Lower Critical - going low, Asserted; reading raw "
       "0x0A, threshold raw 0x0C"},
      // No event data at all: a zero record still has a text.
      {kSystem, {}, "Unknown (0x00) sensor #0x00: Event type 0x00, offset 0x00, Asserted"},
  };
  ExpectCases(cases);
}

// Every table text fits one description with the longest name and values
// the layout allows and both extra bytes, so no line is ever cut.
TEST(IpmiSelEventTest, LongestLinesFit) {
  const std::string name(kIpmiMaxSensorNameLength, 'n');
  const std::string reading(kIpmiMaxValueTextLength, 'r');
  const std::string threshold(kIpmiMaxValueTextLength, 't');
  for (unsigned type = 0; type <= 0xFF; ++type) {
    for (unsigned event_type : {0x01u, 0x02u, 0x07u, 0x0Au, 0x0Bu, 0x6Fu, 0x70u}) {
      for (unsigned offset = 0; offset <= 0x0F; ++offset) {
        const IpmiSelRecord sel = Event(static_cast<std::uint8_t>(type), 0xFF,
                                        static_cast<std::uint8_t>(0x80 | event_type),
                                        static_cast<std::uint8_t>(0xF0 | offset), 0xAA, 0xBB);
        const std::string text =
            Describe(kSystem, BuildIpmiEventData(sel, 3, name, reading, threshold));
        ASSERT_LT(text.size(), kDescriptionSize - 1) << text;
        ASSERT_TRUE(text.ends_with("event data 2 0xAA, event data 3 0xBB")) << text;
        if (event_type == kIpmiThresholdEventType) {
          ASSERT_NE(text.find("; reading " + reading + ", threshold " + threshold), text.npos)
              << text;
        }
      }
    }
  }
}

TEST(IpmiSelEventTest, OtherClassesKeepTheirTexts) {
  // The neighbours of the IPMI class have no family.
  for (WORD event_class : {WORD{0x01FF}, WORD{0x0201}}) {
    char buffer[kDescriptionSize];
    const Bytes data = Data(Event(0x01, 0x30, 0x01, 0x59, 0x5F, 0x5A));
    std::array<BYTE, kEventDataSize> block{};
    std::memcpy(block.data(), data.data(), data.size());
    EXPECT_EQ(DescribeEvent(event_class, kSystem, block.data(), buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer),
              "Unknown Event (Class " + std::to_string(event_class) + ", Code 2)");
  }
}

TEST(IpmiEventRecordTest, SelRecordFields) {
  const IpmiSelRecord sel =
      MakeIpmiSystemEvent(0xA1B2, 0x5F112233, 0x0041, 0x01, 0x30, 0x81, 0x59, 0x5F, 0x5A);
  EXPECT_EQ(sel.bytes,
            (std::array<std::uint8_t, 16>{0xB2, 0xA1, 0x02, 0x33, 0x22, 0x11, 0x5F, 0x41, 0x00,
                                          0x04, 0x01, 0x30, 0x81, 0x59, 0x5F, 0x5A}));
  EXPECT_EQ(sel.RecordId(), 0xA1B2);
  EXPECT_EQ(sel.Timestamp(), 0x5F112233u);
  EXPECT_TRUE(sel.HasTimestamp());
  EXPECT_EQ(sel.GeneratorId(), 0x0041);
  EXPECT_TRUE(sel.IsDeassertion());
  EXPECT_EQ(sel.EventType(), kIpmiThresholdEventType);
  EXPECT_EQ(sel.EventOffset(), 9);
  EXPECT_EQ(sel.EventData2Use(), 1);
  EXPECT_EQ(sel.EventData3Use(), 1);

  EXPECT_TRUE(IsIpmiPreInitTimestamp(0x00000824));
  EXPECT_TRUE(IsIpmiPreInitTimestamp(kIpmiPreInitTimestampLimit));
  EXPECT_FALSE(IsIpmiPreInitTimestamp(kIpmiPreInitTimestampLimit + 1));
  IpmiSelRecord oem = sel;
  oem.bytes[2] = 0xE5;
  EXPECT_FALSE(oem.HasTimestamp());
}

TEST(IpmiEventRecordTest, BuildAndParseRoundTrip) {
  const IpmiSelRecord sel = MakeIpmiSystemEvent(1, 2, 0x20, 0x04, 0x40, 0x01, 0x52, 0x0A, 0x0C);
  const Bytes data = BuildIpmiEventData(sel, kIpmiNameFromSdr | kIpmiValuesConverted, "Fan 1",
                                        "500 RPM", "600 RPM");
  EXPECT_EQ(data.size(), 16u + 1 + 6 + 8 + 8);
  const std::optional<IpmiEventData> parsed = ParseIpmiEventData(data);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sel, sel);
  EXPECT_EQ(parsed->flags, kIpmiNameFromSdr | kIpmiValuesConverted);
  EXPECT_EQ(parsed->sensor_name, "Fan 1");
  EXPECT_EQ(parsed->reading, "500 RPM");
  EXPECT_EQ(parsed->threshold, "600 RPM");

  // Texts are cut to their limits and at an inner NUL; the largest entry is
  // the layout's maximum.
  const std::string long_text(40, 'x');
  const Bytes longest = BuildIpmiEventData(sel, 0, long_text, long_text, long_text);
  EXPECT_EQ(longest.size(), kIpmiMaxEventDataSize);
  const std::optional<IpmiEventData> cut = ParseIpmiEventData(longest);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->sensor_name, std::string(kIpmiMaxSensorNameLength, 'x'));
  EXPECT_EQ(cut->threshold, std::string(kIpmiMaxValueTextLength, 'x'));
  const Bytes with_nul = BuildIpmiEventData(sel, 0, std::string("CPU\0Temp", 8));
  const std::optional<IpmiEventData> inner = ParseIpmiEventData(with_nul);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->sensor_name, "CPU");
  EXPECT_EQ(inner->reading, "");

  // Too short for the SEL record and the flags; just long enough.
  EXPECT_FALSE(ParseIpmiEventData(std::span(data).first(kIpmiSensorNameOffset - 1)));
  const std::optional<IpmiEventData> bare =
      ParseIpmiEventData(std::span(data).first(kIpmiSensorNameOffset));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->sensor_name, "");
}

}  // namespace
}  // namespace zx::mgmtlog
