// Event class 3: main memory. Corrected and uncorrectable memory errors of one
// module, one bank or a list of candidate modules; online-spare copies and
// mirrored memory; memory cartridges and boards; memory added or removed; the
// memory diagnostics of the system ROM and its memory validation (code 18).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zxwmisys/mgmtlog/event_families.h"
#include "zxwmisys/mgmtlog/event_hardware.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {
namespace {

// ---------------------------------------------------------------------------
// One module or bank in parentheses.

// How a board byte and a module (or bank) byte name the part, tried in this
// order: both not known; on a board; system memory as a whole; one module of
// system memory.
enum class Shape : std::uint8_t { kUnknown, kBoard, kSystemMemory, kSystemModule };
inline constexpr std::size_t kShapeCount = 4;

constexpr Shape GetShape(BYTE board, BYTE unit) noexcept {
  if (board == 255 && unit == 255) return Shape::kUnknown;
  if (board != 0) return Shape::kBoard;
  if (unit == 255) return Shape::kSystemMemory;
  return Shape::kSystemModule;
}

// Which shapes an event knows.
enum class Selection : std::uint8_t {
  kAllShapes,
  kNoSystemMemory,  // board 0 and unit 255 names the unit as not known
  kBoardOrSystem,   // board not 0, or one module of system memory
};

constexpr Shape SelectShape(Selection selection, BYTE board, BYTE unit) noexcept {
  const Shape shape = GetShape(board, unit);
  switch (selection) {
    case Selection::kAllShapes:
      return shape;
    case Selection::kNoSystemMemory:
      return shape == Shape::kSystemMemory ? Shape::kSystemModule : shape;
    case Selection::kBoardOrSystem:
      return board != 0 ? Shape::kBoard : Shape::kSystemModule;
  }
  return shape;
}

// The template of one shape, without and with the serial number (empty when
// the event carries none).
struct ShapeTemplate {
  Template plain;
  Template with_serial;
};
using ShapeTemplates = std::array<ShapeTemplate, kShapeCount>;

// The arguments a shape gives: board and unit on a board, the unit alone for
// a module of system memory, nothing otherwise; then the serial number.
constexpr int ShapeArguments(Shape shape) noexcept {
  switch (shape) {
    case Shape::kBoard:
      return 2;
    case Shape::kSystemModule:
      return 1;
    default:
      return 0;
  }
}

constexpr bool ShapeTemplatesValid(const ShapeTemplates& templates) noexcept {
  for (std::size_t i = 0; i < kShapeCount; ++i) {
    const int arguments = ShapeArguments(static_cast<Shape>(i));
    const ShapeTemplate& t = templates[i];
    if (!t.plain.empty() && t.plain.Conversions() != arguments) return false;
    if (!t.with_serial.empty() && t.with_serial.Conversions() != arguments + 1) return false;
  }
  return true;
}

// clang-format off
constexpr ShapeTemplates kCorrectedByModule = {{
    {"Corrected Memory Error threshold exceeded (Memory Module Unknown)",
     "Corrected Memory Error threshold exceeded (Memory Module Unknown, Serial Number %s)"},
    {"Corrected Memory Error threshold exceeded (Board %s, Memory Module %s)",
     "Corrected Memory Error threshold exceeded (Board %s, Memory Module %s, Serial Number %s)"},
    {"Corrected Memory Error threshold exceeded (System Memory)",
     "Corrected Memory Error threshold exceeded (System Memory, Serial Number %s)"},
    {"Corrected Memory Error threshold exceeded (System Memory, Memory Module %s)",
     "Corrected Memory Error threshold exceeded (System Memory, Memory Module %s, Serial Number %s)"},
}};

constexpr ShapeTemplates kUncorrectableByModule = {{
    {"Uncorrectable Memory Error (Module Unknown)",
     "Uncorrectable Memory Error (Module Unknown, Serial Number %s)"},
    {"Uncorrectable Memory Error (Board %s, Memory Module %s)",
     "Uncorrectable Memory Error (Board %s, Memory Module %s, Serial Number %s)"},
    {"Uncorrectable Memory Error (System Memory)",
     "Uncorrectable Memory Error (System Memory, Serial Number %s)"},
    {"Uncorrectable Memory Error (System Memory, Memory Module %s)",
     "Uncorrectable Memory Error (System Memory, Memory Module %s, Serial Number %s)"},
}};

// The further candidates of codes 3 and 19.
constexpr ShapeTemplates kAlsoByModule = {{
    {" or (Module Unknown)",
     " or (Module Unknown, Serial Number %s)"},
    {" or (Board %s, Memory Module %s)",
     " or (Board %s, Memory Module %s, Serial Number %s)"},
    {" or (System Memory)",
     " or (System Memory, Serial Number %s)"},
    {" or (System Memory, Memory Module %s)",
     " or (System Memory, Memory Module %s, Serial Number %s)"},
}};

constexpr ShapeTemplates kCorrectedByBank = {{
    {"Corrected Memory Error threshold exceeded (Bank Unknown)",
     "Corrected Memory Error threshold exceeded (Bank Unknown, Serial Number %s)"},
    {"Corrected Memory Error threshold exceeded (Board %s, Bank %s)",
     "Corrected Memory Error threshold exceeded (Board %s, Bank %s, Serial Number %s)"},
    {"Corrected Memory Error threshold exceeded (System Memory)",
     "Corrected Memory Error threshold exceeded (System Memory, Serial Number %s)"},
    {"Corrected Memory Error threshold exceeded (System Memory, Bank %s)",
     "Corrected Memory Error threshold exceeded (System Memory, Bank %s, Serial Number %s)"},
}};

constexpr ShapeTemplates kSpareCopyByBank = {{
    {"Online Spare Memory Copy Process Started for Faulty Module (Module Unknown)", {}},
    {"Online Spare Memory Copy Process Started for Faulty Module (Board %s, Bank %s)", {}},
    {},
    {"Online Spare Memory Copy Process Started for Faulty Module (System Memory, Bank %s)", {}},
}};

constexpr ShapeTemplates kMirroredByBank = {{
    {"Mirrored Memory Engaged for Faulty Module (Module Unknown)", {}},
    {"Mirrored Memory Engaged for Faulty Module (Board %s, Bank %s)", {}},
    {},
    {"Mirrored Memory Engaged for Faulty Module (System Memory, Bank %s)", {}},
}};

constexpr ShapeTemplates kSpareCopyByModule = {{
    {},
    {"Online Spare Memory Copy Process Started for Faulty Module (Board %s, Memory Module %s)", {}},
    {},
    {"Online Spare Memory Copy Process Started for Faulty Module (System Memory, Memory Module %s)", {}},
}};

constexpr ShapeTemplates kMirroredByModule = {{
    {},
    {"Mirrored Memory Engaged for Faulty Module (Board %s, Memory Module %s)", {}},
    {},
    {"Mirrored Memory Engaged for Faulty Module (System Memory, Memory Module %s)", {}},
}};
// clang-format on

static_assert(ShapeTemplatesValid(kCorrectedByModule) &&
              ShapeTemplatesValid(kUncorrectableByModule) && ShapeTemplatesValid(kAlsoByModule) &&
              ShapeTemplatesValid(kCorrectedByBank) && ShapeTemplatesValid(kSpareCopyByBank) &&
              ShapeTemplatesValid(kMirroredByBank) && ShapeTemplatesValid(kSpareCopyByModule) &&
              ShapeTemplatesValid(kMirroredByModule));

// What the unit byte names.
enum class Unit : std::uint8_t { kModule, kBank };

// The single-module events: board byte 0, module or bank byte 1, serial
// number from byte 2 (when the event has one).
struct ModuleEvent {
  WORD code;
  Unit unit;
  Selection selection;
  const ShapeTemplates* templates;
};

constexpr ModuleEvent kModuleEvents[] = {
    {1, Unit::kModule, Selection::kAllShapes, &kCorrectedByModule},
    {2, Unit::kModule, Selection::kAllShapes, &kUncorrectableByModule},
    {8, Unit::kModule, Selection::kBoardOrSystem, &kSpareCopyByModule},
    {9, Unit::kModule, Selection::kBoardOrSystem, &kMirroredByModule},
    {10, Unit::kBank, Selection::kAllShapes, &kCorrectedByBank},
    {11, Unit::kBank, Selection::kNoSystemMemory, &kSpareCopyByBank},
    {12, Unit::kBank, Selection::kNoSystemMemory, &kMirroredByBank},
};

// A bank is a letter printed with "%c"; 0xFF is not known. A NUL bank ends
// its piece, as it would with "%c", so it prints nothing.
std::string_view BankText(BYTE bank, TextWriter& scratch) noexcept {
  if (bank == 0xFF) return kUnknownText;
  scratch.Clear();
  scratch.AppendChar(static_cast<char>(bank));
  return scratch.View();
}

// Appends the text of one part: the shape's template with board, unit and
// serial number as the shape takes them.
void FillShape(TextWriter& out, const ShapeTemplates& templates, Shape shape,
               std::string_view board, std::string_view unit, std::string_view serial) noexcept {
  const ShapeTemplate& t = templates[static_cast<std::size_t>(shape)];
  const bool with_serial = !serial.empty() && !t.with_serial.empty();
  const Template& tmpl = with_serial ? t.with_serial : t.plain;
  // The serial number comes last; a template without it ignores it.
  switch (shape) {
    case Shape::kBoard:
      Fill(out, tmpl, board, unit, serial);
      break;
    case Shape::kSystemModule:
      Fill(out, tmpl, unit, serial);
      break;
    case Shape::kUnknown:
    case Shape::kSystemMemory:
      Fill(out, tmpl, serial);
      break;
  }
}

void FillModuleEvent(TextWriter& out, const ModuleEvent& event, EventData data) noexcept {
  const BYTE board = data.Byte(0);
  const BYTE unit = data.Byte(1);
  Scratch bank;
  const std::string_view unit_text =
      event.unit == Unit::kBank ? BankText(unit, bank) : NumberText(unit);
  FillShape(out, *event.templates, SelectShape(event.selection, board, unit), NumberText(board),
            unit_text, data.String(2));
}

// ---------------------------------------------------------------------------
// Candidate modules.

// Byte 0 counts the candidates (the first is always printed, at most four
// are); candidate i has its module in byte 1 + 2i and its board or processor
// in byte 2 + 2i. The string at byte 9 lists their serial numbers, separated
// by commas; piece i, with its white space collapsed, belongs to candidate i.
inline constexpr std::size_t kMaxCandidates = 4;
inline constexpr std::size_t kSerialListOffset = 9;
// Each serial number is cut to fit a piece of this size.
inline constexpr std::size_t kSerialPieceSize = 80;
// The candidate lists are written straight into the description: a text cut
// to the description's 255 characters is cut before any list reaches the
// lengths the lists were once cut to (320 characters for the whole text of
// codes 3 and 19, 512 for the joined entries of codes 20 and 23 to 25).

class Candidates {
 public:
  explicit Candidates(EventData data) noexcept : data_(data) {
    const BYTE count = data.Byte(0);
    count_ = count == 0 ? 1 : (count > kMaxCandidates ? kMaxCandidates : count);
    // Pieces keep their places: an empty piece between two commas leaves its
    // candidate without a serial number. Text after the fourth piece (the
    // fourth comma and on) belongs to no candidate and is not shown.
    // Only the pieces of the candidates printed are collapsed.
    std::string_view list = data.String(kSerialListOffset);
    for (std::size_t i = 0; i < count_ && !list.empty(); ++i) {
      const std::size_t comma = list.find(',');
      CollapseWhitespace(pieces_[i], list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
  }

  std::size_t Count() const noexcept { return count_; }
  BYTE Module(std::size_t i) const noexcept { return data_.Byte(1 + 2 * i); }
  BYTE Board(std::size_t i) const noexcept { return data_.Byte(2 + 2 * i); }
  // A serial number cut to its piece does not end in the blank that stood
  // between two of its words.
  std::string_view Serial(std::size_t i) const noexcept {
    std::string_view serial = pieces_[i].View();
    if (pieces_[i].Cut() && !serial.empty() && serial.back() == ' ') serial.remove_suffix(1);
    return serial;
  }

 private:
  EventData data_;
  std::size_t count_ = 1;
  std::array<TextBuffer<kSerialPieceSize>, kMaxCandidates> pieces_;
};

// Codes 3 and 19: the first candidate in the text of a single-module error,
// every further one after " or ".
struct CandidateListEvent {
  WORD code;
  const ShapeTemplates* first;
};

constexpr CandidateListEvent kCandidateListEvents[] = {
    {3, &kUncorrectableByModule},
    {19, &kCorrectedByModule},
};

void FillCandidateList(TextWriter& out, const CandidateListEvent& event, EventData data) noexcept {
  const Candidates candidates(data);
  for (std::size_t i = 0; i < candidates.Count(); ++i) {
    const ShapeTemplates& templates = i == 0 ? *event.first : kAlsoByModule;
    // Continuations name a candidate that is not known "Module Unknown",
    // as the uncorrectable error does.
    FillShape(out, templates, GetShape(candidates.Board(i), candidates.Module(i)),
              NumberText(candidates.Board(i)), NumberText(candidates.Module(i)),
              candidates.Serial(i));
  }
}

// Codes 20 and 23 to 25: one entry per candidate, joined with ", or ", inside
// the parentheses of the event's text.
struct EntryListEvent {
  WORD code;
  Template entry;
  Template text;
};

// clang-format off
constexpr EntryListEvent kEntryListEvents[] = {
    {20, "(Processor %s, Memory Module %s%s)", "Corrected Memory Error threshold exceeded (%s)"},
    {23, "(Processor %s, Memory Module %s%s)", "Uncorrectable Memory Error (%s)"},
    {24, "(Board %s, Memory Module %s%s)", "Mirrored Memory Engaged by Uncorrectable Memory Error (%s)"},
    {25, "(Processor %s, Memory Module %s%s)", "Mirrored Memory Engaged by Uncorrectable Memory Error (%s)"},
};
// clang-format on

constexpr bool EntryListsValid() noexcept {
  for (const EntryListEvent& e : kEntryListEvents) {
    // (The text is one conversion between two literals: the entries go in
    // its place.)
    if (e.entry.Conversions() != 3 || e.text.Conversions() != 1 || e.text.Slots().size() != 1) {
      return false;
    }
  }
  return true;
}
static_assert(EntryListsValid());

constexpr Affix kSerialSuffix{", Serial Number ", ""};
constexpr Affixed SerialSuffix(std::string_view serial) noexcept {
  return {&kSerialSuffix, serial};
}

void FillEntryList(TextWriter& out, const EntryListEvent& event, EventData data) noexcept {
  const Candidates candidates(data);
  const std::string_view text = event.text.Text();
  const Template::Slot& entries = event.text.Slots().front();
  out.Append(text.substr(0, entries.literal_end));
  for (std::size_t i = 0; i < candidates.Count(); ++i) {
    if (i > 0) out.Append(", or ");
    Fill(out, event.entry, NumberText(candidates.Board(i)), NumberText(candidates.Module(i)),
         SerialSuffix(candidates.Serial(i)));
  }
  out.Append(text.substr(entries.next));
}

// Codes 21 and 22: processor byte 0, module byte 1, serial number from byte 2.
struct ProcessorModuleEvent {
  WORD code;
  Template text;
};

// clang-format off
constexpr ProcessorModuleEvent kProcessorModuleEvents[] = {
    {21, "Online Spare Memory Copy Process Started for Faulty Module (Processor %s, Memory Module %s%s)"},
    {22, "Mirrored Memory Engaged for Faulty Module (Processor %s, Memory Module %s%s)"},
};
// clang-format on

// ---------------------------------------------------------------------------
// Memory cartridges and boards: slot byte 0, the event in byte 1 and, where it
// matters, byte 2 telling a cartridge (1) from a board (0).

inline constexpr int kAnyValue = -1;

struct CartridgeEvent {
  WORD code;
  int byte1;
  int byte2;
  Template text;
};

constexpr CartridgeEvent kCartridgeEvents[] = {
    {4, 0, 1, "Memory Cartridge Removed (Slot %s)"},
    {4, 0, 0, "Memory Board Removed (Slot %s)"},
    {4, 1, 1, "Memory Cartridge Inserted (Slot %s)"},
    {4, 1, 0, "Memory Board Inserted (Slot %s)"},
    {4, 2, kAnyValue, "Memory Cartridge Unlocked (Slot %s)"},
    {4, 3, kAnyValue, "Memory Cartridge Locked (Slot %s)"},
    {5, 0, kAnyValue, "Memory Cartridge Bus Fault (Slot %s)"},
    {5, 1, kAnyValue, "Memory Cartridge Power Fault (Slot %s)"},
    {5, 2, kAnyValue, "Memory Cartridge Not Redundant (Slot %s)"},
    {5, 3, kAnyValue, "Memory Cartridge Online (Slot %s)"},
    // Byte 1 is the module here.
    {6, kAnyValue, 1, "Memory Cartridge Configuration Error (Slot %s, Memory Module %s)"},
    {6, kAnyValue, 0, "Memory Board Configuration Error (Slot %s, Memory Module %s)"},
    // The size in MB is the 32-bit value at bytes 2 to 5.
    {7, 0, kAnyValue, "Memory Added (Size %s MB)"},
    {7, 1, kAnyValue, "Memory Successfully Removed"},
};

constexpr bool Matches(int selector, BYTE value) noexcept {
  return selector == kAnyValue || selector == value;
}

void FillCartridgeEvent(TextWriter& out, const CartridgeEvent& event, EventData data) noexcept {
  if (event.code == 7) {
    const DWORD size = data.Dword(2);
    Scratch size_text;
    if (size == 0xFFFFFFFF) {
      size_text.Append(kUnknownText);
    } else {
      size_text.AppendUnsigned(size);
    }
    Fill(out, event.text, size_text);
    return;
  }
  Fill(out, event.text, NumberText(data.Byte(0)), NumberText(data.Byte(1)));
}

// ---------------------------------------------------------------------------
// Fixed texts and the ROM's board diagnostics.

enum class NoticeArguments : std::uint8_t {
  kNone,
  kBoardUnit,       // byte 0 by the number rule
  kBoard,           // byte 0 as a plain number
  kBoardAndModule,  // bytes 0 and 1 as plain numbers
};

struct MemoryNotice {
  WORD code;
  NoticeArguments arguments;
  Template text;
};

// clang-format off
constexpr MemoryNotice kMemoryNotices[] = {
    {13, NoticeArguments::kNone, "Loss of Mirroring in Memory Subsystem"},
    {14, NoticeArguments::kNone, "Online Spare Memory Disabled"},
    {15, NoticeArguments::kNone, "Memory Subsystem Not In RAID Mode"},
    {16, NoticeArguments::kNone, "Online Spare Memory Switchover Complete"},
    {17, NoticeArguments::kBoardUnit, "Memory Board Failure (Board %s)"},
    {32, NoticeArguments::kNone, "No system memory found"},
    {33, NoticeArguments::kBoardAndModule, "Incompatible memory module (Board %d, Memory Module %d)"},
    {34, NoticeArguments::kBoardAndModule, "Lockstep memory module pair not same type and size (Board %d, Memory Module %d)"},
    {35, NoticeArguments::kBoardAndModule, "Rank disabled to allow memory operation (Board %d, Memory Module %d)"},
    {36, NoticeArguments::kBoardAndModule, "Memory module failure prevented bus training (Board %d, Memory Module %d)"},
    {37, NoticeArguments::kBoardAndModule, "Memory module not supported (Board %d, Memory Module %d)"},
    {38, NoticeArguments::kBoardAndModule, "Memory module not populated correctly (Board %d, Memory Module %d)"},
    {39, NoticeArguments::kBoardAndModule, "Memory module calibration failed (Board %d, Memory Module %d)"},
    {40, NoticeArguments::kBoard, "Memory module distribution not supported in current interleave mode (Board %d)"},
    {41, NoticeArguments::kBoard, "Quad memory module loading order violated (Board %d)"},
    {42, NoticeArguments::kBoardAndModule, "Memory module thermal throttling not sufficient for installed module (Board %d, Memory Module %d)"},
    {43, NoticeArguments::kBoard, "SMI lane failover detected, spare SMI lane in use (Board %d)"},
    {44, NoticeArguments::kBoard, "Memory module bus termination fault (Board %d)"},
    {45, NoticeArguments::kNone, "Unknown memory warning"},
    {46, NoticeArguments::kBoard, "SMI link training failed (Board %d)"},
    {47, NoticeArguments::kBoard, "Memory built-in self test failed (Board %d)"},
    {48, NoticeArguments::kBoard, "Memory module rank not found (Board %d)"},
    {49, NoticeArguments::kBoard, "SMBus access fault (Board %d)"},
    {50, NoticeArguments::kBoard, "Memory board configuration through SMI link failed (Board %d)"},
    {51, NoticeArguments::kBoard, "Memory bus training failed (Board %d)"},
    {52, NoticeArguments::kBoard, "Memory Board reset failed (Board %d)"},
};
// clang-format on

constexpr bool NoticesValid() noexcept {
  for (const MemoryNotice& n : kMemoryNotices) {
    const int expected = n.arguments == NoticeArguments::kNone             ? 0
                         : n.arguments == NoticeArguments::kBoardAndModule ? 2
                                                                           : 1;
    if (n.text.Conversions() != expected) return false;
  }
  return true;
}
static_assert(NoticesValid());

void FillNotice(TextWriter& out, const MemoryNotice& notice, EventData data) noexcept {
  switch (notice.arguments) {
    case NoticeArguments::kNone:
      out.Append(notice.text.Text());
      break;
    case NoticeArguments::kBoardUnit:
      Fill(out, notice.text, NumberText(data.Byte(0)));
      break;
    case NoticeArguments::kBoard:
    case NoticeArguments::kBoardAndModule:
      Fill(out, notice.text, data.Byte(0), data.Byte(1));
      break;
  }
}

// ---------------------------------------------------------------------------
// Code 18: memory validation by the system ROM. Board byte 0 (not shown when
// 0), module byte 1, bit 0 of byte 3 set when the error could not be isolated
// to one module, serial number from byte 4 and spare number after it.

constexpr Affix kSpareSuffix{", Spare Number ", ""};
constexpr Template kRomValidationSingle =
    "Uncorrectable Memory Error detected by ROM-based memory validation (%sMemory Module %d%s)";
constexpr Template kRomValidationNotIsolated =
    "Uncorrectable Memory Error detected by ROM-based memory validation (unable to isolate to "
    "single module) (%sMemory Module %d%s)";

// ---------------------------------------------------------------------------
// Which table describes a code, found with one look-up: the tables are tried
// in the order the family gives them, and a code's entry is the first entry
// for it in the first table that has one.

enum class Table : std::uint8_t {
  kNone,
  kModule,
  kCandidateList,
  kEntryList,
  kProcessorModule,
  kCartridge,  // the first of the code's entries, which follow each other
  kNotice,
};
struct TableEntry {
  Table table = Table::kNone;
  std::uint8_t index = 0;
};
inline constexpr std::size_t kCodeCount = 64;  // the codes of the tables are below

template <typename Entries>
constexpr void IndexTable(std::array<TableEntry, kCodeCount>& index, const Entries& entries,
                          Table table) {
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    TableEntry& at = index.at(entries[i].code);  // (a code past the index does not compile)
    if (at.table == Table::kNone) at = {table, static_cast<std::uint8_t>(i)};
  }
}

constexpr std::array<TableEntry, kCodeCount> kTableOfCode = [] {
  std::array<TableEntry, kCodeCount> index{};
  IndexTable(index, kModuleEvents, Table::kModule);
  IndexTable(index, kCandidateListEvents, Table::kCandidateList);
  IndexTable(index, kEntryListEvents, Table::kEntryList);
  IndexTable(index, kProcessorModuleEvents, Table::kProcessorModule);
  IndexTable(index, kCartridgeEvents, Table::kCartridge);
  IndexTable(index, kMemoryNotices, Table::kNotice);
  return index;
}();

// A cartridge code whose bytes match none of its entries has no text: no
// later table holds a cartridge code, and its entries follow each other.
constexpr bool CartridgeCodesStandAlone() noexcept {
  for (std::size_t i = 0; i < std::size(kCartridgeEvents); ++i) {
    const WORD code = kCartridgeEvents[i].code;
    for (const MemoryNotice& n : kMemoryNotices) {
      if (n.code == code) return false;
    }
    for (std::size_t j = i + 2; j < std::size(kCartridgeEvents); ++j) {
      if (kCartridgeEvents[j].code == code && kCartridgeEvents[j - 1].code != code) return false;
    }
  }
  return true;
}
static_assert(CartridgeCodesStandAlone());

void FillCartridgeCode(TextWriter& out, std::size_t first, EventData data) noexcept {
  const WORD code = kCartridgeEvents[first].code;
  for (std::size_t i = first; i < std::size(kCartridgeEvents) && kCartridgeEvents[i].code == code;
       ++i) {
    const CartridgeEvent& e = kCartridgeEvents[i];
    if (Matches(e.byte1, data.Byte(1)) && Matches(e.byte2, data.Byte(2))) {
      FillCartridgeEvent(out, e, data);
      return;
    }
  }
}

}  // namespace

void DescribeRomMemoryValidationEvent(const BYTE* raw, char* buffer) {
  const EventData data(raw);
  Scratch board;
  if (data.Byte(0) != 0) Fill(board, "Board %d, "_template, data.Byte(0));
  // The two numbers are shown each when present (a spare number without a
  // serial number is still shown). They come from the data unbounded by a
  // piece, so the suffix gets a buffer as large as the description.
  TextBuffer<kDescriptionSize> suffix;
  Fill(suffix, "%s%s"_template, SerialSuffix(data.String(4)),
       Affixed{&kSpareSuffix, data.StringAfter(4)});
  const Template& tmpl =
      (data.Byte(3) & 0x01) != 0 ? kRomValidationNotIsolated : kRomValidationSingle;
  TextWriter out = DescriptionWriter(buffer);
  Fill(out, tmpl, board, data.Byte(1), suffix);
}

void DescribeMemoryEvent(WORD code, const BYTE* raw, char* buffer) {
  if (code == 18) {
    DescribeRomMemoryValidationEvent(raw, buffer);
    return;
  }
  const EventData data(raw);
  TextWriter out = DescriptionWriter(buffer);
  if (code >= kCodeCount) return;
  const TableEntry entry = kTableOfCode[code];
  switch (entry.table) {
    case Table::kNone:
      break;
    case Table::kModule:
      FillModuleEvent(out, kModuleEvents[entry.index], data);
      break;
    case Table::kCandidateList:
      FillCandidateList(out, kCandidateListEvents[entry.index], data);
      break;
    case Table::kEntryList:
      FillEntryList(out, kEntryListEvents[entry.index], data);
      break;
    case Table::kProcessorModule: {
      const ProcessorModuleEvent& pm = kProcessorModuleEvents[entry.index];
      Fill(out, pm.text, NumberText(data.Byte(0)), NumberText(data.Byte(1)),
           SerialSuffix(data.String(2)));
      break;
    }
    case Table::kCartridge:
      FillCartridgeCode(out, entry.index, data);
      break;
    case Table::kNotice:
      FillNotice(out, kMemoryNotices[entry.index], data);
      break;
  }
}

}  // namespace zx::mgmtlog
