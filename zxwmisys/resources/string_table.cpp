#include "zxwmisys/resources/string_table.h"

#include "zxwmisys/resources/string_ids.h"

namespace {

// Texts as the providers show them to clients; spacing is part of the text
// (136 has two blanks after its first full stop).
constexpr ZxStringResource kStrings[] = {
    {LANG_ENGLISH_US, zx::strings::kTextModuleName, L"ZXWmiSys"},
    {LANG_ENGLISH_US, zx::strings::kTextInformationalEvent, L"Quelvan Informational event"},
    {LANG_ENGLISH_US, zx::strings::kTextRepairedEvent, L"Quelvan Repaired event"},
    {LANG_ENGLISH_US, zx::strings::kTextCautionEvent, L"Quelvan Caution event"},
    {LANG_ENGLISH_US, zx::strings::kTextCriticalEvent, L"Quelvan Critical event"},
    {LANG_ENGLISH_US, zx::strings::kTextLogHealthy,
     L"Quelvan log has no critical or degraded events"},
    {LANG_ENGLISH_US, zx::strings::kTextLogOnlyRepaired, L"Quelvan log has only repaired events"},
    {LANG_ENGLISH_US, zx::strings::kTextLogDegraded,
     L"Quelvan log has at least one degraded event"},
    {LANG_ENGLISH_US, zx::strings::kTextLogCritical,
     L"Quelvan log has at least one critical event"},
    {LANG_ENGLISH_US, zx::strings::kTextLogName, L"Quelvan Log"},
    {LANG_ENGLISH_US, zx::strings::kTextLogDescription, L"Quelvan"},
    {LANG_ENGLISH_US, zx::strings::kTextLogEvent, L"Quelvan Event"},
    {LANG_ENGLISH_US, zx::strings::kTextProductId, L"QRT:ProductID"},
    {LANG_ENGLISH_US, zx::strings::kTextGuid, L"CIM:GUID"},
    {LANG_ENGLISH_US, zx::strings::kTextModelSerial, L"CIM:Model:SerialNumber"},
    {LANG_ENGLISH_US, zx::strings::kTextTag, L"CIM:Tag"},
    {LANG_ENGLISH_US, zx::strings::kTextAttention, L"Attention"},
    {LANG_ENGLISH_US, zx::strings::kTextShuttingDown, L"Terminal Services is Shutting Down!"},
    {LANG_ENGLISH_US, zx::strings::kTextServiceCaption, L"Server Power Management Service"},
    {LANG_ENGLISH_US, zx::strings::kTextSystemRom, L"System ROM"},
    {LANG_ENGLISH_US, zx::strings::kTextMainSystemFirmware, L"Main System Firmware"},
    {LANG_ENGLISH_US, zx::strings::kTextServiceDescription,
     L"ZX Veyra Server Power Management Service"},
    {LANG_ENGLISH_US, zx::strings::kTextStatusError, L"Error"},
    {LANG_ENGLISH_US, zx::strings::kTextStatusPredFail, L"Pred Fail"},
    {LANG_ENGLISH_US, zx::strings::kTextStatusOk, L"OK"},
    {LANG_ENGLISH_US, zx::strings::kTextStatusUnknown, L"Unknown"},
    {LANG_ENGLISH_US, zx::strings::kTextStatusDegraded, L"Degraded"},
    {LANG_ENGLISH_US, zx::strings::kTextStatusStarting, L"Starting"},
    {LANG_ENGLISH_US, zx::strings::kTextStatusStopping, L"Stopping"},
    {LANG_ENGLISH_US, zx::strings::kTextStatusService, L"Service"},
    {LANG_ENGLISH_US, zx::strings::kTextStatusStressed, L"Stressed"},
    {LANG_ENGLISH_US, zx::strings::kTextStatusNonRecover, L"NonRecover"},
    {LANG_ENGLISH_US, zx::strings::kTextStatusNoContact, L"No Contact"},
    {LANG_ENGLISH_US, zx::strings::kTextStatusLostComm, L"Lost Comm"},
    {LANG_ENGLISH_US, zx::strings::kTextStatusStopped, L"Stopped"},
    {LANG_ENGLISH_US, zx::strings::kTextServiceName, L"Server Power Management Service"},
    {LANG_ENGLISH_US, zx::strings::kTextNoOperationalStatus,
     L"Unable to get operational status.  Check ZX WMI logs for details."},
    {LANG_ENGLISH_US, zx::strings::kTextModel, L"Model"},
    {LANG_ENGLISH_US, zx::strings::kTextEventCaption, L"Quelvan Log Event %d"},
    {LANG_ENGLISH_US, zx::strings::kTextActive, L"(Active)"},
    {LANG_ENGLISH_US, zx::strings::kTextSubsystemOther,
     L"One or more of the subsystems that make up this computer system have an OperationalStatus "
     L"value of Other"},
    {LANG_ENGLISH_US, zx::strings::kTextSubsystemUnknown,
     L"One or more of the subsystems that make up this computer system have an OperationalStatus "
     L"value of Unknown"},
    {LANG_ENGLISH_US, zx::strings::kTextSubsystemDegraded,
     L"One or more of the subsystems that make up this computer system have an OperationalStatus "
     L"value of Degraded"},
    {LANG_ENGLISH_US, zx::strings::kTextSubsystemError,
     L"One or more of the subsystems that make up this computer system have an OperationalStatus "
     L"value of Error"},
    {LANG_ENGLISH_US, zx::strings::kTextServiceStatus, L"Power Management Service is OK"},
    {LANG_ENGLISH_US, zx::strings::kTextCapabilitiesCaption, L"Power Management Capabilities"},
    {LANG_ENGLISH_US, zx::strings::kTextCapabilitiesDescription, L"Power Management Capabilities"},
    {LANG_ENGLISH_US, zx::strings::kTextCapabilitiesName, L"Power Capabilities 1"},
    {LANG_ENGLISH_US, zx::strings::kTextRedundant, L"(Redundant)"},
    {LANG_ENGLISH_US, zx::strings::kTextSystemRomFirmware, L"System ROM Firmware"},
    {LANG_ENGLISH_US, zx::strings::kTextFirmwareStatusOk, L"System ROM Firmware Status: OK"},
    {LANG_ENGLISH_US, zx::strings::kTextShutdownMessage,
     L"ZX WBEM Power Management Service initiated shutdown/reboot."},
    {LANG_ENGLISH_US, zx::strings::kTextOperatingSystemStatusOk, L"Operating System status OK"},
    {LANG_ENGLISH_US, zx::strings::kTextChassisSerial, L"QRT:ChassisSerialNumber"},
};

}  // namespace

extern "C" const ZxStringResourceTable zx_string_resources = {
    kStrings, sizeof(kStrings) / sizeof(kStrings[0])};
