// Event class 34: rack infrastructure. Server blade enclosures and power
// enclosures, the blades and network components in them, their blowers and
// power feeds, rack settings, and the infrastructure's own faults.
//
// Every template of the class is one row of `kRackTemplates`: code, the
// variant it applies to, the text as printed, and where each of its arguments
// comes from. Byte 0 is the enclosure kind, bytes 1 and 2 the enclosure
// address, and the enclosure's serial number is a string at an offset that
// depends on the code.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>

#include "zxwmisys/mgmtlog/event_families.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {
namespace {

// ---------------------------------------------------------------------------
// Name tables.

constexpr std::string_view kUnknownLocation = "Unknown Location";

constexpr std::string_view kSideNames[] = {
    "Unknown Location",  // 0; anything past 2 is also an unknown location
    "Left Side",
    "Right Side",  // 2
};

constexpr std::string_view kPowerOnDenialReasons[] = {
    "Lost Redundant Power",  // 0
    "Not Enough Power", "Denied By Server Enclosure Management Board",
    "Denied By Power Enclosure Management Board",  // 3
};

constexpr std::string_view kMisconfigurations[] = {
    "Unknown",  // 0
    "Load Balancing Wire Missing",
    "Too Many Power Enclosures",
    "Improperly Populated Power Bank",
    "DC-to-DC Configuration Invalid",  // 4
};

constexpr std::string_view kSwitchErrors[] = {
    "Unknown",  // 0
    "Powering up",
    "Micro-controller fault",
    "Power fault",
    "Over-current fault",
    "Fan 1 failed or removed",
    "Temperature at caution level",
    "Temperature at critical level",
    "RJ45 module missing",
    "Fan 2 failed or removed",  // 9
};

constexpr std::string_view kPowerFeeds[] = {
    "Unknown Location",  // 0
    "Power Bus A",
    "Power Bus B",  // 2
};

constexpr std::string_view kPowerRequestDenialReasons[] = {
    "Unknown",  // 0
    "Not Enough Power",
    "Electronic Keying or I/O Configuration Error",  // 2
};

constexpr std::string_view kInfrastructurePositions[] = {
    "Chassis Slot 1",  // 0
    "Chassis Slot 2",
    "Chassis Slot 3",
    "Chassis Slot 4",
    "Chassis Slot 5",
    "Chassis Slot 6",
    "Chassis Slot 7",
    "Chassis Slot 8",  // 7
    "Server Blade Management Module",
    "Signal Backplane",
    "Power Backplane A",
    "Power Backplane B",
    "Interconnect Blade A",
    "Interconnect Blade B",
    "RJ45 10 East",
    "RJ45 10 West",
    "RJ45 6 East",
    "RJ45 6 West",
    "Unknown",  // 18
};

constexpr std::string_view kInfrastructureDevices[] = {
    "Avel Management Controller",  // 0
    "FRU EEPROM",
    "Memory",
    "ICMB UART",
    "ROM",
    "LM75",
    "I2C Bus 0",
    "I2C Bus 1",
    "I2C Bus 2",
    "Software",
    "I2C Bus",
    "9544 Fuse Mux",
    "9555 Quick Switch",
    "9555 Sense",
    "9555 Enable",
    "9555 IO Expander",
    "9555 Mux",  // 16
};

constexpr std::string_view kInfrastructureErrors[] = {
    "I2C Error",  // 0
    "Interrupt Error",   "Invalid FRU Data", "POST Failure",    "Backup ROM Booted",
    "Bus Error",         "Stack Overflow",   "I2C Bus Timeout",
    "Unknown I2C Error",  // 8
};

// Bit 4 of a fuse byte picks the second fuse of the pair.
constexpr std::string_view kFuseNames[] = {"A", "B"};

// The enclosure kind name of byte 0; other kinds have no name.
constexpr std::string_view EnclosureKindName(BYTE kind) noexcept {
  switch (kind) {
    case 4:
      return "Server Blade Enclosure";
    case 5:
      return "Power Enclosure";
    default:
      return {};
  }
}

// Firmware revisions print each byte as "%02x" into a "%s" of their template.
struct LowerHexPairs {
  char text[256][2];
};
constexpr LowerHexPairs kLowerHexPairs = [] {
  LowerHexPairs pairs{};
  constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned v = 0; v < 256; ++v) {
    pairs.text[v][0] = kDigits[v >> 4];
    pairs.text[v][1] = kDigits[v & 0xF];
  }
  return pairs;
}();

// ---------------------------------------------------------------------------
// Where the arguments of a template come from.

