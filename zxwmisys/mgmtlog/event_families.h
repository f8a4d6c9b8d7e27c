// The event families of the decoder, one function per event class.
//
// Each writes one text into `buffer` (kDescriptionSize bytes, zero-filled by
// the dispatcher, see event_text.h) or leaves it untouched when it does not
// know the code or its variant; the dispatcher then writes its generic text.
// `data` is the record's variable data: kEventDataSize readable bytes.
#pragma once

#include "compat/com/types.h"

namespace zx::mgmtlog {

// Class 2: temperatures, fans, side panels, storage-enclosure fans.
void DescribeEnvironmentEvent(WORD code, const BYTE* data, char* buffer);
void DescribeStorageEnclosureFanFailure(const BYTE* data, char* buffer);        // code 11
void DescribeStorageEnclosureOverheating(const BYTE* data, char* buffer);       // code 12
void DescribeStorageEnclosureFanModuleFailure(const BYTE* data, char* buffer);  // code 13
void DescribeTemperatureEvent(const BYTE* data, char* buffer);                  // code 14

// Class 3: main memory.
void DescribeMemoryEvent(WORD code, const BYTE* data, char* buffer);
void DescribeRomMemoryValidationEvent(const BYTE* data, char* buffer);  // code 18

// Class 5: processors.
void DescribeProcessorEvent(WORD code, const BYTE* data, char* buffer);
void DescribeMachineCheckEvent(const BYTE* data, char* buffer);  // code 6

// Class 6: host bus and chipset.
void DescribeHostBusEvent(WORD code, const BYTE* data, char* buffer);
// Class 7: EISA expansion bus.
void DescribeEisaEvent(WORD code, const BYTE* data, char* buffer);
// Class 8: PCI bus.
void DescribePciBusEvent(WORD code, const BYTE* data, char* buffer);
// Class 9: PCI slots and adapters.
void DescribePciSlotEvent(WORD code, const BYTE* data, char* buffer);
// Class 10: POST messages.
void DescribePostEvent(WORD code, const BYTE* data, char* buffer);

// Class 11: power supplies, power modules, AC power, clock battery.
void DescribePowerEvent(WORD code, const BYTE* data, char* buffer);
void DescribeStorageEnclosurePowerSupplyFailure(const BYTE* data, char* buffer);  // code 20

// Class 14: operating system.
void DescribeOperatingSystemEvent(WORD code, const BYTE* data, char* buffer);
// Class 17: network adapters.
void DescribeNetworkAdapterEvent(WORD code, const BYTE* data, char* buffer);
// Class 18: SCSI.
void DescribeScsiEvent(WORD code, const BYTE* data, char* buffer);

// Class 19: drive arrays and SAS storage enclosures.
void DescribeDriveArrayEvent(WORD code, const BYTE* data, char* buffer);
void DescribeStorageEnclosureDeviceFailure(const BYTE* data, char* buffer);     // code 7
void DescribeStorageEnclosurePhyLinkError(const BYTE* data, char* buffer);      // code 8
void DescribeStorageEnclosurePathError(const BYTE* data, char* buffer);         // code 10
void DescribeStorageEnclosureProcessorFailure(const BYTE* data, char* buffer);  // code 11

// Class 20: unrecoverable system errors.
void DescribeSystemErrorEvent(WORD code, const BYTE* data, char* buffer);

// Class 34: rack infrastructure, blades, power enclosures.
void DescribeRackInfrastructureEvent(WORD code, const BYTE* data, char* buffer);

// Class 37: node-controller boards; always writes a text.
void DescribeTorqBoardEvent(WORD code, const BYTE* data, char* buffer);

// Class 0x0200: IPMI System Event Log entries (ipmi_event_record.h), code =
// SEL record type; always writes a text.
void DescribeIpmiSelEvent(WORD code, const BYTE* data, char* buffer);

}  // namespace zx::mgmtlog
