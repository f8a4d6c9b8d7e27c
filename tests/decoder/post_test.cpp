// Class 10, POST messages: the message string with its white space collapsed.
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

// Checks how a class 10 message is tidied and placed after its fixed prefix, first with short
// strings, then with one that fills the data, and last with the shared sweep.
TEST(PostEventTest, Templates) {
  // The string starts at byte 1, and byte 0 never shows in the text. Runs of white space become
  // one space and those at either end vanish, so a blank message leaves only the prefix with its
  // trailing space.
  const EventCase cases[] = {
      {10, 1, EventBytes{0xAA}.Str("  Memory\t error \r\n 201 "), "POST Error: Memory error 201"},
      {10, 1, EventBytes{0}.Str("1785-Drive Array not Configured"),
       "POST Error: 1785-Drive Array not Configured"},
      {10, 1, EventBytes{'x'}.Str(""), "POST Error: "},
      {10, 1, EventBytes{'x'}.Str(" \t\v\f "), "POST Error: "},
      {10, 2, EventBytes{0}.Str("text"), "Unknown Event (Class 10, Code 2)", 0},
  };
  ExpectCases(cases);
}

TEST(PostEventTest, MessageRunningToTheEndOfTheData) {
  EXPECT_EQ(Describe(10, 1, EventBytes{0}.FillTo('m')), "POST Error: " + std::string(227, 'm'));
}

TEST(PostEventTest, EveryCodeStaysInBounds) { testing::ExpectEveryCodeStaysInBounds(10); }

}  // namespace
}  // namespace zx::mgmtlog
