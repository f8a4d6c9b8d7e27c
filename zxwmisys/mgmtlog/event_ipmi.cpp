// Event class 0x0200: IPMI System Event Log entries, carried in the event
// data laid out by ipmi_event_record.h (the 16 SEL record bytes, flags, the
// sensor's name and the reading and threshold texts). The code is the SEL
// record type.
//
// A system event record (type 0x02) prints as
//   <sensor type> sensor '<name>' (#0x<NN>): <event>, <Asserted|Deasserted>
// followed by what event data 2 and 3 hold: "; reading <R>, threshold <T>"
// for threshold events, the bytes in hexadecimal for anything else.
// OEM records print their type and the bytes the BMC's maker defines, in
// hexadecimal. The class always has a text: a code, sensor type or offset
// the tables do not know prints its number.
#include <span>
#include <string_view>

#include "zxwmisys/mgmtlog/event_families.h"
#include "zxwmisys/mgmtlog/event_ipmi_tables.h"
#include "zxwmisys/mgmtlog/event_text.h"
#include "zxwmisys/mgmtlog/ipmi_event_record.h"

namespace zx::mgmtlog {
namespace {

static_assert(kIpmiMaxEventDataSize <= kEventDataSize,
              "an IPMI SEL entry must fit the record's variable data");

// What event data 2 and 3 hold (event data 1, bits 7:6 and 5:4).
constexpr std::uint8_t kDataUnspecified = 0;
constexpr std::uint8_t kDataTriggerValue = 1;  // reading or threshold of a threshold event

// Texts from the BMC (SDR names, converted values) are printed with every
// byte outside printable ASCII as '?', so that the description stays one
// line of plain text.
void AppendPrintable(TextWriter& out, std::string_view text) noexcept {
  for (char c : text) out.AppendChar(c >= 0x20 && c <= 0x7E ? c : '?');
}

// The sensor type column: the table's name, else the code.
std::string_view SensorTypeText(std::uint8_t sensor_type, TextWriter& scratch) noexcept {
  const std::string_view name = IpmiSensorTypeName(sensor_type);
  if (!name.empty()) return name;
  if (sensor_type >= 0xC0) {
    Fill(scratch, "OEM (0x%02X)"_template, sensor_type);
  } else {
    Fill(scratch, "Unknown (0x%02X)"_template, sensor_type);
  }
  return scratch;
}

// The event's text by its event/reading type and offset, else the numbers.
std::string_view EventText(const IpmiSelRecord& sel, TextWriter& scratch) noexcept {
  const std::uint8_t type = sel.EventType();
  const std::uint8_t offset = sel.EventOffset();
  if (type == kIpmiSensorSpecificEventType) {
    const std::string_view text = IpmiSensorSpecificEventText(sel.SensorType(), offset);
    if (!text.empty()) return text;
    Fill(scratch, "Sensor-specific offset 0x%02X"_template, offset);
    return scratch;
  }
  const std::string_view text = IpmiGenericEventText(type, offset);
  if (!text.empty()) return text;
  if (type >= 0x70) {
    Fill(scratch, "OEM event type 0x%02X, offset 0x%02X"_template, type, offset);
  } else {
    Fill(scratch, "Event type 0x%02X, offset 0x%02X"_template, type, offset);
  }
  return scratch;
}

// The trailing facts, "; first, second, ...".
class Facts {
 public:
  explicit Facts(TextWriter& out) noexcept : out_(out) {}
  void Text(std::string_view label, std::string_view value) noexcept {
    Begin(label);
    AppendPrintable(out_, value);
  }
  void Raw(std::string_view label, std::uint8_t value) noexcept {
    Begin(label);
    Fill(out_, "0x%02X"_template, value);
  }

