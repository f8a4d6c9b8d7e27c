// Class 7, EISA expansion bus.
#include <gtest/gtest.h>

#include "tests/decoder/decoder_cases.h"
#include "tests/decoder/hardware_sweep.h"

namespace zx::mgmtlog {
namespace {

using testing::EventBytes;
using testing::EventCase;
using testing::ExpectCases;

TEST(EisaEventTest, Templates) {
  const EventCase cases[] = {
      {7, 1, {4}, "EISA Expansion Bus Master Timeout (Slot 4)"},
      {7, 1, {255}, "EISA Expansion Bus Master Timeout (Slot Unknown)"},
      {7, 2, {4}, "EISA Expansion Bus Slave Timeout"},
      {7, 3, {0}, "EISA Expansion Board Error (Slot 0)"},
      {7, 4, {}, "EISA Expansion Bus Arbitration Error"},
      {7, 5, {}, "Unknown Event (Class 7, Code 5)", 0},
  };
  ExpectCases(cases);
}

TEST(EisaEventTest, EveryCodeStaysInBounds) { testing::ExpectEveryCodeStaysInBounds(7); }

}  // namespace
}  // namespace zx::mgmtlog
