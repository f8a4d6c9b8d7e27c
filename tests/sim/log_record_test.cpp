#include "sim/log_record.h"

#include <gtest/gtest.h>

namespace zx::sim {
namespace {

TEST(SimLogRecord, HeaderFieldsSitAtTheirOffsets) {
  RecordFields f;
  f.event_id = 0x01020304;
  f.severity = kSeverityCaution;
  f.event_class = 0x0203;
  f.code = 0x0405;
  f.created = RecordTime{2023, 8, 17, 1, 23};
  f.updated = RecordTime{1999, 12, 31, 23, 59};
  f.count = 0x0A0B0C0D;
  f.data = {0xAA, 0xBB, 0xCC};
  const auto r = BuildRecord(f);
  const std::vector<std::uint8_t> expected = {
      31, 0,  0x04, 0x03, 0x02, 0x01, 1,  9,  0x03, 0x02, 0x05, 0x04, 20,   23,   8,   17,
      1,  23, 19,   99,   12,   31,   23, 59, 0x0D, 0x0C, 0x0B, 0x0A, 0xAA, 0xBB, 0xCC};
  EXPECT_EQ(r, expected);
  const auto back = ParseRecord(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->event_id, f.event_id);
  EXPECT_EQ(back->created, f.created);
  EXPECT_EQ(back->updated, f.updated);
  EXPECT_EQ(back->count, f.count);
  EXPECT_EQ(back->data, f.data);
}

TEST(SimLogRecord, AbsentTimesLeaveYearBytesZero) {
  RecordFields f;
  f.event_class = 33;
  f.code = 1;
  const auto r = BuildRecord(f);
  EXPECT_EQ(r[12], 0);
  EXPECT_EQ(r[18], 0);
  const auto back = ParseRecord(r);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->created);
  EXPECT_FALSE(back->updated);

  // Bytes that name no moment read as no time, so that what reads builds
  // again (the builder refuses such times).
  f.created = RecordTime{2024, 2, 29, 23, 59};
  auto odd = BuildRecord(f);
  odd[14] = 13;  // month 13
  odd[18] = 20;
  odd[19] = 24;
  odd[20] = 2;
  odd[21] = 30;  // 30 February
  const auto read = ParseRecord(odd);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->created);
  EXPECT_FALSE(read->updated);
  EXPECT_NO_THROW(BuildRecord(*read));
  EXPECT_EQ(FormatRecordTime(*ParseRecord(BuildRecord(f))->created), "2024-02-29 23:59");
}

TEST(SimLogRecord, SizeLimits) {
  RecordFields f;
  f.data.assign(kMaxEventDataSize, 1);
  EXPECT_EQ(BuildRecord(f).size(), kMaxRecordSize);
  f.data.push_back(1);
  EXPECT_THROW(BuildRecord(f), std::length_error);
  EXPECT_FALSE(ParseRecord(std::vector<std::uint8_t>(27, 0)));
  // A length field beyond the bytes present reads only what is there.
  auto r = BuildRecord(RecordFields{});
  r[0] = 200;
  r.push_back(7);
  EXPECT_EQ(ParseRecord(r)->data, std::vector<std::uint8_t>{7});
  // Nor beyond the largest record, whatever the length field says.
  r = BuildRecord(RecordFields{});
  r[0] = 0xFF;
  r[1] = 0xFF;
  r.resize(400, 9);
  EXPECT_EQ(ParseRecord(r)->data.size(), kMaxEventDataSize);
}

TEST(SimLogRecord, ParsesTimeText) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"2024-02-29 23:59", true},  {"2023-02-29 10:00", false}, {"2024-13-01 10:00", false},
      {"2024-01-01 24:00", false}, {"2024-01-01 10:60", false}, {"2024-1-01 10:00", false},
      {"2024-01-01T10:00", false}, {"0099-01-01 10:00", false}, {"", false},
      {"2024-01-01 10:0x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRecordTime(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(FormatRecordTime(*ParseRecordTime("2024-02-29 07:05")), "2024-02-29 07:05");
}

TEST(SimLogRecord, ParsesHex) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  const Case cases[] = {
      {"", std::vector<std::uint8_t>{}},
      {"0a1B", std::vector<std::uint8_t>{0x0A, 0x1B}},
      {"0a 1b:2c", std::vector<std::uint8_t>{0x0A, 0x1B, 0x2C}},
      {"abc", std::nullopt},
      {"a bc", std::nullopt},
      {"zz", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHex(c.text), c.bytes) << c.text;
  EXPECT_EQ(FormatHex(std::vector<std::uint8_t>{0x00, 0xAB}), "00ab");
}

}  // namespace
}  // namespace zx::sim
