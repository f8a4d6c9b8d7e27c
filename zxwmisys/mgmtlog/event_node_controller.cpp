// Event class 37: the node-controller ("Torq") boards of a multi-tray server.
// The upper and lower boards each carry two Torq controllers and a service
// processor that reports on them, on the processors of both trays, on the
// links between them and on the I/O boards.
//
// Byte 0 names the reporting board (0x8A upper, 0x8C lower) for every code
// but the error reports 192 to 197, where it is the length of the event data.
// Multi-byte details are big-endian in this class. The class always has a
// text: a code it does not know prints its number.
#include "zxwmisys/mgmtlog/event_node_controller.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "zxwmisys/mgmtlog/event_families.h"

namespace zx::mgmtlog {
namespace {

constexpr BYTE kUpperBoard = 0x8A;
constexpr BYTE kLowerBoard = 0x8C;

// The three words byte 0 gives: the reporter, the reporter's own tray and
// the other tray.
constexpr std::string_view ReporterWord(BYTE board) noexcept {
  return board == kUpperBoard ? "upper" : board == kLowerBoard ? "lower" : "unknown";
}
constexpr std::string_view OwnTrayWord(BYTE board) noexcept {
  return board == kUpperBoard ? "Upper" : board == kLowerBoard ? "Lower" : "Unknown";
}
constexpr std::string_view OtherTrayWord(BYTE board) noexcept {
  return board == kUpperBoard ? "Lower" : board == kLowerBoard ? "Upper" : "Unknown";
}

// ---------------------------------------------------------------------------
// Name tables.

// Code 2: the part the service processor could not reach, by the big-endian
// word at bytes 11 and 12 (0x0000, the board itself, is worked out apart).
constexpr CodeName kAccessTargets[] = {
    {0x0100, "Main IO"},
    {0x0101, "LP (Low Profile) IO"},
    {0x0300, "Sub IO"},
    {0x0400, "Proc 1 (Upper Tray, Processor 1)"},
    {0x0401, "Proc 5 (Lower Tray, Processor 4)"},
    {0x0500, "Proc 2 (Upper Tray, Processor 2)"},
    {0x0501, "Proc 6 (Lower Tray, Processor 3)"},
    {0x0600, "Proc 3 (Upper Tray, Processor 3)"},
    {0x0601, "Proc 7 (Lower Tray, Processor 2)"},
    {0x0700, "Proc 4 (Upper Tray, Processor 4)"},
    {0x0701, "Proc 8 (Lower Tray, Processor 1)"},
};

// Code 7: what each processor link leads to, by row x 4 + link number. The
// last entry of row 2 has always been printed without its closing parenthesis.
constexpr std::array<std::string_view, 32> kLinkPartners = {
    // row 0
    "Upper Torq Board, Torq 1",
    "MainIO",
    "Upper Torq Board, Torq 2",
    "Proc 2 (Upper Tray, Processor 2)",
    // row 1
    "Proc 1 (Upper Tray, Processor 1)",
    "Upper Torq Board, Torq 1",
    "MainIO",
    "Upper Torq Board, Torq 2",
    // row 2
    "Upper Torq Board, Torq 1",
    "SubIO",
    "Upper Torq Board, Torq 2",
    "Proc 4 (Upper Tray, Processor 4",
    // row 3
    "Upper Torq Board, Torq 2",
    "Proc 3 (Upper Tray, Processor 3)",
    "Upper Torq Board, Torq 1",
    "SubIO",
    // row 4
    "Lower Torq Board, Torq 1",
    "NC",
    "Lower Torq Board, Torq 2",
    "Proc 7 (Lower Tray, Processor 2)",
    // row 5
    "Proc 8 (Lower Tray, Processor 1)",
    "Lower Torq Board, Torq 2",
    "NC",
    "Lower Torq Board, Torq 1",
    // row 6
    "Lower Torq Board, Torq 2",
    "LP IO",
    "Lower Torq Board, Torq 1",
    "Proc 5 (Lower Tray, Processor 4)",
    // row 7
    "Lower Torq Board, Torq 1",
    "Proc 6 (Lower Tray, Processor 3)",
    "Lower Torq Board, Torq 2",
    "LP IO",
};

// Code 8: the board-to-board links, by Torq number and port code: the kind
// of link and the port texts at this end and at the partner's.
struct BoardLink {
  int torq;
  BYTE port;
  std::string_view kind;
  std::string_view own_port;
  std::string_view partner_port;
};
constexpr BoardLink kBoardLinks[] = {
    {1, 0, "External", "Port 4", "Port 1"},
    {1, 1, "External", "Port 3", "Port 2"},
    {1, 4, "External", "Port 2", "Port 3"},
    {1, 5, "External", "Port 1", "Port 4"},
    {2, 0, "External", "Port 5", "Port 8"},
    {2, 1, "External", "Port 8", "Port 5"},
    {2, 2, "External", "Port 6", "Port 7"},
    {2, 3, "External", "Port 7", "Port 6"},
    {1, 2, "Internal", "", ""},
    {1, 3, "Internal", "", ""},
    {2, 4, "Internal", "", ""},
    {2, 5, "Internal", "", ""},
};

// Code 64.
constexpr std::string_view kIoBoards[] = {
    "Main IO",  // 0
    "Sub IO",
    "Low Profile (LP) IO",  // 2
};

// ---------------------------------------------------------------------------
// The texts whose arguments are the tray words and bytes as they stand.

enum class Source : std::uint8_t {
  kNone,
  kReporter,   // R
  kOtherTray,  // X
  kByte,       // the byte at `offset` as a number
  kIoBoard,    // code 64's board name from the byte at `offset`
};
struct Field {
  Source source = Source::kNone;
  BYTE offset = 0;
};
constexpr Field kReporter{Source::kReporter};
constexpr Field kOtherTray{Source::kOtherTray};
constexpr Field Byte(BYTE offset) { return {Source::kByte, offset}; }
constexpr Field IoBoard(BYTE offset) { return {Source::kIoBoard, offset}; }

// Code 53 has one text for a byte 1 of 0 and another for the rest.
enum class Variant : std::uint8_t { kAny, kByte1NotZero };
using enum Variant;

struct TorqTemplate {
  WORD code;
  Variant variant;
  Template text;
  std::array<Field, 5> fields;
};

// clang-format off
constexpr TorqTemplate kTorqTemplates[] = {
    {9, kAny, "Torq Cube Assembly failure.  %s Torq board service processor response timeout "
              "reported by %s Torq board service processor",
        {kOtherTray, kReporter}},
    {10, kAny, "Torq Cube Assembly failure.  %s Torq board not detected by %s Torq board service "
               "processor",
        {kOtherTray, kReporter}},
    {52, kAny, "System initialization failure reported by %s Torq board service processor",
        {kReporter}},
    {53, kByte1NotZero, "Processor configuration degraded to %d sockets reported by %s Torq board "
                        "service processor",
        {Byte(1), kReporter}},
    {53, kAny, "Invalid processor configuration.  No enabled or installed processors reported by "
               "%s Torq board service processor",
        {kReporter}},
    {64, kAny, "%s disabled by %s Torq board service processor. Details: 0x%02X 0x%02X 0x%02X",
        {IoBoard(1), kReporter, Byte(2), Byte(3), Byte(4)}},
    {81, kAny, "Events from %s Torq board server processor were dropped",
        {kReporter}},
    {128, kAny, "Power fault occurred on %s Torq board. Details: 0x%02X",
        {kReporter, Byte(1)}},
    {129, kAny, "Reset occurred on %s Torq board service processor. Details: 0x%02X",
        {kReporter, Byte(1)}},
    {130, kAny, "%s Torq board service processor initialization fault. Details: 0x%02X",
        {kReporter, Byte(1)}},
    {131, kAny, "Unexpected %s Torq board service processor FPGA Reconfiguration\n",
        {kReporter}},
    {132, kAny, "Torq %s board service processor is not available\n",
        {kReporter}},
};
// clang-format on

// Each conversion of a row's text has a field, of the sort it prints ("%s" a
// text, the others a number), and no field is left over.
constexpr bool FieldsMatch(const TorqTemplate& row) {
  std::size_t next = 0;
  const std::string_view text = row.text.Text();
  for (std::size_t pos = text.find('%'); pos != std::string_view::npos; pos = text.find('%', pos)) {
    Conversion c;
    if (!ParseConversion(text, pos, c)) return false;
    pos += c.length;
    if (c.type == '%') continue;
    if (next >= row.fields.size()) return false;
    const Source source = row.fields[next++].source;
    if (source == Source::kNone || (source == Source::kByte) != (c.type != 's')) return false;
  }
  for (; next < row.fields.size(); ++next) {
    if (row.fields[next].source != Source::kNone) return false;
  }
  return true;
}

constexpr bool EveryTemplateMatchesItsFields() {
  for (const TorqTemplate& row : kTorqTemplates) {
    if (!FieldsMatch(row)) return false;
  }
  return true;
}
static_assert(EveryTemplateMatchesItsFields(),
              "a template's conversions and its row's fields differ in number or sort");

// Writes the row of `code` that applies; false when no row has the code.
bool DescribePlainEvent(WORD code, EventData data, TextWriter& out) noexcept {
  for (const TorqTemplate& row : kTorqTemplates) {
    if (row.code != code || (row.variant == kByte1NotZero && data.Byte(1) == 0)) continue;
    ArgList args;
    for (const Field& field : row.fields) {
      switch (field.source) {
        case Source::kReporter:
          args.Add(ReporterWord(data.Byte(0)));
          break;
        case Source::kOtherTray:
          args.Add(OtherTrayWord(data.Byte(0)));
          break;
        case Source::kByte:
          args.Add(data.Byte(field.offset));
          break;
        case Source::kIoBoard:
          args.Add(NameAt(kIoBoards, data.Byte(field.offset), "Unrecognized IO Board"));
          break;
        case Source::kNone:
          break;
      }
    }
    FillSplit(out, row.text, args.Items());
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The texts that work out processor numbers, link partners and masks.

// Code 1. Byte 1 picks the pair of processors in the tray (1 and 2, or 3 and
// 4), byte 2 the one of the pair, as a character; the two boards number
// their processors from opposite ends.
void DescribeSideBandAccessFailure(EventData data, TextWriter& out) noexcept {
  const BYTE board = data.Byte(0);
  const char first_of_pair = board == kUpperBoard ? '0' : '1';
  const int processor = (data.Byte(1) == 0 ? 1 : 3) + (data.Byte(2) == first_of_pair ? 0 : 1);
  const int socket = board == kUpperBoard ? processor : 9 - processor;
  Fill(out,
       "Proc %d (%s Tray, Processor %d) side-band access failure reported by %s Torq board "
       "service processor.  Details: 0x%02X 0x%08X 0x%02X 0x%08X"_template,
       socket, OwnTrayWord(board), processor, ReporterWord(board), data.Byte(4), data.BigDword(5),
       data.Byte(3), data.BigDword(9));
}

// Code 2.
void DescribeAccessFailure(EventData data, TextWriter& out) noexcept {
  const BYTE board = data.Byte(0);
  const WORD target_code = data.BigWord(11);
  std::string_view target = NameOf(kAccessTargets, target_code);
  if (target_code == 0x0000) {
    const bool torq2 = (data.Byte(1) >> 4) != 0;
    if (board == kUpperBoard) {
      target = torq2 ? "Upper Torq Board, Torq 2" : "Upper Torq Board, Torq 1";
    } else {
      target = torq2 ? "Lower Torq Board, Torq 2" : "Lower Torq Board, Torq 1";
    }
  }
  Fill(out,
       "%s access failure reported by %s Torq board service processor.  Details: 0x%02X "
       "0x%08X%08X 0x%02X"_template,
       target, ReporterWord(board), data.Byte(1), data.BigDword(3), data.BigDword(7), data.Byte(2));
}

// The ten pieces that list the processors of a mask (codes 4 and 57): bits
// 0 to 3 are processors 1 to 4 of the upper tray, bits 4 to 7 those of the
// lower tray. Code 4 prints the tray labels with three leading blanks.
struct TrayLabels {
  std::string_view upper;
  std::string_view lower;
};
constexpr TrayLabels kIndentedTrayLabels = {"   Upper Tray, Processor(s)",
                                            "   Lower Tray, Processor(s)"};
constexpr TrayLabels kTrayLabels = {"Upper Tray, Processor(s)", "Lower Tray, Processor(s)"};
constexpr std::string_view kProcessorPieces[] = {" 1", " 2", " 3", " 4"};

using MaskPieces = std::array<std::string_view, 10>;

constexpr MaskPieces ProcessorMaskPieces(BYTE mask, const TrayLabels& labels) noexcept {
  MaskPieces pieces{};
  if ((mask & 0x0F) != 0) pieces[0] = labels.upper;
  if (mask >= 16) pieces[5] = labels.lower;
  for (std::size_t bit = 0; bit < 4; ++bit) {
    if ((mask >> bit) & 1) pieces[1 + bit] = kProcessorPieces[bit];
    if ((mask >> (bit + 4)) & 1) pieces[6 + bit] = kProcessorPieces[bit];
  }
  return pieces;
}

// Code 4.
void DescribeProcessorConfiguration(EventData data, TextWriter& out) noexcept {
  const bool unsupported = data.Byte(1) != 0;
  const MaskPieces p =
      ProcessorMaskPieces(unsupported ? data.Byte(1) : data.Byte(2), kIndentedTrayLabels);
  Fill(out,
       "%s processor configuration: %s %s %s %s %s %s %s %s %s %s - reported by %s Torq board "
       "service processor.  Details: 0x%02X 0x%04X 0x%04X"_template,
       unsupported ? "Unsupported" : "Mismatched", p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7],
       p[8], p[9], ReporterWord(data.Byte(0)), data.Byte(2), data.BigWord(3), data.BigWord(5));
}

// Code 6. On the lower board "4 minus byte 1" is printed as it comes out,
// negative for a byte 1 past 4.
void DescribeInitializationFailure(EventData data, TextWriter& out) noexcept {
  const BYTE board = data.Byte(0);
  const int index = data.Byte(1);
  const int socket = board == kLowerBoard ? index + 5 : index + 1;
  const int processor = board == kLowerBoard ? 4 - index : index + 1;
  Fill(out,
       "Proc %d (%s Tray, Processor %d) initialization failure reported by %s Torq board service "
       "processor"_template,
       socket, OwnTrayWord(board), processor, ReporterWord(board));
}

// Code 7. The partner of a link is looked up by the processor's row and the
// link number; a byte 1 that names no processor of the board gives no row of
// the table, and the partner is then not known.
void DescribeProcessorLink(WORD code, EventData data, TextWriter& out) noexcept {
  const BYTE board = data.Byte(0);
  const int index = data.Byte(1);
  const bool upper = board == kUpperBoard;
  const int socket = upper ? index + 1 : index + 5;
  const int processor = upper ? index + 1 : 4 - index;
  const int row = upper ? index : 7 - index;
  const int entry = row * 4 + (data.Byte(2) & 3);
  const std::string_view partner = entry >= 0 && entry < static_cast<int>(kLinkPartners.size())
                                       ? kLinkPartners[static_cast<std::size_t>(entry)]
                                       : kUnknownText;
  const BYTE status = data.Byte(3);
  static constexpr Template kReducedWidth =
      "QPI Link between Proc %d (%s Tray, Processor %d) and %s trained in reduced-width mode "
      "reported by %s Torq board service processor, link status 0x%02X";
  static constexpr Template kTrainingFailure =
      "QPI Link training failure between Proc %d (%s Tray, Processor %d) and %s reported by %s "
      "Torq board service processor, link status 0x%02X";
  const Template* text = nullptr;
  if (status == 2) {
    text = &kReducedWidth;
  } else if (status == 3 || status == 4) {
    text = &kTrainingFailure;
  } else {
    Fill(out, "Torq event %d occurred"_template, code);
    return;
  }
  Fill(out, *text, socket, OwnTrayWord(board), processor, partner, ReporterWord(board), status);
}

// Code 8.
void DescribeBoardLinkTraining(EventData data, TextWriter& out) noexcept {
  const BYTE board = data.Byte(0);
  const int torq = data.Byte(1) + 1;
  const BYTE port = data.Byte(2);
  const BYTE status = data.Byte(3);
  static constexpr Template kTrainingFailure =
      "%s link training failure between %s Torq Board, Torq %d %s and %s Torq "
      "Board, Torq %d %s reported by %s Torq board service processor.  "
      "Details: 0x%02X";
  static constexpr Template kReducedBandwidth =
      "%s link with reduced bandwidth between %s Torq Board, Torq %d %s and %s "
      "Torq Board, Torq %d %s reported by %s Torq board service processor.  "
      "Details: 0x%02X";
  if (board == kUpperBoard || board == kLowerBoard) {
    for (const BoardLink& link : kBoardLinks) {
      if (link.torq != torq || link.port != port) continue;
      const Template& text = status == 3 ? kTrainingFailure : kReducedBandwidth;
      Fill(out, text, link.kind, OwnTrayWord(board), torq, link.own_port, OtherTrayWord(board),
           torq, link.partner_port, ReporterWord(board), status);
      return;
    }
  }
  Fill(out,
       "Link training failure reported by %s Torq board service processor.  Details: 0x%02X "
       "0x%02X 0x%02X"_template,
       ReporterWord(board), data.Byte(1), port, status);
}

// Code 57.
void DescribeProcessorsDisabled(EventData data, TextWriter& out) noexcept {
  const MaskPieces p = ProcessorMaskPieces(data.Byte(1), kTrayLabels);
  Fill(out,
       "%s %s %s %s %s %s %s %s %s %s disabled by %s Torq board service processor.  Details: "
       "0x%02X 0x%02X 0x%02X 0x%02X 0x%02X"_template,
       p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], ReporterWord(data.Byte(0)),
       data.Byte(2), data.Byte(3), data.Byte(4), data.Byte(5), data.Byte(5));
}

}  // namespace

bool DescribeTorqErrorReport(WORD code, EventData data, TextWriter& out) noexcept {
  static constexpr Template kUncorrectable =
      "Uncorrectable error detected on %s Torq Board, Torq %d. Details:";
  static constexpr Template kCorrectable =
      "Correctable error detected on %s Torq Board, Torq %d. Details:";
  static constexpr Template kUncorrectableFabric =
      "Uncorrectable fabric error detected on %s Torq Board, Torq %d, link %d. Details:";
  static constexpr Template kCorrectableFabric =
      "Correctable fabric error detected on %s Torq Board, Torq %d, link %d. Details:";
  const Template* text = nullptr;
  int first_detail = 0;
  switch (code) {
    case 192:
      text = &kUncorrectable;
      break;
    case 193:
      text = &kCorrectable;
      break;
    case 196:
      text = &kUncorrectableFabric;
      first_detail = 1;
      break;
    case 197:
      text = &kCorrectableFabric;
      first_detail = 1;
      break;
    default:
      return false;
  }
  const BYTE location = data.Byte(1);
  Fill(out, *text, (location & 2) != 0 ? "Lower" : "Upper", (location & 1) != 0 ? 2 : 1,
       data.Byte(2));
  // Byte 0 is the length of the event data; the details follow from byte 2
  // up to that length. The bound is signed, so a length of 2 or less prints
  // no detail, and it stops at the end of the record whatever the length
  // claims.
  constexpr int kDetailsOffset = 2;
  const int end = std::min(static_cast<int>(data.Byte(0)) - kDetailsOffset,
                           static_cast<int>(kEventDataSize) - kDetailsOffset);
  // Each detail is " 0x%02x", appended piece by piece.
  for (int i = first_detail; i < end && !out.Cut(); ++i) {
    out.Append(" 0x");
    out.AppendHex(data.Byte(static_cast<std::size_t>(kDetailsOffset) + static_cast<std::size_t>(i)),
                  2, false);
  }
  return true;
}

void DescribeTorqBoardEvent(WORD code, const BYTE* data, char* buffer) {
  const EventData event(data);
  TextWriter out = DescriptionWriter(buffer);
  switch (code) {
    case 1:
      return DescribeSideBandAccessFailure(event, out);
    case 2:
      return DescribeAccessFailure(event, out);
    case 4:
      return DescribeProcessorConfiguration(event, out);
    case 6:
      return DescribeInitializationFailure(event, out);
    case 7:
      return DescribeProcessorLink(code, event, out);
    case 8:
      return DescribeBoardLinkTraining(event, out);
    case 57:
      return DescribeProcessorsDisabled(event, out);
    default:
      break;
  }
  if (DescribePlainEvent(code, event, out) || DescribeTorqErrorReport(code, event, out)) return;
  Fill(out, "Unknown Torq event occurred, Code 0x%02X"_template, code);
}

}  // namespace zx::mgmtlog
