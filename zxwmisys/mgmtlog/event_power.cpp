// Event class 11, the power family: power supplies, power modules, AC power
// and the real-time-clock battery of the server, of external chassis, storage
// systems, server blade enclosures and power enclosures, and the power
// supplies of storage enclosures.
//
// Byte 0 of the variable data is the enclosure kind (event_text.h); each
// table below holds one template per kind, in the order server, external
// chassis, external storage, internal storage, blade enclosure, power
// enclosure. Byte 1 is the chassis number, the controller slot or the high
// byte of the enclosure address, byte 2 the address's low byte.
#include "zxwmisys/mgmtlog/event_families.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {
namespace {

// Where redundancy is lost in an enclosure; from 5 up "Unknown".
constexpr std::string_view PowerRedundancyScopeNames[] = {
    "Enclosure",        // 0
    "Power Module",     // 1
    "Bus Bar",          // 2
    "Breaker",          // 3
    "Power Subsystem",  // 4
};

// Why AC power failed; from 6 up "Unknown".
constexpr std::string_view AcPowerProblemReasons[] = {
    "Unknown",             // 0
    "Line Over Voltage",   // 1
    "Line Under Voltage",  // 2
    "Line Hit",            // 3
    "Brown Out",           // 4
    "AC Power Loss",       // 5
};

// Codes 1 and 19; the first "%s" is the failure name of byte 4.
constexpr KindTemplates kPowerSupplyStatus = {
    "System Power Supply: %s (Power Supply %s)",
    "External Chassis Power Supply: %s (Chassis %s, Power Supply %s)",
    "External Storage System Power Supply: %s (%sSlot %s, Power Supply %s)",
    "Internal Storage System Power Supply: %s (%sSlot %s, Power Supply %s)",
    "Server Blade Enclosure Power Supply: %s (Power Supply %s, %s)",
    "Power Enclosure Power Supply: %s (Power Supply %s, %s)",
};
static_assert(TemplatesTake(kPowerSupplyStatus, {2, 3, 4, 4, 3, 3}));

constexpr KindTemplates kPowerSupplyRemoved = {
    "System Power Supply Removed (Power Supply %s)",
    "External Chassis Power Supply Removed (Chassis %s, Power Supply %s)",
    "External Storage System Power Supply Removed (%sSlot %s, Power Supply %s)",
    "Internal Storage System Power Supply Removed (%sSlot %s, Power Supply %s)",
    "Server Blade Enclosure Power Supply Removed (Power Supply %s, %s)",
    "Power Enclosure Power Supply Removed (Power Supply %s, %s)",
};
constexpr KindTemplates kPowerSupplyInserted = {
    "System Power Supply Inserted (Power Supply %s)",
    "External Chassis Power Supply Inserted (Chassis %s, Power Supply %s)",
    "External Storage System Power Supply Inserted (%sSlot %s, Power Supply %s)",
    "Internal Storage System Power Supply Inserted (%sSlot %s, Power Supply %s)",
    "Server Blade Enclosure Power Supply Inserted (Power Supply %s, %s)",
    "Power Enclosure Power Supply Inserted (Power Supply %s, %s)",
};
static_assert(TemplatesTake(kPowerSupplyRemoved, {1, 2, 3, 3, 2, 2}));
static_assert(TemplatesTake(kPowerSupplyInserted, {1, 2, 3, 3, 2, 2}));

// Codes 8 and 17; kinds 4 and 5 also name the reason.
constexpr KindTemplates kAcPowerProblem = {
    "System AC Power Problem (Power Supply %s)",
    "External Chassis AC Power Problem (Chassis %s, Power Supply %s)",
    "External Storage System AC Power Problem (%sSlot %s, Power Supply %s)",
    "Internal Storage System AC Power Problem (%sSlot %s, Power Supply %s)",
    "Server Blade Enclosure AC Power Problem (Power Supply %s, Reason: %s, %s)",
    "Power Enclosure AC Power Problem (Power Supply %s, Reason: %s, %s)",
};
static_assert(TemplatesTake(kAcPowerProblem, {1, 2, 3, 3, 3, 3}));

// Code 9; kinds 4 and 5 also name the voltage.
constexpr KindTemplates kAcPowerOverload = {
    "System AC Power Overload (Power Supply %s)",
    "External Chassis AC Power Overload (Chassis %s, Power Supply %s)",
    "External Storage System AC Power Overload (%sSlot %s, Power Supply %s)",
    "Internal Storage System AC Power Overload (%sSlot %s, Power Supply %s)",
    "Server Blade Enclosure AC Power Overload (Power Supply %s, Voltage: %s, %s)",
    "Power Enclosure AC Power Overload (Power Supply %s, Voltage: %s, %s)",
};
static_assert(TemplatesTake(kAcPowerOverload, {1, 2, 3, 3, 3, 3}));

// Codes 10 to 16: kinds 4 and 5 print no enclosure identity.
constexpr KindTemplates kPoweredUp = {
    "System Power Supply Powered Up (Power Supply %s)",
    "External Chassis System Power Supply Powered Up (Chassis %s, Power Supply %s)",
    "External Storage System Power Supply Powered Up (%sSlot %s, Power Supply %s)",
    "Internal Storage System Power Supply Powered Up (%sSlot %s, Power Supply %s)",
    "Server Blade Enclosure System Power Supply Powered Up (Power Supply %s)",
    "Power Enclosure System Power Supply Powered Up (Power Supply %s)",
};
constexpr KindTemplates kPoweredDown = {
    "System Power Supply Powered Down (Power Supply %s)",
    "External Chassis System Power Supply Powered Down (Chassis %s, Power Supply %s)",
    "External Storage System Power Supply Powered Down (%sSlot %s, Power Supply %s)",
    "Internal Storage System Power Supply Powered Down (%sSlot %s, Power Supply %s)",
    "Server Blade Enclosure System Power Supply Powered Down (Power Supply %s)",
    "Power Enclosure System Power Supply Powered Down (Power Supply %s)",
};
constexpr KindTemplates kModuleFailure = {
    "System Power Module Failure (Power Module %s)",
    "External Chassis Power Module Failure (Chassis %s, Power Module %s)",
    "External Storage System Power Module Failure (%sSlot %s, Power Module %s)",
    "Internal Storage System Power Module Failure (%sSlot %s, Power Module %s)",
    "Server Blade Enclosure Power Module Failure (Power Module %s)",
    "Power Enclosure Power Module Failure (Power Module %s)",
};
constexpr KindTemplates kModuleRemoved = {
    "System Power Module Removed (Power Module %s)",
    "External Chassis Power Module Removed (Chassis %s, Power Module %s)",
    "External Storage System Power Module Removed (%sSlot %s, Power Module %s)",
    "Internal Storage System Power Module Removed (%sSlot %s, Power Module %s)",
    "Server Blade Enclosure Power Module Removed (Power Module %s)",
    "Power Enclosure Power Module Removed (Power Module %s)",
};
constexpr KindTemplates kModuleInserted = {
    "System Power Module Inserted (Power Module %s)",
    "External Chassis Power Module Inserted (Chassis %s, Power Module %s)",
    "External Storage System Power Module Inserted (%sSlot %s, Power Module %s)",
    "Internal Storage System Power Module Inserted (%sSlot %s, Power Module %s)",
    "Server Blade Enclosure Power Module Inserted (Power Module %s)",
    "Power Enclosure Power Module Inserted (Power Module %s)",
};
constexpr KindTemplates kModuleOverload = {
    "System Power Module Overload (Power Module %s)",
    "External Chassis Power Module Overload (Chassis %s, Power Module %s)",
    "External Storage System Power Module Overload (%sSlot %s, Power Module %s)",
    "Internal Storage System Power Module Overload (%sSlot %s, Power Module %s)",
    "Server Blade Enclosure Power Module Overload (Power Module %s)",
    "Power Enclosure Power Module Overload (Power Module %s)",
};
static_assert(TemplatesTake(kPoweredUp, {1, 2, 3, 3, 1, 1}));
static_assert(TemplatesTake(kPoweredDown, {1, 2, 3, 3, 1, 1}));
static_assert(TemplatesTake(kModuleFailure, {1, 2, 3, 3, 1, 1}));
static_assert(TemplatesTake(kModuleRemoved, {1, 2, 3, 3, 1, 1}));
static_assert(TemplatesTake(kModuleInserted, {1, 2, 3, 3, 1, 1}));
static_assert(TemplatesTake(kModuleOverload, {1, 2, 3, 3, 1, 1}));

// Code 6; kinds 4 and 5 name the scope (byte 3) and the identity (S1 from 4),
// the other kinds read S1 from 3.
constexpr KindTemplates kSuppliesNotRedundant = {
    "System Power Supplies Not Redundant",
    "External Chassis Power Supplies Not Redundant (Chassis %s)",
    "External Storage System Power Supplies Not Redundant (%sSlot %s)",
    "Internal Storage System Power Supplies Not Redundant (%sSlot %s)",
    "Server Blade Enclosure Power Supplies Not Redundant (in %s, %s)",
    "Power Enclosure Power Supplies Not Redundant (in %s, %s)",
};
static_assert(TemplatesTake(kSuppliesNotRedundant, {0, 1, 2, 2, 2, 2}));

// Codes 7 and 15.
constexpr KindTemplates kModulesNotRedundant = {
    "System Power Modules Not Redundant",
    "External Chassis Power Modules Not Redundant (Chassis %s)",
    "External Storage System Power Modules Not Redundant (%sSlot %s)",
    "Internal Storage System Power Modules Not Redundant (%sSlot %s)",
    "Server Blade Enclosure Power Modules Not Redundant",
    "Power Enclosure Power Modules Not Redundant",
};
static_assert(TemplatesTake(kModulesNotRedundant, {0, 1, 2, 2, 0, 0}));

// The part's own arguments, between the place and the identity.
enum class Unit {
  kNone,
  kFailedPowerSupply,  // failure name (byte 4) ahead of the place, supply byte 3
  kPowerSupply,        // byte 3
  kSupplyAndReason,    // byte 3, then AcPowerProblemReasons[byte 4] (kinds 4, 5)
  kSupplyAndVoltage,   // byte 3, then byte 4 by the number rule (kinds 4, 5)
  kPowerModule,        // byte 3
};

struct KindCode {
  WORD code;
  const KindTemplates* templates;
  Unit unit;
  std::size_t s1;  // the first string: chassis name, or serial number of kinds 4, 5
  bool identity;   // kinds 4 and 5 name the enclosure
  bool remark;     // the string after S1 is appended as ", %s"
};

constexpr KindCode kKindCodes[] = {
    {1, &kPowerSupplyStatus, Unit::kFailedPowerSupply, 5, true, false},
    {4, &kPowerSupplyRemoved, Unit::kPowerSupply, 4, true, false},
    {5, &kPowerSupplyInserted, Unit::kPowerSupply, 4, true, false},
    {7, &kModulesNotRedundant, Unit::kNone, 6, false, false},
    {8, &kAcPowerProblem, Unit::kSupplyAndReason, 5, true, false},
    {9, &kAcPowerOverload, Unit::kSupplyAndVoltage, 5, true, false},
    {10, &kPoweredUp, Unit::kPowerSupply, 4, false, false},
    {11, &kPoweredDown, Unit::kPowerSupply, 4, false, false},
    {12, &kModuleFailure, Unit::kPowerModule, 5, false, false},
    {13, &kModuleRemoved, Unit::kPowerModule, 4, false, false},
    {14, &kModuleInserted, Unit::kPowerModule, 4, false, false},
    {15, &kModulesNotRedundant, Unit::kNone, 3, false, false},
    {16, &kModuleOverload, Unit::kPowerModule, 5, false, false},
    {17, &kAcPowerProblem, Unit::kSupplyAndReason, 5, true, true},
    {19, &kPowerSupplyStatus, Unit::kFailedPowerSupply, 5, true, true},
};

void DescribeKindCode(const KindCode& entry, EventData d, TextWriter& out) {
  const EnclosureKind kind = GetEnclosureKind(d);
  const Template* tmpl = TemplateFor(*entry.templates, kind);
  if (tmpl == nullptr) return;
  const std::string_view s1_text = d.String(entry.s1);  // (read once for all that show it)
  ArgList args;
  if (entry.unit == Unit::kFailedPowerSupply) args.Add(GetFailureName(d.Byte(4)));
  AddEnclosurePlace(args, kind, d, s1_text);
  // Kinds 1 to 3 of codes 8, 9 and 17 name only the supply; the blade and
  // power enclosures add the reason or the voltage.
  const bool enclosure = IsBladeOrPowerEnclosure(kind);
  switch (entry.unit) {
    case Unit::kNone:
      break;
    case Unit::kFailedPowerSupply:
    case Unit::kPowerSupply:
    case Unit::kPowerModule:
      args.Add(NumberText(d.Byte(3)));
      break;
    case Unit::kSupplyAndReason:
      args.Add(NumberText(d.Byte(3)));
      if (enclosure) args.Add(NameAt(AcPowerProblemReasons, d.Byte(4)));
      break;
    case Unit::kSupplyAndVoltage:
      args.Add(NumberText(d.Byte(3)));
      if (enclosure) args.Add(NumberText(d.Byte(4)));
      break;
  }
  AddressDigits identity;
  if (entry.identity) AddEnclosureIdentity(args, kind, d, s1_text, identity);
  Fill(out, *tmpl, args);
  if (entry.remark) AppendRemark(out, d.StringAfter(entry.s1, s1_text));
}

// Codes 2 and 18; byte 0 is not read.
void DescribeClockBattery(WORD code, EventData d, TextWriter& out) {
  if (d.Byte(1) == 0) {
    out.Append("Real-Time Clock Battery Failing");
  } else {
    Fill(out, "Real-Time Clock Battery Failing (Chassis %s)"_template, NumberText(d.Byte(1)));
  }
  if (code == 18) AppendRemark(out, d.String(3));
}

// Code 3: the kind of module in byte 5, the socket in byte 4.
void DescribePowerModuleFailed(EventData d, TextWriter& out) {
  static constexpr CodeName kModuleKinds[] = {
      {1, "A CPU Power Module has Failed"},
      {2, "A PCI Power Module has Failed"},
      {3, "An I/O Power Module has Failed"},
  };
  const std::string_view failed = NameOf(kModuleKinds, d.Byte(5), "A Power Module has Failed");
  switch (GetEnclosureKind(d)) {
    case EnclosureKind::kServer:
      Fill(out, "%s (System Board, Socket %s)"_template, failed, NumberText(d.Byte(4)));
      break;
    case EnclosureKind::kExternalChassis:
    case EnclosureKind::kExternalStorage:
    case EnclosureKind::kInternalStorage:
      Fill(out, "%s (Chassis %s, Slot %s, Socket %s)"_template, failed, NumberText(d.Byte(1)),
           NumberText(d.Byte(3)), NumberText(d.Byte(4)));
      break;
    default:
      break;
  }
}

// Code 6.
void DescribeSuppliesNotRedundant(EventData d, TextWriter& out) {
  const EnclosureKind kind = GetEnclosureKind(d);
  const Template* tmpl = TemplateFor(kSuppliesNotRedundant, kind);
  if (tmpl == nullptr) return;
  ArgList args;
  AddressDigits identity;
  if (IsBladeOrPowerEnclosure(kind)) {
    args.Add(NameAt(PowerRedundancyScopeNames, d.Byte(3)));
    AddEnclosureIdentity(args, kind, d, 4, identity);
  } else {
    AddEnclosurePlace(args, kind, d, 3);
  }
  Fill(out, *tmpl, args);
}

}  // namespace

