// A SEL record as a management-log record: the severity of each kind of
// event, the header's times, and the event data the module's decoder reads.
#include "ipmi/sel_record.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "zxwmisys/mgmtlog/ipmi_event_record.h"

namespace zx::ipmi {
namespace {

SelBytes Event(std::uint8_t type, std::uint8_t dir_type, std::uint8_t data1,
               std::uint32_t stamp = 0x00000010, std::uint8_t data2 = 0xFF,
               std::uint8_t data3 = 0xFF) {
  return mgmtlog::MakeIpmiSystemEvent(7, stamp, 0x0020, type, 0x30, dir_type, data1, data2, data3)
      .bytes;
}

TEST(SelRecordSeverity, FollowsTheKindOfEvent) {
  SelBytes oem = Event(0x01, 0x01, 0x09);
  oem[2] = 0xC1;
  const struct {
    const char* what;
    SelBytes sel;
    SensorState judged;
    std::uint8_t severity;
  } cases[] = {
      {"upper non-critical going high", Event(0x01, 0x01, 0x57), SensorState::kCritical, 9},
      {"lower non-critical going low", Event(0x04, 0x01, 0x50), SensorState::kCritical, 9},
      {"upper critical going high", Event(0x01, 0x01, 0x59), SensorState::kNominal, 15},
      {"lower non-recoverable going low", Event(0x04, 0x01, 0x04), SensorState::kNominal, 15},
      {"upper critical deasserted", Event(0x01, 0x81, 0x59), SensorState::kCritical, 2},
      {"redundancy lost", Event(0x08, 0x0B, 0x01), SensorState::kCritical, 9},
      {"redundancy degraded", Event(0x08, 0x0B, 0x02), SensorState::kNominal, 9},
      {"non-redundant, insufficient", Event(0x08, 0x0B, 0x05), SensorState::kNominal, 15},
      {"fully redundant", Event(0x08, 0x0B, 0x00), SensorState::kCritical, 2},
      {"power supply failure, judged critical", Event(0x08, 0x6F, 0x01), SensorState::kCritical,
       15},
      {"presence, judged warning", Event(0x08, 0x6F, 0x00), SensorState::kWarning, 9},
      {"boot event, judged unknown", Event(0x12, 0x6F, 0x01), SensorState::kUnknown, 2},
      {"an OEM record", oem, SensorState::kCritical, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(EventSeverity(c.sel, c.judged), c.severity) << c.what;
}

TEST(SelRecordLayout, HeaderTimesAndEventDataAsTheDecoderReadsThem) {
  setenv("TZ", "UTC", 1);
  tzset();
  Sensor linear;
  linear.name = "CPU Temp";
  linear.convertible = true;
  linear.m = 1;
  linear.units = "degrees C";
  Sensor raw_only = linear;
  raw_only.convertible = false;

  // 2023-11-14 22:13:20 UTC; a threshold event with reading and threshold.
  const SelBytes dated = Event(0x01, 0x01, 0x59, 1700000000u, 95, 90);
  auto record = BuildLogRecord(41, dated, &linear, kSeverityCritical);
  ASSERT_GE(record.size(), 28u);
  EXPECT_EQ(record[0] | (record[1] << 8), static_cast<int>(record.size()));
  EXPECT_EQ(record[2], 41);
  EXPECT_EQ(record[6], 1);   // HdrID
  EXPECT_EQ(record[7], 15);  // Severity
  EXPECT_EQ(record[8] | (record[9] << 8), 0x0200);
  EXPECT_EQ(record[10] | (record[11] << 8), 0x02);  // the SEL record type
  const std::vector<std::uint8_t> when(record.begin() + 12, record.begin() + 18);
  EXPECT_EQ(when, (std::vector<std::uint8_t>{20, 23, 11, 14, 22, 13}));
  EXPECT_TRUE(std::equal(record.begin() + 12, record.begin() + 18, record.begin() + 18));
  EXPECT_EQ(record[24], 1);  // Count
  auto data = mgmtlog::ParseIpmiEventData(std::span<const std::uint8_t>(record).subspan(28));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->sel.bytes, dated);
  EXPECT_EQ(data->flags, kFlagNameFromSdr | kFlagConvertedValues);
  EXPECT_EQ(data->sensor_name, "CPU Temp");
  EXPECT_EQ(data->reading, "95.00 degrees C");
  EXPECT_EQ(data->threshold, "90.00 degrees C");

  // Pre-init time stamp: no time recorded; a sensor without linear
  // factors: the raw values, not marked converted; no SDR: no name.
  record = BuildLogRecord(42, Event(0x01, 0x01, 0x59, 0x20000000u, 95, 90), &raw_only, 15);
  EXPECT_EQ(record[12], 0);
  EXPECT_EQ(record[18], 0);
  data = mgmtlog::ParseIpmiEventData(std::span<const std::uint8_t>(record).subspan(28));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->flags, kFlagNameFromSdr);
  EXPECT_EQ(data->reading, "95");
  EXPECT_EQ(data->threshold, "90");
  record = BuildLogRecord(43, Event(0x12, 0x6F, 0x01), nullptr, 2);
  data = mgmtlog::ParseIpmiEventData(std::span<const std::uint8_t>(record).subspan(28));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->flags, 0);
  EXPECT_TRUE(data->sensor_name.empty());
  EXPECT_TRUE(data->reading.empty());
}

}  // namespace
}  // namespace zx::ipmi