enum class Source : std::uint8_t {
  kNone,
  kKind,      // the enclosure kind name of byte 0
  kIdentity,  // FormatEnclosureId over the serial number string at `offset`
  kUnit,      // a unit number by the number rule
  kName,      // an entry of `names`, `text` past its end
  kNumber,    // the byte as a number, for a numeric conversion
  kDecimal,   // the byte as a plain number in decimal, for "%s"
  kText,      // `text` itself
  kWord,      // the little-endian 16-bit value at `offset`
  kHexPair,   // the byte as two lower-case hex digits
};

struct Field {
  Source source = Source::kNone;
  BYTE offset = 0;
  // Bit fields: the value is (byte >> shift) & mask.
  BYTE shift = 0;
  BYTE mask = 0xFF;
  std::span<const std::string_view> names{};
  std::string_view text{};
};

constexpr Field Kind() { return {.source = Source::kKind}; }
constexpr Field Identity(BYTE offset) { return {.source = Source::kIdentity, .offset = offset}; }
constexpr Field Unit(BYTE offset) { return {.source = Source::kUnit, .offset = offset}; }
constexpr Field Name(std::span<const std::string_view> names, BYTE offset,
                     std::string_view beyond = kUnknownText) {
  return {.source = Source::kName, .offset = offset, .names = names, .text = beyond};
}
constexpr Field Side(BYTE offset, BYTE mask = 0xFF) {
  return {.source = Source::kName,
          .offset = offset,
          .mask = mask,
          .names = kSideNames,
          .text = kUnknownLocation};
}
constexpr Field Fuse(BYTE offset) {
  return {.source = Source::kName, .offset = offset, .shift = 4, .mask = 1, .names = kFuseNames};
}
constexpr Field Number(BYTE offset) { return {.source = Source::kNumber, .offset = offset}; }
constexpr Field Decimal(BYTE offset, BYTE mask = 0xFF) {
  return {.source = Source::kDecimal, .offset = offset, .mask = mask};
}
constexpr Field Text(std::string_view text) { return {.source = Source::kText, .text = text}; }
// The 16-bit millivolt reading is taken as unsigned (0 to 65535 mV); nothing
// marks it as signed, and a voltage out of tolerance is still positive.
constexpr Field Millivolts(BYTE offset) { return {.source = Source::kWord, .offset = offset}; }
constexpr Field Revision(BYTE offset) { return {.source = Source::kHexPair, .offset = offset}; }

// Which events of a code a template applies to: all of them, or those whose
// byte at `offset` equals `value`, or is not 0.
struct Condition {
  enum class Test : std::uint8_t { kAlways, kEquals, kNotZero };
  Test test = Test::kAlways;
  BYTE offset = 0;
  BYTE value = 0;

  constexpr bool Holds(EventData data) const noexcept {
    switch (test) {
      case Test::kEquals:
        return data.Byte(offset) == value;
      case Test::kNotZero:
        return data.Byte(offset) != 0;
      case Test::kAlways:
        break;
    }
    return true;
  }
};
constexpr Condition kAlways{};
constexpr Condition When(BYTE offset, BYTE value) {
  return {Condition::Test::kEquals, offset, value};
}
constexpr Condition WhenNotZero(BYTE offset) { return {Condition::Test::kNotZero, offset, 0}; }

struct RackTemplate {
  WORD code;
  Condition when;
  Template text;
  std::array<Field, 5> fields;
};

// ---------------------------------------------------------------------------
// The templates. Rows of one code sit together; the first whose condition
// holds is printed. A code without a row (0, 22, 23, 27 and up) or a variant
// without one (code 3 and codes 19 and 20 with another byte 4) prints nothing.

