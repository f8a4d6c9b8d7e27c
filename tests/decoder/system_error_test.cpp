// Class 20, unrecoverable system errors, with their error words.
#include <gtest/gtest.h>

#include "tests/decoder/decoder_cases.h"
#include "tests/decoder/hardware_sweep.h"

namespace zx::mgmtlog {
namespace {

using testing::EventBytes;
using testing::EventCase;
using testing::ExpectCases;

TEST(SystemErrorEventTest, Templates) {
  const EventCase cases[] = {
      {20, 1, {1, 2, 3}, "An Unrecoverable System Error (NMI) has occurred"},
      {20, 2, {}, "An Unrecoverable System Error (BINIT) has occurred"},
      {20,
       3,
       {0x0D, 0xF0, 0xAD, 0x0B, 0x01, 0x00, 0x00, 0x00},
       "An Unrecoverable System Error (NMI) has occurred (System error code 0x0BADF00D, "
       "0x00000001)"},
      {20,
       4,
       {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80},
       "Uncorrectable Chipset Error (Error status 1 0xFFFFFFFF, Error status 2 0x80000000)"},
      {20, 0, {}, "Unknown Event (Class 20, Code 0)", 0},
      {20, 5, {}, "Unknown Event (Class 20, Code 5)", 0},
  };
  ExpectCases(cases);
}

TEST(SystemErrorEventTest, EveryCodeStaysInBounds) { testing::ExpectEveryCodeStaysInBounds(20); }

}  // namespace
}  // namespace zx::mgmtlog