// Code 20. Power supply and box are plain numbers, without the 255 rule.
void DescribeStorageEnclosurePowerSupplyFailure(const BYTE* data, char* buffer) {
  const EventData d(data);
  TextWriter out = DescriptionWriter(buffer);
  Fill(out,
       "%s Storage Enclosure Power Supply Failure (Power Supply %u, Box %u, Port %s, %s)"_template,
       StorageEnclosureSide(d.Byte(0)), d.Byte(3), d.Byte(6), PortText(d, 4),
       StorageLocation(7, d, kScratchSize - 1));
}

void DescribePowerEvent(WORD code, const BYTE* data, char* buffer) {
  const EventData d(data);
  switch (code) {
    case 2:
    case 18: {
      TextWriter out = DescriptionWriter(buffer);
      DescribeClockBattery(code, d, out);
      return;
    }
    case 3: {
      TextWriter out = DescriptionWriter(buffer);
      DescribePowerModuleFailed(d, out);
      return;
    }
    case 6: {
      TextWriter out = DescriptionWriter(buffer);
      DescribeSuppliesNotRedundant(d, out);
      return;
    }
    case 20:
      DescribeStorageEnclosurePowerSupplyFailure(data, buffer);
      return;
    case 21:
      DescriptionWriter(buffer).Append("Mismatched Power Supply Installed");
      return;
    default:
      break;
  }
  for (const KindCode& entry : kKindCodes) {
    if (entry.code == code) {
      TextWriter out = DescriptionWriter(buffer);
      DescribeKindCode(entry, d, out);
      return;
    }
  }
}

}  // namespace zx::mgmtlog
