// The event decoder's dispatcher: selection by event class, the classes too
// small for a family of their own (0 empty, 1 reserved, 4 accelerator cache,
// 13 vigrel, 32 ROM flash, 33 log maintenance), and the generic text for
// everything no family knows. IPMI SEL entries have a class of their own
// above the server's classes (kIpmiSelEventClass).
#include "zxwmisys/mgmtlog/event_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "zxwmisys/mgmtlog/event_families.h"
#include "zxwmisys/mgmtlog/event_text.h"
#include "zxwmisys/mgmtlog/ipmi_event_record.h"

namespace zx::mgmtlog {
namespace {

using FamilyFunction = void (*)(WORD code, const BYTE* data, char* buffer);

void DescribeEmptyEvent(WORD /*code*/, const BYTE* /*data*/, char* buffer) {
  DescriptionWriter(buffer).Append("Empty");
}

void DescribeReservedEvent(WORD /*code*/, const BYTE* /*data*/, char* buffer) {
  DescriptionWriter(buffer).Append("Reserved");
}

// Class 4.
void DescribeAcceleratorEvent(WORD code, const BYTE* data, char* buffer) {
  if (code != 1) return;
  TextWriter out = DescriptionWriter(buffer);
  Fill(out, "Accelerator Cache Memory Parity Error (Socket %s)"_template,
       NumberText(EventData(data).Byte(0)));
}

// Class 13: the whole variable data is one string.
void DescribeVigrelEvent(WORD code, const BYTE* data, char* buffer) {
  TextWriter out = DescriptionWriter(buffer);
  switch (code) {
    case 1:
      out.Append("Vigrel Detected by System ROM");
      break;
    case 2:
      Fill(out, "Vigrel Lockup Detected: %s"_template, EventData(data).String(0));
      break;
    case 3:
      out.Append("Vigrel Reset Limit Detected by System ROM");
      break;
    default:
      break;
  }
}

// Class 32.
void DescribeRomFlashEvent(WORD code, const BYTE* data, char* buffer) {
  if (code != 1) return;
  TextWriter out = DescriptionWriter(buffer);
  Fill(out, "ROM flashed (%s)"_template, EventData(data).String(0));
}

// Class 33.
void DescribeLogMaintenanceEvent(WORD code, const BYTE* data, char* buffer) {
  TextWriter out = DescriptionWriter(buffer);
  switch (code) {
    case 1:
      Fill(out, "Quelvan Cleared (%s)"_template, EventData(data).String(0));
      break;
    case 2:
      Fill(out, "Maintenance note: %s"_template, EventData(data).String(0));
      break;
    default:
      break;
  }
}

// The class table: one entry per class up to the highest one handled; a null
// entry (12, 15, 16, 21 to 31, 35, 36) has no family.
constexpr std::array<FamilyFunction, 38> kClassTable = [] {
  std::array<FamilyFunction, 38> table{};
  table[0] = DescribeEmptyEvent;
  table[1] = DescribeReservedEvent;
  table[2] = DescribeEnvironmentEvent;
  table[3] = DescribeMemoryEvent;
  table[4] = DescribeAcceleratorEvent;
  table[5] = DescribeProcessorEvent;
  table[6] = DescribeHostBusEvent;
  table[7] = DescribeEisaEvent;
  table[8] = DescribePciBusEvent;
  table[9] = DescribePciSlotEvent;
  table[10] = DescribePostEvent;
  table[11] = DescribePowerEvent;
  table[13] = DescribeVigrelEvent;
  table[14] = DescribeOperatingSystemEvent;
  table[17] = DescribeNetworkAdapterEvent;
  table[18] = DescribeScsiEvent;
  table[19] = DescribeDriveArrayEvent;
  table[20] = DescribeSystemErrorEvent;
  table[32] = DescribeRomFlashEvent;
  table[33] = DescribeLogMaintenanceEvent;
  table[34] = DescribeRackInfrastructureEvent;
  table[37] = DescribeTorqBoardEvent;
  return table;
}();

// Stands in for the variable data when a caller passes none.
constexpr BYTE kNoData[kEventDataSize] = {};

// Decodes into `text` (kDescriptionSize bytes, zero-filled).
int DescribeInto(WORD event_class, WORD code, const BYTE* data, char* text) {
  if (event_class == kIpmiSelEventClass) {
    DescribeIpmiSelEvent(code, data, text);
  } else if (event_class < kClassTable.size() && kClassTable[event_class] != nullptr) {
    kClassTable[event_class](code, data, text);
  }
  if (text[0] != '\0') return 1;
  TextWriter out = DescriptionWriter(text);
  Fill(out, "Unknown Event (Class %d, Code %d)"_template, event_class, code);
  return 0;
}

}  // namespace

int DescribeEvent(WORD event_class, WORD code, const BYTE* data, char* buffer,
                  DWORD length) noexcept {
  if (data == nullptr) data = kNoData;
  if (buffer == nullptr) length = 0;
  if (length >= kDescriptionSize) {
    std::memset(buffer, 0, length);
    return DescribeInto(event_class, code, data, buffer);
  }
  // A buffer shorter than a full description: decode in full, then keep what
  // fits with the final NUL.
  char text[kDescriptionSize] = {};
  const int result = DescribeInto(event_class, code, data, text);
  if (length > 0) {
    std::memset(buffer, 0, length);  // the NUL after the copy is already there
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(buffer, text, std::min<std::size_t>(std::strlen(text), length - 1));
  }
  return result;
}

int GetEventDescription(const BYTE* record, char* buffer, DWORD length) noexcept {
  // No record, no description: an empty text and the result of an event
  // that could not be described.
  if (record == nullptr) {
    if (buffer != nullptr && length > 0) std::memset(buffer, 0, length);
    return 0;
  }
  const EventData header(record);
  return DescribeEvent(header.Word(kEventClassOffset), header.Word(kEventCodeOffset),
                       record + kEventDataOffset, buffer, length);
}

}  // namespace zx::mgmtlog
