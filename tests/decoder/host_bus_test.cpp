// Class 6, host bus and chipset: parity errors and the status words.
#include <gtest/gtest.h>

#include "tests/decoder/decoder_cases.h"
#include "tests/decoder/hardware_sweep.h"

namespace zx::mgmtlog {
namespace {

using testing::EventBytes;
using testing::EventCase;
using testing::ExpectCases;

TEST(HostBusEventTest, Templates) {
  const EventCase cases[] = {
      {6, 1, {0}, "Unrecoverable Host Bus Address Parity error"},
      {6, 1, {1}, "Unrecoverable Host Bus Data Parity error"},
      {6, 1, {2}, "Unknown Event (Class 6, Code 1)", 0},
      {6,
       2,
       {0xFE, 0xCA, 0x00, 0x00},
       "Unrecoverable Intermodule Bus error (Error code 0x0000CAFE)"},
      {6,
       3,
       {0x01, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF},
       "Uncorrectable QuickPath Interconnect Error (Local interface error status 0x80000001, "
       "Protocol error status 0xFFFFFFFF)"},
      {6,
       4,
       {0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00},
       "Uncorrectable Chipset Error (Error status 1 0x12345678, Error status 2 0x00000000)"},
      {6, 5, {}, "Unknown Event (Class 6, Code 5)", 0},
  };
  ExpectCases(cases);
}

TEST(HostBusEventTest, EveryCodeStaysInBounds) { testing::ExpectEveryCodeStaysInBounds(6); }

}  // namespace
}  // namespace zx::mgmtlog
