// Class 37, the node-controller boards: every code through DescribeEvent, the
// tray words of each reporter, processor numbers and link partners at the
// corners of their tables, the processor masks, and the detail bytes of the
// error reports up to the end of the record.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tests/decoder/decoder_cases.h"
#include "zxwmisys/mgmtlog/event_decoder.h"
#include "zxwmisys/mgmtlog/event_node_controller.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {
namespace {

using testing::EventBytes;
using testing::EventCase;
using testing::ExpectCases;

constexpr int kUpper = 0x8A;
constexpr int kLower = 0x8C;

TEST(NodeControllerTest, TrayWordsOfEachReporter) {
  ExpectCases({
      {37, 9, EventBytes{kUpper},
       "Torq Cube Assembly failure.  Lower Torq board service processor response timeout "
       "reported by upper Torq board service processor",
       1},
      {37, 9, EventBytes{kLower},
       "Torq Cube Assembly failure.  Upper Torq board service processor response timeout "
       "reported by lower Torq board service processor",
       1},
      {37, 9, EventBytes{0x8B},
       "Torq Cube Assembly failure.  Unknown Torq board service processor response timeout "
       "reported by unknown Torq board service processor",
       1},
      {37, 10, EventBytes{kUpper},
       "Torq Cube Assembly failure.  Lower Torq board not detected by upper Torq board service "
       "processor",
       1},
      {37, 10, EventBytes{0},
       "Torq Cube Assembly failure.  Unknown Torq board not detected by unknown Torq board "
       "service processor",
       1},
      {37, 52, EventBytes{kLower},
       "System initialization failure reported by lower Torq board service processor", 1},
      {37, 52, EventBytes{0xFF},
       "System initialization failure reported by unknown Torq board service processor", 1},
  });
}

// Code 1: byte 1 picks the pair, byte 2 (a character) the processor of it;
// the upper board counts sockets up from 1, any other reporter down from 8.
// The details are big-endian.
TEST(NodeControllerTest, SideBandAccessFailure) {
  ExpectCases({
      {37, 1,
       EventBytes{kUpper, 0, '0', 0x11, 0x22, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04},
       "Proc 1 (Upper Tray, Processor 1) side-band access failure reported by upper Torq board "
       "service processor.  Details: 0x22 0xDEADBEEF 0x11 0x01020304",
       1},
      {37, 1, EventBytes{kUpper, 1, '1'},
       "Proc 4 (Upper Tray, Processor 4) side-band access failure reported by upper Torq board "
       "service processor.  Details: 0x00 0x00000000 0x00 0x00000000",
       1},
      {37, 1, EventBytes{kUpper, 0, 'x'},
       "Proc 2 (Upper Tray, Processor 2) side-band access failure reported by upper Torq board "
       "service processor.  Details: 0x00 0x00000000 0x00 0x00000000",
       1},
      {37, 1, EventBytes{kLower, 0, '1', 0xA0, 0x0B, 0, 0, 0, 0x0C},
       "Proc 8 (Lower Tray, Processor 1) side-band access failure reported by lower Torq board "
       "service processor.  Details: 0x0B 0x0000000C 0xA0 0x00000000",
       1},
      {37, 1, EventBytes{kLower, 2, '0'},
       "Proc 5 (Lower Tray, Processor 4) side-band access failure reported by lower Torq board "
       "service processor.  Details: 0x00 0x00000000 0x00 0x00000000",
       1},
      {37, 1, EventBytes{0x01, 0, '1'},
       "Proc 8 (Unknown Tray, Processor 1) side-band access failure reported by unknown Torq "
       "board service processor.  Details: 0x00 0x00000000 0x00 0x00000000",
       1},
  });
}

// Code 2: the target by the big-endian word at bytes 11 and 12.
TEST(NodeControllerTest, AccessFailureTargets) {
  ExpectCases({
      {37, 2,
       EventBytes{kUpper, 0x10, 0x33, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00},
       "Upper Torq Board, Torq 2 access failure reported by upper Torq board service processor.  "
       "Details: 0x10 0x0102030405060708 0x33",
       1},
      {37, 2, EventBytes{kUpper, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00},
       "Upper Torq Board, Torq 1 access failure reported by upper Torq board service processor.  "
       "Details: 0x0F 0x0000000000000000 0x00",
       1},
      {37, 2, EventBytes{kLower, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00},
       "Lower Torq Board, Torq 2 access failure reported by lower Torq board service processor.  "
       "Details: 0x20 0x0000000000000000 0x00",
       1},
      {37, 2, EventBytes{0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00},
       "Lower Torq Board, Torq 1 access failure reported by unknown Torq board service "
       "processor.  Details: 0x01 0x0000000000000000 0x00",
       1},
      {37, 2, EventBytes{kUpper, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00},
       "Main IO access failure reported by upper Torq board service processor.  Details: 0x00 "
       "0x0000000000000000 0x00",
       1},
      {37, 2, EventBytes{kUpper, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01},
       "LP (Low Profile) IO access failure reported by upper Torq board service processor.  "
       "Details: 0x00 0x0000000000000000 0x00",
       1},
      {37, 2, EventBytes{kLower, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x00},
       "Sub IO access failure reported by lower Torq board service processor.  Details: 0x00 "
       "0x0000000000000000 0x00",
       1},
      {37, 2, EventBytes{kLower, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x01},
       "Proc 5 (Lower Tray, Processor 4) access failure reported by lower Torq board service "
       "processor.  Details: 0x00 0x0000000000000000 0x00",
       1},
      {37, 2, EventBytes{kLower, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0x01},
       "Proc 8 (Lower Tray, Processor 1) access failure reported by lower Torq board service "
       "processor.  Details: 0x00 0x0000000000000000 0x00",
       1},
      // 0x0104, not 0x0401: the word is big-endian.
      {37, 2, EventBytes{kLower, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x04},
       "Unknown access failure reported by lower Torq board service processor.  Details: 0x00 "
       "0x0000000000000000 0x00",
       1},
  });
}

// Codes 4 and 57 list the processors of a mask: bits 0 to 3 the upper tray,
// bits 4 to 7 the lower one; each empty piece still leaves its blank.
TEST(NodeControllerTest, ProcessorMasks) {
  ExpectCases({
      {37, 4, EventBytes{kUpper, 0x01, 0x00, 0x12, 0x34, 0x56, 0x78},
       "Unsupported processor configuration:    Upper Tray, Processor(s)  1         - reported "
       "by upper Torq board service processor.  Details: 0x00 0x1234 0x5678",
       1},
      // Byte 1 not 0 gives the mask even when byte 2 is set; byte 2 is still
      // the first detail.
      {37, 4, EventBytes{kUpper, 0x21, 0x07},
       "Unsupported processor configuration:    Upper Tray, Processor(s)  1       Lower Tray, "
       "Processor(s)   2   - reported by upper Torq board service processor.  Details: 0x07 "
       "0x0000 0x0000",
       1},
      {37, 4, EventBytes{kLower, 0x00, 0xF0, 0xAB, 0xCD, 0x00, 0x01},
       "Mismatched processor configuration:         Lower Tray, Processor(s)  1  2  3  4 - "
       "reported by lower Torq board service processor.  Details: 0xF0 0xABCD 0x0001",
       1},
      {37, 4, EventBytes{kLower, 0x00, 0x10},
       "Mismatched processor configuration:         Lower Tray, Processor(s)  1    - reported by "
       "lower Torq board service processor.  Details: 0x10 0x0000 0x0000",
       1},
      {37, 4, EventBytes{kUpper, 0x00, 0x0F},
       "Mismatched processor configuration:    Upper Tray, Processor(s)  1  2  3  4      - "
       "reported by upper Torq board service processor.  Details: 0x0F 0x0000 0x0000",
       1},
      {37, 4, EventBytes{0x00, 0x00, 0x00},
       "Mismatched processor configuration:           - reported by unknown Torq board service "
       "processor.  Details: 0x00 0x0000 0x0000",
       1},
      // Code 57: the mask is byte 1, the tray labels have no leading blanks,
      // and byte 5 is printed twice.
      {37, 57, EventBytes{kUpper, 0x03, 0x11, 0x22, 0x33, 0x44},
       "Upper Tray, Processor(s)  1  2        disabled by upper Torq board service processor.  "
       "Details: 0x11 0x22 0x33 0x44 0x44",
       1},
      {37, 57, EventBytes{kLower, 0x90, 0x01, 0x02, 0x03, 0x04},
       "     Lower Tray, Processor(s)  1    4 disabled by lower Torq board service processor.  "
       "Details: 0x01 0x02 0x03 0x04 0x04",
       1},
      {37, 57, EventBytes{kLower, 0xFF},
       "Upper Tray, Processor(s)  1  2  3  4 Lower Tray, Processor(s)  1  2  3  4 disabled by "
       "lower Torq board service processor.  Details: 0x00 0x00 0x00 0x00 0x00",
       1},
  });
}

// Code 6: on the lower board "4 minus byte 1" stays as computed, negative
// past byte 1 = 4.
TEST(NodeControllerTest, InitializationFailure) {
  ExpectCases({
      {37, 6, EventBytes{kUpper, 2},
       "Proc 3 (Upper Tray, Processor 3) initialization failure reported by upper Torq board "
       "service processor",
       1},
      {37, 6, EventBytes{kUpper, 255},
       "Proc 256 (Upper Tray, Processor 256) initialization failure reported by upper Torq board "
       "service processor",
       1},
      {37, 6, EventBytes{kLower, 0},
       "Proc 5 (Lower Tray, Processor 4) initialization failure reported by lower Torq board "
       "service processor",
       1},
      {37, 6, EventBytes{kLower, 3},
       "Proc 8 (Lower Tray, Processor 1) initialization failure reported by lower Torq board "
       "service processor",
       1},
      {37, 6, EventBytes{kLower, 6},
       "Proc 11 (Lower Tray, Processor -2) initialization failure reported by lower Torq board "
       "service processor",
       1},
      {37, 6, EventBytes{0x00, 0},
       "Proc 1 (Unknown Tray, Processor 1) initialization failure reported by unknown Torq board "
       "service processor",
       1},
  });
}

// Code 7: the partner is entry row x 4 + (byte 2 & 3) of the link table;
// a row outside the table gives "Unknown".
TEST(NodeControllerTest, ProcessorLinkPartners) {
  ExpectCases({
      {37, 7, EventBytes{kUpper, 0, 0, 2},
       "QPI Link between Proc 1 (Upper Tray, Processor 1) and Upper Torq Board, Torq 1 trained "
       "in reduced-width mode reported by upper Torq board service processor, link status 0x02",
       1},
      {37, 7, EventBytes{kUpper, 0, 3, 3},
       "QPI Link training failure between Proc 1 (Upper Tray, Processor 1) and Proc 2 (Upper "
       "Tray, Processor 2) reported by upper Torq board service processor, link status 0x03",
       1},
      {37, 7, EventBytes{kUpper, 1, 0xFD, 2},
       "QPI Link between Proc 2 (Upper Tray, Processor 2) and Upper Torq Board, Torq 1 trained "
       "in reduced-width mode reported by upper Torq board service processor, link status 0x02",
       1},
      // The partner text of row 2, link 3 has no closing parenthesis.
      {37, 7, EventBytes{kUpper, 2, 3, 4},
       "QPI Link training failure between Proc 3 (Upper Tray, Processor 3) and Proc 4 (Upper "
       "Tray, Processor 4 reported by upper Torq board service processor, link status 0x04",
       1},
      {37, 7, EventBytes{kUpper, 7, 3, 2},
       "QPI Link between Proc 8 (Upper Tray, Processor 8) and LP IO trained in reduced-width "
       "mode reported by upper Torq board service processor, link status 0x02",
       1},
      {37, 7, EventBytes{kUpper, 8, 0, 2},
       "QPI Link between Proc 9 (Upper Tray, Processor 9) and Unknown trained in reduced-width "
       "mode reported by upper Torq board service processor, link status 0x02",
       1},
      {37, 7, EventBytes{kUpper, 255, 3, 3},
       "QPI Link training failure between Proc 256 (Upper Tray, Processor 256) and Unknown "
       "reported by upper Torq board service processor, link status 0x03",
       1},
      // The lower board counts rows down from 7.
      {37, 7, EventBytes{kLower, 0, 0, 2},
       "QPI Link between Proc 5 (Lower Tray, Processor 4) and Lower Torq Board, Torq 1 trained "
       "in reduced-width mode reported by lower Torq board service processor, link status 0x02",
       1},
      {37, 7, EventBytes{kLower, 3, 1, 2},
       "QPI Link between Proc 8 (Lower Tray, Processor 1) and NC trained in reduced-width mode "
       "reported by lower Torq board service processor, link status 0x02",
       1},
      {37, 7, EventBytes{kLower, 7, 0, 3},
       "QPI Link training failure between Proc 12 (Lower Tray, Processor -3) and Upper Torq "
       "Board, Torq 1 reported by lower Torq board service processor, link status 0x03",
       1},
      {37, 7, EventBytes{kLower, 8, 3, 3},
       "QPI Link training failure between Proc 13 (Lower Tray, Processor -4) and Unknown "
       "reported by lower Torq board service processor, link status 0x03",
       1},
      {37, 7, EventBytes{kLower, 255, 0, 4},
       "QPI Link training failure between Proc 260 (Lower Tray, Processor -251) and Unknown "
       "reported by lower Torq board service processor, link status 0x04",
       1},
      {37, 7, EventBytes{0x00, 0, 1, 4},
       "QPI Link training failure between Proc 5 (Unknown Tray, Processor 4) and Proc 6 (Lower "
       "Tray, Processor 3) reported by unknown Torq board service processor, link status 0x04",
       1},
      // Any other link status.
      {37, 7, EventBytes{kUpper, 0, 0, 0}, "Torq event 7 occurred", 1},
      {37, 7, EventBytes{kUpper, 0, 0, 1}, "Torq event 7 occurred", 1},
      {37, 7, EventBytes{kLower, 0, 0, 5}, "Torq event 7 occurred", 1},
  });
}

// Code 8: (Torq number, port code) selects the link; anything else, or a
// reporter that is neither board, gives the raw bytes.
TEST(NodeControllerTest, BoardLinkTraining) {
  ExpectCases({
      {37, 8, EventBytes{kUpper, 0, 0, 3},
       "External link training failure between Upper Torq Board, Torq 1 Port 4 and Lower Torq "
       "Board, Torq 1 Port 1 reported by upper Torq board service processor.  Details: 0x03",
       1},
      {37, 8, EventBytes{kUpper, 0, 5, 2},
       "External link with reduced bandwidth between Upper Torq Board, Torq 1 Port 1 and Lower "
       "Torq Board, Torq 1 Port 4 reported by upper Torq board service processor.  Details: 0x02",
       1},
      {37, 8, EventBytes{kLower, 1, 3, 1},
       "External link with reduced bandwidth between Lower Torq Board, Torq 2 Port 7 and Upper "
       "Torq Board, Torq 2 Port 6 reported by lower Torq board service processor.  Details: 0x01",
       1},
      {37, 8, EventBytes{kLower, 1, 0, 3},
       "External link training failure between Lower Torq Board, Torq 2 Port 5 and Upper Torq "
       "Board, Torq 2 Port 8 reported by lower Torq board service processor.  Details: 0x03",
       1},
      {37, 8, EventBytes{kUpper, 0, 2, 3},
       "Internal link training failure between Upper Torq Board, Torq 1  and Lower Torq Board, "
       "Torq 1  reported by upper Torq board service processor.  Details: 0x03",
       1},
      {37, 8, EventBytes{kLower, 1, 5, 0},
       "Internal link with reduced bandwidth between Lower Torq Board, Torq 2  and Upper Torq "
       "Board, Torq 2  reported by lower Torq board service processor.  Details: 0x00",
       1},
      {37, 8, EventBytes{kUpper, 0, 6, 3},
       "Link training failure reported by upper Torq board service processor.  Details: 0x00 "
       "0x06 0x03",
       1},
      {37, 8, EventBytes{kUpper, 1, 4, 3},
       "Internal link training failure between Upper Torq Board, Torq 2  and Lower Torq Board, "
       "Torq 2  reported by upper Torq board service processor.  Details: 0x03",
       1},
      {37, 8, EventBytes{kLower, 2, 0, 3},
       "Link training failure reported by lower Torq board service processor.  Details: 0x02 "
       "0x00 0x03",
       1},
      {37, 8, EventBytes{kUpper, 255, 0, 3},
       "Link training failure reported by upper Torq board service processor.  Details: 0xFF "
       "0x00 0x03",
       1},
      {37, 8, EventBytes{0x00, 0, 0, 3},
       "Link training failure reported by unknown Torq board service processor.  Details: 0x00 "
       "0x00 0x03",
       1},
  });
}

TEST(NodeControllerTest, FixedTexts) {
  ExpectCases({
      {37, 53, EventBytes{kUpper, 4},
       "Processor configuration degraded to 4 sockets reported by upper Torq board service "
       "processor",
       1},
      {37, 53, EventBytes{kUpper, 255},
       "Processor configuration degraded to 255 sockets reported by upper Torq board service "
       "processor",
       1},
      {37, 53, EventBytes{kLower, 0},
       "Invalid processor configuration.  No enabled or installed processors reported by lower "
       "Torq board service processor",
       1},
      {37, 64, EventBytes{kUpper, 0, 1, 2, 3},
       "Main IO disabled by upper Torq board service processor. Details: 0x01 0x02 0x03", 1},
      {37, 64, EventBytes{kLower, 1, 0xAA, 0xBB, 0xCC},
       "Sub IO disabled by lower Torq board service processor. Details: 0xAA 0xBB 0xCC", 1},
      {37, 64, EventBytes{kUpper, 2},
       "Low Profile (LP) IO disabled by upper Torq board service processor. Details: 0x00 0x00 "
       "0x00",
       1},
      {37, 64, EventBytes{kUpper, 3},
       "Unrecognized IO Board disabled by upper Torq board service processor. Details: 0x00 0x00 "
       "0x00",
       1},
      {37, 81, EventBytes{kUpper}, "Events from upper Torq board server processor were dropped", 1},
      {37, 128, EventBytes{kLower, 0x5A}, "Power fault occurred on lower Torq board. Details: 0x5A",
       1},
      {37, 129, EventBytes{kUpper, 0x00},
       "Reset occurred on upper Torq board service processor. Details: 0x00", 1},
      {37, 130, EventBytes{0x01, 0xFF},
       "unknown Torq board service processor initialization fault. Details: 0xFF", 1},
      {37, 131, EventBytes{kUpper},
       "Unexpected upper Torq board service processor FPGA Reconfiguration\n", 1},
      {37, 132, EventBytes{kLower}, "Torq lower board service processor is not available\n", 1},
  });
}

// Codes 192 to 197: byte 0 is the length of the event data; the details run
// from byte 2 (192, 193) or 3 (196, 197) while the index is below byte 0
// minus 2, a signed bound.
TEST(NodeControllerTest, ErrorReports) {
  ExpectCases({
      {37, 192, EventBytes{5, 0, 0xAA, 0xBB, 0xCC, 0xDD},
       "Uncorrectable error detected on Upper Torq Board, Torq 1. Details: 0xaa 0xbb 0xcc", 1},
      {37, 193, EventBytes{4, 3, 0x01, 0x02, 0x03},
       "Correctable error detected on Lower Torq Board, Torq 2. Details: 0x01 0x02", 1},
      {37, 196, EventBytes{6, 2, 7, 0x10, 0x20, 0x30, 0x40},
       "Uncorrectable fabric error detected on Lower Torq Board, Torq 1, link 7. Details: 0x10 "
       "0x20 0x30",
       1},
      {37, 197, EventBytes{4, 1, 0, 0xEE, 0xFF},
       "Correctable fabric error detected on Upper Torq Board, Torq 2, link 0. Details: 0xee", 1},
      // Only bits 0 and 1 of byte 1 count.
      {37, 192, EventBytes{3, 0xFE, 0x09},
       "Uncorrectable error detected on Lower Torq Board, Torq 1. Details: 0x09", 1},
      // No detail when byte 0 minus 2 is 0 or negative.
      {37, 192, EventBytes{2, 0, 0xAA},
       "Uncorrectable error detected on Upper Torq Board, Torq 1. Details:", 1},
      {37, 193, EventBytes{1, 0, 0xAA},
       "Correctable error detected on Upper Torq Board, Torq 1. Details:", 1},
      {37, 193, EventBytes{0, 0, 0xAA},
       "Correctable error detected on Upper Torq Board, Torq 1. Details:", 1},
      {37, 196, EventBytes{3, 0, 1, 0xAA},
       "Uncorrectable fabric error detected on Upper Torq Board, Torq 1, link 1. Details:", 1},
      {37, 197, EventBytes{0, 3, 255, 0xAA},
       "Correctable fabric error detected on Lower Torq Board, Torq 2, link 255. Details:", 1},
  });
}

TEST(NodeControllerTest, UnknownCodesStillGetAText) {
  ExpectCases({
      {37, 0, EventBytes{kUpper}, "Unknown Torq event occurred, Code 0x00", 1},
      {37, 3, EventBytes{kUpper}, "Unknown Torq event occurred, Code 0x03", 1},
      {37, 5, EventBytes{kUpper}, "Unknown Torq event occurred, Code 0x05", 1},
      {37, 65, EventBytes{kUpper}, "Unknown Torq event occurred, Code 0x41", 1},
      {37, 133, EventBytes{kUpper}, "Unknown Torq event occurred, Code 0x85", 1},
      {37, 194, EventBytes{5, 0, 1, 2, 3}, "Unknown Torq event occurred, Code 0xC2", 1},
      {37, 195, EventBytes{5, 0, 1, 2, 3}, "Unknown Torq event occurred, Code 0xC3", 1},
      {37, 198, EventBytes{5, 0, 1, 2, 3}, "Unknown Torq event occurred, Code 0xC6", 1},
      {37, 0x1234, EventBytes{kUpper}, "Unknown Torq event occurred, Code 0x1234", 1},
      {37, 65535, EventBytes{kUpper}, "Unknown Torq event occurred, Code 0xFFFF", 1},
  });
}

// A length byte that claims more than the record holds: the details stop at
// the last byte of the variable data. Written into a writer large enough to
// show every one of them.
TEST(NodeControllerTest, ErrorDetailsStopAtTheEndOfTheRecord) {
  std::array<BYTE, kEventDataSize> data{};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i);
  data[1] = 0;

