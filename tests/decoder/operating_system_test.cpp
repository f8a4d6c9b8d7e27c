// Class 14, operating system: failures, shutdown reasons, fatal exceptions,
// NMI switches and blade-enclosure shutdowns.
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

// Checks the exact text decoded for class 14 events. Table rows pair a class, a code and raw bytes
// with the expected description and go through ExpectCases, while strings that fill the data go
// through Describe, since their expected text is built from repeated characters. The last test
// hands the class to a shared sweep.
TEST(OperatingSystemEventTest, Templates) {
  // Code 5 takes its slot from byte 3 and its wording from byte 4: 13 is a network component, 14 a
  // blade, and the neighbours 12 and 15 give the unknown text. Missing data still yields a
  // description, so code 1 without bytes ends in empty parentheses.
  const EventCase cases[] = {
      {14, 1, EventBytes{}.Str("Kernel panic"), "Operating System failure (Kernel panic)"},
      {14, 1, {}, "Operating System failure ()"},
      {14, 3, EventBytes{14}.Str("Page fault"), "Fatal Exception (Number 14, Cause Page fault)"},
      {14, 3, EventBytes{255}.Str(""), "Fatal Exception (Number Unknown, Cause )"},
      {14, 4, {}, "User Initiated NMI Switch"},
      {14, 6, {}, "User Remotely Initiated NMI Switch"},
      {14,
       5,
       {0, 0, 0, 3, 13},
       "Server Blade Enclosure Network Component Shutdown Via Power Management Software (Slot 3)"},
      {14,
       5,
       {0, 0, 0, 255, 14},
       "Server Blade Enclosure Blade Shutdown Via Power Management Software (Slot Unknown)"},
      {14, 5, {0, 0, 0, 3, 12}, "Unknown Event (Class 14, Code 5)", 0},
      {14, 5, {0, 0, 0, 3, 15}, "Unknown Event (Class 14, Code 5)", 0},
      {14, 0, {}, "Unknown Event (Class 14, Code 0)", 0},
      {14, 7, {}, "Unknown Event (Class 14, Code 7)", 0},
  };
  ExpectCases(cases);
}

TEST(OperatingSystemEventTest, ShutdownReasons) {
  // The high bit is not a plain aborted flag over the low reasons: fan failure is 0x01 but its
  // abort 0x82, power supply 0x04 but 0x88, and 0x85 and 0x86 are initiations. The plain-text rows
  // cover the gap at 0x87 and the values beside each run.
  const EventCase cases[] = {
      {14, 2, {0x01}, "Automatic Operating System Shutdown Initiated Due to Fan Failure"},
      {14, 2, {0x02}, "Automatic Operating System Shutdown Initiated Due to Overheat Condition"},
      {14, 2, {0x03}, "Automatic Operating System Shutdown Initiated Due to VRM Failure"},
      {14, 2, {0x04}, "Automatic Operating System Shutdown Initiated Due to Power Supply Failure"},
      {14, 2, {0x81}, "Automatic Operating System Shutdown Aborted"},
      {14, 2, {0x82}, "Automatic Operating System Shutdown Due to Fan Failure Aborted"},
      {14, 2, {0x83}, "Automatic Operating System Shutdown Due to Overheat Aborted"},
      {14, 2, {0x84}, "Automatic Operating System Shutdown Due to VRM Failure Aborted"},
      {14, 2, {0x85}, "Automatic Operating System Shutdown Initiated by a Soft Power Down"},
      {14, 2, {0x86}, "Automatic Operating System Shutdown Initiated by Software Vigrel"},
      {14, 2, {0x88}, "Automatic Operating System Shutdown Due to Power Supply Failure Aborted"},
      // Any other reason gives the plain text.
      {14, 2, {0x87}, "Automatic Operating System Shutdown"},
      {14, 2, {0x00}, "Automatic Operating System Shutdown"},
      {14, 2, {0x05}, "Automatic Operating System Shutdown"},
      {14, 2, {0x80}, "Automatic Operating System Shutdown"},
      {14, 2, {0x89}, "Automatic Operating System Shutdown"},
      {14, 2, {0xFF}, "Automatic Operating System Shutdown"},
  };
  ExpectCases(cases);
}

TEST(OperatingSystemEventTest, StringsRunningToTheEndOfTheData) {
  // 228 characters fill the description exactly: 255 with its NUL.
  const std::string failure = Describe(14, 1, EventBytes{}.FillTo('f'));
  // The prefix takes 26 characters, so 26 + 228 + 1 gives 255 and the closing parenthesis just
  // fits.
  EXPECT_EQ(failure, "Operating System failure (" + std::string(228, 'f') + ")");
  EXPECT_EQ(failure.size(), 255u);
  // Byte 0 holds the number, leaving 227 characters for the cause. The full text would be 33 + 227
  // + 1 = 261 long, so the cut at 255 drops five of them and the parenthesis.
  EXPECT_EQ(Describe(14, 3, EventBytes{7}.FillTo('c')),
            ("Fatal Exception (Number 7, Cause " + std::string(227, 'c') + ")").substr(0, 255));
}

TEST(OperatingSystemEventTest, EveryCodeStaysInBounds) {
  testing::ExpectEveryCodeStaysInBounds(14);
}

}  // namespace
}  // namespace zx::mgmtlog