// clang-format off
constexpr RackTemplate kRackTemplates[] = {
    {1, kAlways, "%s Inadequate Power To Power On: %s (%s, Slot %s)",
        {Kind(), Name(kPowerOnDenialReasons, 4), Identity(5), Unit(3)}},
    {2, kAlways, "%s Blade Manual Power On (%s, Slot %s)",
        {Kind(), Identity(4), Unit(3)}},
    {3, When(4, 13), "%s Network Component Fuse or Breaker Tripped (%s, %s, Fuse %s)",
        {Kind(), Identity(5), Side(3, 0x0F), Fuse(3)}},
    {3, When(4, 14), "%s Blade Fuse or Breaker Tripped (%s, Slot %s, Fuse %s)",
        {Kind(), Identity(5), Decimal(3, 0x0F), Fuse(3)}},
    {4, kAlways, "%s Blade I2C Bus Fault (%s, Bus %s)",
        {Kind(), Identity(4), Unit(3)}},
    {5, WhenNotZero(4), "%s Blade Inserted (%s, Slot %s)",
        {Kind(), Identity(5), Unit(3)}},
    {5, kAlways, "%s Blade Removed (%s, Slot %s)",
        {Kind(), Identity(5), Unit(3)}},
    {6, When(3, 1), "%s Power Not Balanced (%s, %s)",
        {Kind(), Identity(6), Text("Power Bus A")}},
    {6, kAlways, "%s Power Not Balanced (%s, %s)",
        {Kind(), Identity(6), Text("Power Bus B")}},
    {7, When(3, 0), "%s DC Power Out Of Tolerance (%s, %s, %d mV)",
        {Kind(), Identity(6), Text("Power Bus A"), Millivolts(4)}},
    {7, kAlways, "%s DC Power Out Of Tolerance (%s, %s, %d mV)",
        {Kind(), Identity(6), Text("Power Bus B"), Millivolts(4)}},
    {8, kAlways, "%s AC Facility Input Power Exceeded (%s)",
        {Kind(), Identity(3)}},
    {9, kAlways, "Loss Of Chassis Connectivity (%s)",
        {Identity(5)}},
    {10, kAlways, "New Chassis Connected (%s)",
        {Identity(5)}},
    {11, When(3, 1), "%s Rack Name Changed (%s)",        {Kind(), Identity(4)}},
    {11, When(3, 2), "%s Name Changed (%s)",             {Kind(), Identity(4)}},
    {11, When(3, 3), "%s Service Change (%s)",           {Kind(), Identity(4)}},
    {11, When(3, 4), "%s Rack Name Conflict (%s)",       {Kind(), Identity(4)}},
    {11, When(3, 5), "%s Rack Unique ID Changed (%s)",   {Kind(), Identity(4)}},
    {11, When(3, 7), "%s LAN Settings Changed (%s)",     {Kind(), Identity(4)}},
    {11, When(3, 8), "%s UID LED State Changed (%s)",    {Kind(), Identity(4)}},
    {11, kAlways, "%s Rack Infrastructure Changed (%s, Type 0x%02X)",
        {Kind(), Identity(4), Number(3)}},
    {12, kAlways, "%s Unknown Power Consumption (%s)",
        {Kind(), Identity(3)}},
    {13, WhenNotZero(4), "%s Power Subsystem Misconfigured: %s (%s, %s)",
        {Kind(), Name(kMisconfigurations, 3), Side(4), Identity(7)}},
    {13, kAlways, "%s Power Subsystem Misconfigured: %s (%s)",
        {Kind(), Name(kMisconfigurations, 3), Identity(7)}},
    {14, kAlways, "%s Status Change (%s)",
        {Kind(), Identity(3)}},
    // The blower texts take the blower number first and the side second, so
    // the number is printed before "Blower" and the side after it.
    {15, kAlways, "%s Blower Fault (%s, Blower %s, %s)",
        {Kind(), Unit(3), Side(4), Identity(5)}},
    {16, kAlways, "%s Blower Removed (%s, Blower %s, %s)",
        {Kind(), Unit(3), Side(4), Identity(5)}},
    {17, kAlways, "%s Ethernet Switch Error - %s (%s, %s)",
        {Kind(), Name(kSwitchErrors, 3), Side(4), Identity(5)}},
    {18, kAlways, "%s Power Feed Missing (%s, %s)",
        {Kind(), Name(kPowerFeeds, 3), Identity(4)}},
    {19, When(4, 14), "%s Server Blade Inserted (Slot %s, %s)",
        {Kind(), Unit(3), Identity(5)}},
    {19, When(4, 13), "%s Network Component Inserted (%s, %s)",
        {Kind(), Side(3), Identity(5)}},
    {20, When(4, 14), "%s Server Blade Removed (Slot %s, %s)",
        {Kind(), Unit(3), Identity(5)}},
    {20, When(4, 13), "%s Network Component Removed (%s, %s)",
        {Kind(), Side(3), Identity(5)}},
    {21, kAlways, "%s Invalid Topology - Check Cabling",
        {Kind()}},
    {24, kAlways, "Infrastructure Fault, %s at %s, %s",
        {Name(kInfrastructureErrors, 5), Name(kInfrastructurePositions, 3),
         Name(kInfrastructureDevices, 4)}},
    {25, kAlways, "Chassis %s requires minimum firmware revision %s.%s. It is currently %s.%s.",
        {Identity(9), Revision(5), Revision(6), Revision(3), Revision(4)}},
    {26, kAlways, "%s Power Request Denied: %s (%s, Slot %s)",
        {Kind(), Name(kPowerRequestDenialReasons, 4), Identity(5), Unit(3)}},
};
// clang-format on

