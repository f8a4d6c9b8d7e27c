// Event class 2, the environment family: temperatures, fans and side panels
// of the server, of external chassis, storage systems, server blade
// enclosures and power enclosures, and the fans and temperatures of storage
// enclosures.
//
// Byte 0 of the variable data is the enclosure kind (event_text.h); each
// table below holds one template per kind, in the order server, external
// chassis, external storage, internal storage, blade enclosure, power
// enclosure.
#include "zxwmisys/mgmtlog/event_families.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {
namespace {

// Sensor locations; from 16 up "Unknown".
constexpr std::string_view LocationNames[] = {
    "System",            // 0
    "System Board",      // 1
    "I/O Board",         // 2
    "CPU",               // 3
    "Memory",            // 4
    "Storage",           // 5
    "Removable Media",   // 6
    "Power Supply",      // 7
    "Ambient",           // 8
    "Chassis",           // 9
    "Bridge Board",      // 10
    "Management Board",  // 11
    "Backplane",         // 12
    "Network Slot",      // 13
    "Blade Slot",        // 14
    "Virtual",           // 15
};

std::string_view LocationName(BYTE index) { return NameAt(LocationNames, index); }

// Temperature group, codes 1 and 10. Bytes: 0 kind, 1 chassis number, slot
// or address high, 2 address low, 3 zone, 4 location, 5 temperature, S1 6.
constexpr KindTemplates kOverheating = {
    "System Overheating (Zone %s, Location %s, Temperature %s)",
    "External Chassis Overheating (Chassis %s, Zone %s, Location %s, Temperature %s)",
    "External Storage System Overheating (%sSlot %s, Zone %s, Location %s, Temperature %s)",
    "Internal Storage System Overheating (%sSlot %s, Zone %s, Location %s, Temperature %s)",
    "Server Blade Enclosure Overheating (Zone %s, Location %s, Temperature %s, %s)",
    "Power Enclosure Overheating (Zone %s, Location %s, Temperature %s, %s)",
};
static_assert(TemplatesTake(kOverheating, {3, 4, 5, 5, 4, 4}));

// Fan group, codes 2, 4, 5 and 8. Bytes: 0 kind, 1 and 2 as above, 3 fan,
// 4 location, S1 5.
constexpr KindTemplates kFanFailure = {
    "Fan Failure (Fan %s, Location %s)",
    "External Chassis Fan Failure (Chassis %s, Fan %s, Location %s)",
    "External Storage System Fan Failure (%sSlot %s, Fan %s, Location %s)",
    "Internal Storage System Fan Failure (%sSlot %s, Fan %s, Location %s)",
    "Server Blade Enclosure Fan Failure (Fan %s, Location %s, %s)",
    "Power Enclosure Fan Failure (Fan %s, Location %s, %s)",
};
constexpr KindTemplates kFanRemoved = {
    "System Fan Removed (Fan %s, Location %s)",
    "External Chassis Fan Removed (Chassis %s, Fan %s, Location %s)",
    "External Storage System Fan Removed (%sSlot %s, Fan %s, Location %s)",
    "Internal Storage System Fan Removed (%sSlot %s, Fan %s, Location %s)",
    "Server Blade Enclosure Fan Removed (Fan %s, Location %s, %s)",
    "Power Enclosure Fan Removed (Fan %s, Location %s, %s)",
};
constexpr KindTemplates kFanInserted = {
    "System Fan Inserted (Fan %s, Location %s)",
    "External Chassis Fan Inserted (Chassis %s, Fan %s, Location %s)",
    "External Storage System Fan Inserted (%sSlot %s, Fan %s, Location %s)",
    "Internal Storage System Fan Inserted (%sSlot %s, Fan %s, Location %s)",
    "Server Blade Enclosure Fan Inserted (Fan %s, Location %s, %s)",
    "Power Enclosure Fan Inserted (Fan %s, Location %s, %s)",
};
static_assert(TemplatesTake(kFanFailure, {2, 3, 4, 4, 3, 3}));
static_assert(TemplatesTake(kFanRemoved, {2, 3, 4, 4, 3, 3}));
static_assert(TemplatesTake(kFanInserted, {2, 3, 4, 4, 3, 3}));

// Side-panel group, codes 3 and 9. Bytes: 0 kind, 1 chassis number or slot,
// S1 5.
constexpr KindTemplates kSidePanelRemoved = {
    "Side panel removed or improperly installed",
    "External Chassis side panel removed or improperly installed (Chassis %s)",
    "External Storage System side panel removed or improperly installed (%sSlot %s)",
    "Internal Storage System side panel removed or improperly installed (%sSlot %s)",
    "Server Blade Enclosure side panel removed or improperly installed",
    "Power Enclosure side panel removed or improperly installed",
};
static_assert(TemplatesTake(kSidePanelRemoved, {0, 1, 2, 2, 0, 0}));

// Redundancy group, code 6. Bytes: 0 kind, 1 and 2 as above, 3 location,
// S1 4.
constexpr KindTemplates kFansNotRedundant = {
    "System Fans Not Redundant (Location %s)",
    "External Chassis Fans Not Redundant (Chassis %s, Location %s)",
    "External Storage System Fans Not Redundant (%sSlot %s, Location %s)",
    "Internal Storage System Fans Not Redundant (%sSlot %s, Location %s)",
    "Server Blade Enclosure Fans Not Redundant (Location %s, %s)",
    "Power Enclosure Fans Not Redundant (Location %s, %s)",
};
static_assert(TemplatesTake(kFansNotRedundant, {1, 2, 3, 3, 2, 2}));

// Code 14, always with the remark suffix as its last "%s". Bytes as in the
// temperature group.
constexpr KindTemplates kTemperatureThreshold = {
    "Critical Temperature Threshold Exceeded (Zone %s, Location %s, Temperature %s%s)",
    "External Chassis Overheating (Chassis %s, Zone %s, Location %s, Temperature %s%s)",
    "External Storage System Overheating (%sSlot %s, Zone %s, Location %s, Temperature %s%s)",
    "Internal Storage System Overheating (%sSlot %s, Zone %s, Location %s, Temperature %s%s)",
    "Server Blade Enclosure Overheating (Zone %s, Location %s, Temperature %s, %s%s)",
    "Power Enclosure Overheating (Zone %s, Location %s, Temperature %s, %s%s)",
};
static_assert(TemplatesTake(kTemperatureThreshold, {4, 5, 6, 6, 5, 5}));

// How a group reads its own arguments (those between the place and the
// enclosure identity).
enum class Group { kTemperature, kFan, kSidePanel, kRedundancy };

struct GroupCode {
  WORD code;
  Group group;
  const KindTemplates* templates;
  bool remark;  // the string after S1 is appended as ", %s"
};

constexpr GroupCode kGroupCodes[] = {
    {1, Group::kTemperature, &kOverheating, false},
    {2, Group::kFan, &kFanFailure, false},
    {3, Group::kSidePanel, &kSidePanelRemoved, false},
    {4, Group::kFan, &kFanRemoved, false},
    {5, Group::kFan, &kFanInserted, false},
    {6, Group::kRedundancy, &kFansNotRedundant, false},
    {8, Group::kFan, &kFanFailure, true},
    {9, Group::kSidePanel, &kSidePanelRemoved, true},
    {10, Group::kTemperature, &kOverheating, true},
};

constexpr std::size_t FirstStringOf(Group group) {
  switch (group) {
    case Group::kTemperature:
      return 6;
    case Group::kFan:
    case Group::kSidePanel:
      return 5;
    case Group::kRedundancy:
      return 4;
  }
  return 0;
}

void AddTemperatureArguments(ArgList& args, EventData d) {
  args.Add(NumberText(d.Byte(3)));  // zone
  args.Add(LocationName(d.Byte(4)));
  args.Add(TemperatureText(d.Byte(5)));
}

void DescribeGroupEvent(const GroupCode& entry, EventData d, TextWriter& out) {
  const EnclosureKind kind = GetEnclosureKind(d);
  const Template* tmpl = TemplateFor(*entry.templates, kind);
  if (tmpl == nullptr) return;
  const std::size_t s1 = FirstStringOf(entry.group);
  const std::string_view s1_text = d.String(s1);  // (read once for the place, identity and remark)
  ArgList args;
  AddEnclosurePlace(args, kind, d, s1_text);
  switch (entry.group) {
    case Group::kTemperature:
      AddTemperatureArguments(args, d);
      break;
    case Group::kFan:
      args.Add(NumberText(d.Byte(3)));  // fan
      args.Add(LocationName(d.Byte(4)));
      break;
    case Group::kSidePanel:
      break;
    case Group::kRedundancy:
      args.Add(LocationName(d.Byte(3)));
      break;
  }
  AddressDigits identity;
  if (entry.group != Group::kSidePanel) AddEnclosureIdentity(args, kind, d, s1_text, identity);
  Fill(out, *tmpl, args);
  if (entry.remark) AppendRemark(out, d.StringAfter(s1, s1_text));
}

}  // namespace

