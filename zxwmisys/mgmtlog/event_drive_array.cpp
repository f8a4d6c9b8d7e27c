// Event class 19: drive arrays and SAS storage enclosures. Controller, device
// and accelerator-battery failures, controller redundancy, and the failures
// and link errors of storage enclosures behind a SAS controller.
#include <cstddef>
#include <string_view>

#include "zxwmisys/mgmtlog/event_families.h"
#include "zxwmisys/mgmtlog/event_hardware.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {
namespace {

// Codes 1 to 4: the controller texts shared with the SCSI family.
// clang-format off
constexpr ControllerEvent kDriveArrayEvents[] = {
    {1, ControllerLayout::kController, "Drive Array Controller Failure (Chassis %s, Slot %s)", "Drive Array Controller Failure (Slot %s)"},
    {2, ControllerLayout::kDevice, "Drive Array Device Failure (%sSlot %s, Bus %s, Bay %s)", "Drive Array Device Failure (%sSlot %s, Bus %s, Bay %s)"},
    {3, ControllerLayout::kBattery, "Drive Array Accelerator Battery Failure (Chassis %s, Bus %s, Slot %s)", "Drive Array Accelerator Battery Failure (Bus %s, Slot %s)"},
    {4, ControllerLayout::kRedundancy, "Drive Array Controllers No Longer Redundant (Chassis %s)", "Drive Array Controllers No Longer Redundant"},
};
// clang-format on

constexpr bool DriveArrayTemplatesValid() noexcept {
  for (const ControllerEvent& e : kDriveArrayEvents) {
    if (!ControllerTemplatesValid(e)) return false;
  }
  return true;
}
static_assert(DriveArrayTemplatesValid());

// The path of a SAS link that failed (code 10); an index past the table names
// the path as not known, entry 0.
constexpr std::string_view kSasErrorPathNames[] = {
    "Error path unknown",                          // 0
    "Storage controller to external storage box",  // 1
    "Storage controller to internal device",       // 2
    "Storage controller to onboard expander",      // 3
    "Onboard expander to external storage box",    // 4
    "Onboard expander to internal device",         // 5
    "Storage box to storage box",                  // 6
    "Storage box to bay in storage box",           // 7
    "Storage controller to switch expander",       // 8
    "Switch expander to storage box",              // 9
};

std::string_view SasErrorPathNames(BYTE index) noexcept {
  return NameAt(kSasErrorPathNames, index, kSasErrorPathNames[0]);
}

// Codes 7 to 11. The first "%s" is the storage-enclosure side from byte 0;
// the controller (slot in byte 1) is located by the chassis-name and
// slot-name strings at the offset of each text.
// clang-format off
constexpr Template kDeviceFailure = "%s Storage Enclosure Device Failure (Bay %u, Box %u, Port %s, %s)";
constexpr Template kPhyLinkError = "%s Storage Enclosure PHY Link Error (PHY %u, Expander %u, Box %u, Port %s, %s)";
constexpr Template kControllersNotRedundant = "Drive Array Controllers No Longer Redundant (%s)";
constexpr Template kPathError = "%s Storage Enclosure PHY Link Error (%s, Box %u, Port %s, %s)";
constexpr Template kProcessorFailure = "%s SAS Array Storage Enclosure Processor Failure (Box %u, Port %s, %s)";
// clang-format on

static_assert(kDeviceFailure.Conversions() == 5 && kPhyLinkError.Conversions() == 6 &&
              kControllersNotRedundant.Conversions() == 1 && kPathError.Conversions() == 5 &&
              kProcessorFailure.Conversions() == 4);

// The controller location is built from two strings that may each fill the
// data, so it is cut only where the description is, not to a scratch
// piece's size: nothing of it is lost before the final text is cut.
constexpr std::size_t kLocationLimit = kDescriptionSize - 1;

std::string_view Side(EventData data) noexcept { return StorageEnclosureSide(data.Byte(0)); }

}  // namespace

// Bay 3, box 6, port 4 and 5, strings from 7.
void DescribeStorageEnclosureDeviceFailure(const BYTE* raw, char* buffer) {
  const EventData data(raw);
  TextWriter out = DescriptionWriter(buffer);
  Fill(out, kDeviceFailure, Side(data), data.Byte(3), data.Byte(6), PortText(data, 4),
       StorageLocation(7, data, kLocationLimit));
}

// PHY 7, expander 6, box 5, port 3 and 4, strings from 8.
void DescribeStorageEnclosurePhyLinkError(const BYTE* raw, char* buffer) {
  const EventData data(raw);
  TextWriter out = DescriptionWriter(buffer);
  Fill(out, kPhyLinkError, Side(data), data.Byte(7), data.Byte(6), data.Byte(5), PortText(data, 3),
       StorageLocation(8, data, kLocationLimit));
}

// Path byte 6, box 5, port 3 and 4, strings from 7.
void DescribeStorageEnclosurePathError(const BYTE* raw, char* buffer) {
  const EventData data(raw);
  TextWriter out = DescriptionWriter(buffer);
  Fill(out, kPathError, Side(data), SasErrorPathNames(data.Byte(6)), data.Byte(5),
       PortText(data, 3), StorageLocation(7, data, kLocationLimit));
}

// Box 5, port 3 and 4, strings from 6.
void DescribeStorageEnclosureProcessorFailure(const BYTE* raw, char* buffer) {
  const EventData data(raw);
  TextWriter out = DescriptionWriter(buffer);
  Fill(out, kProcessorFailure, Side(data), data.Byte(5), PortText(data, 3),
       StorageLocation(6, data, kLocationLimit));
}

void DescribeDriveArrayEvent(WORD code, const BYTE* raw, char* buffer) {
  switch (code) {
    case 7:
      DescribeStorageEnclosureDeviceFailure(raw, buffer);
      return;
    case 8:
      DescribeStorageEnclosurePhyLinkError(raw, buffer);
      return;
    case 9: {
      const EventData data(raw);
      TextWriter out = DescriptionWriter(buffer);
      Fill(out, kControllersNotRedundant, StorageLocation(3, data, kLocationLimit));
      return;
    }
    case 10:
      DescribeStorageEnclosurePathError(raw, buffer);
      return;
    case 11:
      DescribeStorageEnclosureProcessorFailure(raw, buffer);
      return;
    default:
      break;
  }
  if (const ControllerEvent* event = FindEntry(kDriveArrayEvents, code)) {
    TextWriter out = DescriptionWriter(buffer);
    FillControllerEvent(out, *event, EventData(raw));
  }
}

}  // namespace zx::mgmtlog
