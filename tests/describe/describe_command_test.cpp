// `zxwmi describe`: one event from the arguments, a batch from standard
// input, JSON output, malformed lines and usage errors.
#include "tools/zxwmi/describe_command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zx::zxwmi {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome Describe(const std::vector<std::string>& args, bool json = false,
                 const std::string& input = {}) {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  const int status = RunDescribeCommand(args, json, in, out, err);
  return {status, out.str(), err.str()};
}

TEST(DescribeCommandTest, OneEventFromTheArguments) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"2", "1", "010000030829"},
       "System Overheating (Zone 3, Location Ambient, Temperature 41C)\n"},
      {{"11", "21"}, "Mismatched Power Supply Installed\n"},
      {{"33", "1", ""}, "Quelvan Cleared ()\n"},
      {{"33", "2", "6e6F7465"}, "Maintenance note: note\n"},  // digits of either case
      {{"12", "1"}, "Unknown Event (Class 12, Code 1)\n"},
      {{"65535", "65535", std::string(456, 'f')}, "Unknown Event (Class 65535, Code 65535)\n"},
  };
  for (const auto& c : cases) {
    const Outcome run = Describe(c.args);
    EXPECT_EQ(run.status, 0) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST(DescribeCommandTest, UsageErrors) {
  const std::vector<std::string> cases[] = {
      {},
      {"2"},
      {"2", "1", "00", "extra"},
      {"x", "1"},
      {"2", "-1"},
      {"2", "+1"},
      {"65536", "1"},
      {"2", "1", "0"},                    // odd number of digits
      {"2", "1", "0g"},                   // not hexadecimal
      {"2", "1", std::string(458, '0')},  // 229 bytes
  };
  for (const auto& args : cases) {
    const Outcome run = Describe(args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("usage: zxwmi describe"), std::string::npos);
  }
}

TEST(DescribeCommandTest, BatchGoesOnPastMalformedLines) {
  const std::string input =
      "2 1 010000030829\n"
      "2 1 01000003082\n"  // odd digit count
      "\n"                 // blank: skipped
      "11 2 0003\r\n"      // line copied from Windows
      "seven 1 00\n"
      "4 1 ff 00\n"  // too many words
      "  0\t0  \n"
      "3\n";
  const Outcome run = Describe({"-"}, false, input);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "System Overheating (Zone 3, Location Ambient, Temperature 41C)\n"
            "Real-Time Clock Battery Failing (Chassis 3)\n"
            "Empty\n");
  std::istringstream errors(run.err);
  std::vector<std::string> lines;
  for (std::string line; std::getline(errors, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << run.err;
  EXPECT_EQ(lines[0].rfind("zxwmi describe: line 2: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("zxwmi describe: line 5: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("zxwmi describe: line 6: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("zxwmi describe: line 8: ", 0), 0u) << lines[3];
  EXPECT_NE(lines[1].find("seven 1 00"), std::string::npos) << "names the line's text";
}

TEST(DescribeCommandTest, BatchOfWellFormedLinesSucceeds) {
  const Outcome run = Describe({"-"}, false, "0 0\n1 5\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Empty\nReserved\n");
  EXPECT_EQ(run.err, "");
}

TEST(DescribeCommandTest, JsonGivesOneStringLiteralPerLine) {
  // A maintenance note with a quote, a backslash, a line feed and a byte that
  // is not ASCII (widened as the module widens it, Latin-1).
  const Outcome run = Describe({"-"}, true, "33 2 22615c0a62c4\n0 0\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "\"Maintenance note: \\\"a\\\\\\nb\xC3\x84\"\n\"Empty\"\n");
  const Outcome one = Describe({"11", "21"}, true);
  EXPECT_EQ(one.out, "\"Mismatched Power Supply Installed\"\n");
}

}  // namespace
}  // namespace zx::zxwmi