// Code 11. Box, fan and zone of the storage-enclosure texts are plain
// numbers, without the 255 rule.
void DescribeStorageEnclosureFanFailure(const BYTE* data, char* buffer) {
  const EventData d(data);
  TextWriter out = DescriptionWriter(buffer);
  Fill(out, "%s Storage Enclosure Fan Failure (Fan %u, Location %s, Box %u, Port %s, %s)"_template,
       StorageEnclosureSide(d.Byte(0)), d.Byte(3), LocationName(d.Byte(4)), d.Byte(7),
       PortText(d, 5), StorageLocation(8, d, kScratchSize - 1));
}

// Code 12.
void DescribeStorageEnclosureOverheating(const BYTE* data, char* buffer) {
  const EventData d(data);
  TextWriter out = DescriptionWriter(buffer);
  Fill(out, "%s Storage Enclosure Overheating (Zone %u, Location %s, Box %u, Port %s, %s)"_template,
       StorageEnclosureSide(d.Byte(0)), d.Byte(3), LocationName(d.Byte(4)), d.Byte(7),
       PortText(d, 5), StorageLocation(8, d, kScratchSize - 1));
}

// Code 13: a fan, a fan module, or a fan in a fan module.
void DescribeStorageEnclosureFanModuleFailure(const BYTE* data, char* buffer) {
  const EventData d(data);
  TextWriter out = DescriptionWriter(buffer);
  const BYTE fan = d.Byte(3);
  const BYTE module = d.Byte(4);
  Scratch fan_text;
  if (module == 0) {
    Fill(fan_text, "Fan %u"_template, fan);
  } else if (fan == 0) {
    Fill(fan_text, "Fan Module %u"_template, module);
  } else {
    Fill(fan_text, "Fan %u, Fan Module %u"_template, fan, module);
  }
  Fill(out, "%s Storage Enclosure Fan Failure (%s, Location %s, Box %u, Port %s, %s)"_template,
       StorageEnclosureSide(d.Byte(0)), fan_text, LocationName(d.Byte(5)), d.Byte(8),
       PortText(d, 6), StorageLocation(9, d, kScratchSize - 1));
}