constexpr bool GivesNumber(Source source) {
  return source == Source::kNumber || source == Source::kWord;
}

// Each conversion of a row's text has a field, of the sort it prints ("%s" a
// text, the others a number), and no field is left over.
constexpr bool FieldsMatch(const RackTemplate& row) {
  std::size_t next = 0;
  const std::string_view text = row.text.Text();
  for (std::size_t pos = text.find('%'); pos != std::string_view::npos; pos = text.find('%', pos)) {
    Conversion c;
    if (!ParseConversion(text, pos, c)) return false;
    pos += c.length;
    if (c.type == '%') continue;
    if (next >= row.fields.size()) return false;
    const Source source = row.fields[next++].source;
    if (source == Source::kNone || GivesNumber(source) != (c.type != 's')) return false;
  }
  for (; next < row.fields.size(); ++next) {
    if (row.fields[next].source != Source::kNone) return false;
  }
  return true;
}

constexpr bool EveryTemplateMatchesItsFields() {
  for (const RackTemplate& row : kRackTemplates) {
    if (!FieldsMatch(row)) return false;
  }
  return true;
}
static_assert(EveryTemplateMatchesItsFields(),
              "a template's conversions and its row's fields differ in number or sort");

// The rows of one code sit together, in rising order of code, so that each
// event goes straight to its code's first row.
constexpr bool RowsGroupedByCode() {
  for (std::size_t i = 1; i < std::size(kRackTemplates); ++i) {
    if (kRackTemplates[i].code < kRackTemplates[i - 1].code) return false;
  }
  return true;
}
static_assert(RowsGroupedByCode(), "the template rows are not in order of code");

constexpr WORD kCodesAfterLast = kRackTemplates[std::size(kRackTemplates) - 1].code + 1;
// Index of the first row of each code; a code without rows points at a row
// of another code, which the lookup then passes by.
constexpr std::array<std::uint8_t, kCodesAfterLast> kFirstRowOfCode = [] {
  std::array<std::uint8_t, kCodesAfterLast> first{};
  std::size_t row = 0;
  for (std::size_t code = 0; code < first.size(); ++code) {
    while (row < std::size(kRackTemplates) && kRackTemplates[row].code < code) ++row;
    first[code] = static_cast<std::uint8_t>(row);
  }
  return first;
}();
static_assert(std::size(kRackTemplates) < 256);

// ---------------------------------------------------------------------------

Arg Resolve(const Field& field, EventData data, AddressDigits& identity) noexcept {
  const auto bits = static_cast<BYTE>((data.Byte(field.offset) >> field.shift) & field.mask);
  switch (field.source) {
    case Source::kKind:
      return EnclosureKindName(data.Byte(0));
    case Source::kIdentity:
      return EnclosureIdentity(data.String(field.offset), data, identity);
    case Source::kUnit:
      return NumberText(bits);
    case Source::kName:
      return NameAt(field.names, bits, field.text);
    case Source::kNumber:
      return bits;
    case Source::kDecimal:
      // A plain number: 255 is not "Unknown" here.
      return bits == 255 ? std::string_view("255") : NumberText(bits);
    case Source::kText:
      return field.text;
    case Source::kWord:
      return data.Word(field.offset);
    case Source::kHexPair:
      return std::string_view(kLowerHexPairs.text[bits], 2);
    case Source::kNone:
      break;
  }
  return {};
}

}  // namespace

void DescribeRackInfrastructureEvent(WORD code, const BYTE* data, char* buffer) {
  if (code >= kFirstRowOfCode.size()) return;
  const EventData event(data);
  const std::span<const RackTemplate> rows(kRackTemplates);
  for (std::size_t i = kFirstRowOfCode[code]; i < rows.size() && rows[i].code == code; ++i) {
    const RackTemplate& row = rows[i];
    if (!row.when.Holds(event)) continue;
    AddressDigits identity;  // each template names its enclosure once
    std::array<Arg, std::tuple_size_v<decltype(row.fields)>> args;
    std::size_t count = 0;
    for (const Field& field : row.fields) {
      if (field.source != Source::kNone) args[count++] = Resolve(field, event, identity);
    }
    TextWriter out = DescriptionWriter(buffer);
    FillSplit(out, row.text, std::span<const Arg>(args.data(), count));
    return;
  }
}

}  // namespace zx::mgmtlog