  struct DetailCase {
    WORD code;
    BYTE length;
    std::size_t details;  // how many detail bytes are printed
    std::string_view last;
  };
  const DetailCase cases[] = {
      {192, 255, 226, " 0xe3"},  // bytes 2 to 227
      {192, 229, 226, " 0xe3"}, {192, 228, 226, " 0xe3"},
      {192, 227, 225, " 0xe2"},  // bytes 2 to 226
      {197, 255, 225, " 0xe3"},  // bytes 3 to 227
      {197, 228, 225, " 0xe3"}, {197, 227, 224, " 0xe2"},
  };
  for (const DetailCase& c : cases) {
    data[0] = c.length;
    TextBuffer<2048> out;
    ASSERT_TRUE(DescribeTorqErrorReport(c.code, EventData(data.data()), out));
    const std::string_view text = out.View();
    const std::size_t header = text.find("Details:") + std::string_view("Details:").size();
    EXPECT_EQ((text.size() - header) / 5, c.details) << c.code << " length " << int{c.length};
    EXPECT_EQ(text.substr(text.size() - 5), c.last) << c.code << " length " << int{c.length};
    EXPECT_FALSE(out.Cut());
  }
  TextBuffer<64> other;
  EXPECT_FALSE(DescribeTorqErrorReport(7, EventData(data.data()), other));
  EXPECT_TRUE(other.Empty());
}

// Through the record: the data end where the 256-byte record buffer ends,
// and the description is cut to the caller's buffer with its NUL.
TEST(NodeControllerTest, ErrorDetailsFromAFullRecordAreCut) {
  std::vector<BYTE> record(kRecordSize, 0x5C);
  record[8] = 37;
  record[9] = 0;
  record[10] = 192;
  record[11] = 0;
  record[kEventDataOffset] = 255;
  record[kEventDataOffset + 1] = 0;
  std::vector<char> buffer(256, 'x');
  EXPECT_EQ(GetEventDescription(record.data(), buffer.data(), 256), 1);
  const std::string header = "Uncorrectable error detected on Upper Torq Board, Torq 1. Details:";
  std::string expected = header;
  while (expected.size() + 5 <= 255) expected += " 0x5c";
  expected += std::string(" 0x5c").substr(0, 255 - expected.size());
  EXPECT_EQ(std::string(buffer.data()), expected);
  EXPECT_EQ(buffer[255], '\0');
}

}  // namespace
}  // namespace zx::mgmtlog