// Code 14.
void DescribeTemperatureEvent(const BYTE* data, char* buffer) {
  const EventData d(data);
  const EnclosureKind kind = GetEnclosureKind(d);
  const Template* tmpl = TemplateFor(kTemperatureThreshold, kind);
  if (tmpl == nullptr) return;
  constexpr std::size_t kS1 = 6;
  const std::string_view s1_text = d.String(kS1);
  ArgList args;
  AddEnclosurePlace(args, kind, d, s1_text);
  AddTemperatureArguments(args, d);
  AddressDigits identity;
  AddEnclosureIdentity(args, kind, d, s1_text, identity);
  args.Add(RemarkSuffix(d.StringAfter(kS1, s1_text)));
  TextWriter out = DescriptionWriter(buffer);
  Fill(out, *tmpl, args);
}

void DescribeEnvironmentEvent(WORD code, const BYTE* data, char* buffer) {
  switch (code) {
    case 7: {
      // The shared location of the fans; byte 0 is not read.
      TextWriter out = DescriptionWriter(buffer);
      Fill(out, "System Fans Not Redundant (Shared Location %s)"_template,
           LocationName(EventData(data).Byte(4)));
      return;
    }
    case 11:
      DescribeStorageEnclosureFanFailure(data, buffer);
      return;
    case 12:
      DescribeStorageEnclosureOverheating(data, buffer);
      return;
    case 13:
      DescribeStorageEnclosureFanModuleFailure(data, buffer);
      return;
    case 14:
      DescribeTemperatureEvent(data, buffer);
      return;
    default:
      break;
  }
  for (const GroupCode& entry : kGroupCodes) {
    if (entry.code == code) {
      TextWriter out = DescriptionWriter(buffer);
      DescribeGroupEvent(entry, EventData(data), out);
      return;
    }
  }
}

}  // namespace zx::mgmtlog