 private:
  void Begin(std::string_view label) noexcept {
    out_.Append(first_ ? "; " : ", ");
    first_ = false;
    out_.Append(label);
    out_.Append(" ");
  }
  TextWriter& out_;
  bool first_ = true;
};

void DescribeSystemEvent(const IpmiEventData& event, TextWriter& out) noexcept {
  const IpmiSelRecord& sel = event.sel;
  Scratch type_text;
  Scratch event_text;
  out.Append(SensorTypeText(sel.SensorType(), type_text));
  out.Append(" sensor ");
  if (!event.sensor_name.empty()) {
    out.Append("'");
    AppendPrintable(out, event.sensor_name);
    out.Append("' (");
  }
  Fill(out, "#0x%02X"_template, sel.SensorNumber());
  if (!event.sensor_name.empty()) out.Append(")");
  Fill(out, ": %s, %s"_template, EventText(sel, event_text),
       sel.IsDeassertion() ? "Deasserted" : "Asserted");

  // A threshold event may carry its trigger reading in byte 2 and the
  // threshold in byte 3; the backend's converted texts stand for them, the
  // raw bytes are shown when it had no SDR to convert them with. Only
  // threshold events have values (which also keeps the longest line of the
  // longest discrete texts within the description).
  const bool threshold_event = sel.EventType() == kIpmiThresholdEventType;
  const bool raw_reading = threshold_event && sel.EventData2Use() == kDataTriggerValue;
  const bool raw_threshold = threshold_event && sel.EventData3Use() == kDataTriggerValue;
  Facts facts(out);
  if (threshold_event && !event.reading.empty()) {
    facts.Text("reading", event.reading);
  } else if (raw_reading) {
    facts.Raw("reading raw", sel.EventData2());
  }
  if (threshold_event && !event.threshold.empty()) {
    facts.Text("threshold", event.threshold);
  } else if (raw_threshold) {
    facts.Raw("threshold raw", sel.EventData3());
  }
  // Anything else the bytes hold (previous state and severity, OEM or
  // sensor-specific extension codes) is shown without a guess at its meaning.
  if (!raw_reading && sel.EventData2Use() != kDataUnspecified) {
    facts.Raw("event data 2", sel.EventData2());
  }
  if (!raw_threshold && sel.EventData3Use() != kDataUnspecified) {
    facts.Raw("event data 3", sel.EventData3());
  }
}

void AppendHexBytes(TextWriter& out, std::span<const std::uint8_t> bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.Append(" ");
    out.AppendHex(bytes[i], 2);
  }
}

// Types 0xC0 to 0xDF: time stamp, manufacturer ID (3 bytes, little-endian),
// then 6 bytes the manufacturer defines.
void DescribeOemTimestamped(WORD code, const IpmiSelRecord& sel, TextWriter& out) noexcept {
  const std::uint32_t manufacturer = static_cast<std::uint32_t>(sel.bytes[7]) |
                                     (static_cast<std::uint32_t>(sel.bytes[8]) << 8) |
                                     (static_cast<std::uint32_t>(sel.bytes[9]) << 16);
  Fill(out, "OEM record type 0x%02X: manufacturer ID 0x%06X, data "_template, code, manufacturer);
  AppendHexBytes(out, std::span(sel.bytes).subspan(10));
}

// Types 0xE0 to 0xFF, and the types IPMI reserves: the 13 bytes after the
// record type.
void DescribeOtherRecord(WORD code, const IpmiSelRecord& sel, TextWriter& out) noexcept {
  if (IsIpmiOemNonTimestamped(code)) {
    Fill(out, "OEM record type 0x%02X: data "_template, code);
  } else {
    Fill(out, "Record type 0x%02X: data "_template, code);
  }
  AppendHexBytes(out, std::span(sel.bytes).subspan(3));
}

}  // namespace

void DescribeIpmiSelEvent(WORD code, const BYTE* data, char* buffer) {
  // The variable data always hold more than the SEL record and the flags.
  const std::optional<IpmiEventData> event =
      ParseIpmiEventData(std::span<const std::uint8_t>(data, kEventDataSize));
  if (!event) return;
  TextWriter out = DescriptionWriter(buffer);
  if (code == kIpmiSystemEventRecord) {
    DescribeSystemEvent(*event, out);
  } else if (IsIpmiOemTimestamped(code)) {
    DescribeOemTimestamped(code, event->sel, out);
  } else {
    DescribeOtherRecord(code, event->sel, out);
  }
}

}  // namespace zx::mgmtlog
