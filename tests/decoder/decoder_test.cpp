// The dispatcher: selection by class, the classes it answers itself, the
// generic text, and the caller's buffer (zeroed, cut, NUL-terminated).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tests/decoder/decoder_cases.h"
#include "zxwmisys/mgmtlog/event_decoder.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {
namespace {

using testing::Describe;
using testing::EventBytes;
using testing::EventCase;

TEST(DecoderTest, ClassesOfTheDispatcher) {
  const EventCase cases[] = {
      {0, 0, {}, "Empty", 1},
      {0, 77, EventBytes{1, 2, 3}, "Empty", 1},
      {1, 65535, {}, "Reserved", 1},
      {4, 1, EventBytes{2}, "Accelerator Cache Memory Parity Error (Socket 2)", 1},
      {4, 1, EventBytes{255}, "Accelerator Cache Memory Parity Error (Socket Unknown)", 1},
      {4, 2, EventBytes{2}, "Unknown Event (Class 4, Code 2)", 0},
      {13, 1, {}, "Vigrel Detected by System ROM", 1},
      {13, 2, EventBytes{}.Str("Task 7 hung"), "Vigrel Lockup Detected: Task 7 hung", 1},
      {13, 3, {}, "Vigrel Reset Limit Detected by System ROM", 1},
      {13, 4, {}, "Unknown Event (Class 13, Code 4)", 0},
      {32, 1, EventBytes{}.Str("2.40 to 2.52"), "ROM flashed (2.40 to 2.52)", 1},
      {32, 2, {}, "Unknown Event (Class 32, Code 2)", 0},
      {33, 1, EventBytes{}.Str("by admin"), "Quelvan Cleared (by admin)", 1},
      {33, 1, {}, "Quelvan Cleared ()", 1},
      {33, 2, EventBytes{}.Str("fan swapped"), "Maintenance note: fan swapped", 1},
      {33, 3, {}, "Unknown Event (Class 33, Code 3)", 0},
  };
  for (const EventCase& c : cases) {
    int result = -1;
    EXPECT_EQ(Describe(c.event_class, c.code, c.data, &result), c.text)
        << "class " << c.event_class << " code " << c.code;
    EXPECT_EQ(result, c.result) << "class " << c.event_class << " code " << c.code;
  }
}

TEST(DecoderTest, ClassesWithoutFamilyGetTheGenericText) {
  for (WORD event_class :
       std::initializer_list<WORD>{12, 15, 16, 21, 31, 35, 36, 38, 1000, 65535}) {
    int result = -1;
    const std::string text = Describe(event_class, 1, EventBytes{1, 0, 0, 3}, &result);
    EXPECT_EQ(text, "Unknown Event (Class " + std::to_string(event_class) + ", Code 1)");
    EXPECT_EQ(result, 0);
  }
  int result = -1;
  EXPECT_EQ(Describe(12, 65535, {}, &result), "Unknown Event (Class 12, Code 65535)");
}

TEST(DecoderTest, RecordGivesClassCodeAndData) {
  std::array<BYTE, kRecordSize> record{};
  record[0] = 40;  // length, not read
  record[8] = 33;  // class, little-endian
  record[10] = 2;  // code
  const char note[] = "swap";
  std::memcpy(record.data() + kEventDataOffset, note, sizeof note);
  char buffer[256];
  EXPECT_EQ(GetEventDescription(record.data(), buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "Maintenance note: swap");

  record[8] = 0x0C;
  record[9] = 0x01;  // class 268
  EXPECT_EQ(GetEventDescription(record.data(), buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "Unknown Event (Class 268, Code 2)");

  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(GetEventDescription(nullptr, buffer, sizeof buffer), 0);
  EXPECT_EQ(buffer[0], '\0');
}

TEST(DecoderTest, WholeBufferIsZeroedAndLongTextsAreCut) {
  // A maintenance note that fills the whole variable data: no NUL inside it.
  std::array<BYTE, kEventDataSize> data{};
  data.fill('n');
  std::vector<char> buffer(300, 'x');
  EXPECT_EQ(DescribeEvent(33, 2, data.data(), buffer.data(), 300), 1);
  const std::string expected = "Maintenance note: " + std::string(228, 'n');
  EXPECT_EQ(std::string(buffer.data()), expected);
  for (std::size_t i = expected.size(); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '\0') << i;

  // The same into buffers shorter than the text.
  for (DWORD length : {1u, 5u, 18u, 64u, 200u}) {
    std::vector<char> small(length + 4, 'x');
    EXPECT_EQ(DescribeEvent(33, 2, data.data(), small.data(), length), 1);
    EXPECT_EQ(std::string(small.data()), expected.substr(0, length - 1)) << length;
    EXPECT_EQ(small[length], 'x') << "wrote past the buffer of " << length;
  }
  // A buffer of length 0 is not touched; the result still says what was decoded.
  char untouched = 'x';
  EXPECT_EQ(DescribeEvent(12, 1, data.data(), &untouched, 0), 0);
  EXPECT_EQ(untouched, 'x');
}

TEST(DecoderTest, NullDataReadsAsZeros) {
  char buffer[256];
  EXPECT_EQ(DescribeEvent(4, 1, nullptr, buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "Accelerator Cache Memory Parity Error (Socket 0)");
  EXPECT_EQ(DescribeEvent(33, 1, nullptr, buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "Quelvan Cleared ()");
}

}  // namespace
}  // namespace zx::mgmtlog
