#include "zxwmisys/resources/string_table.h"

namespace {

// Texts as the providers show them to clients; spacing is part of the text
// (136 has two blanks after its first full stop).
constexpr ZxStringResource kStrings[] = {
    {LANG_ENGLISH_US, 100, L"ZXWmiSys"},
    {LANG_ENGLISH_US, 101, L"Quelvan Informational event"},
    {LANG_ENGLISH_US, 102, L"Quelvan Repaired event"},
    {LANG_ENGLISH_US, 103, L"Quelvan Caution event"},
    {LANG_ENGLISH_US, 104, L"Quelvan Critical event"},
    {LANG_ENGLISH_US, 105, L"Quelvan log has no critical or degraded events"},
    {LANG_ENGLISH_US, 106, L"Quelvan log has only repaired events"},
    {LANG_ENGLISH_US, 107, L"Quelvan log has at least one degraded event"},
    {LANG_ENGLISH_US, 108, L"Quelvan log has at least one critical event"},
    {LANG_ENGLISH_US, 109, L"Quelvan Log"},
    {LANG_ENGLISH_US, 110, L"Quelvan"},
    {LANG_ENGLISH_US, 111, L"Quelvan Event"},
    {LANG_ENGLISH_US, 112, L"QRT:ProductID"},
    {LANG_ENGLISH_US, 113, L"CIM:GUID"},
    {LANG_ENGLISH_US, 114, L"CIM:Model:SerialNumber"},
    {LANG_ENGLISH_US, 115, L"CIM:Tag"},
    {LANG_ENGLISH_US, 116, L"Attention"},
    {LANG_ENGLISH_US, 117, L"Terminal Services is Shutting Down!"},
    {LANG_ENGLISH_US, 118, L"Server Power Management Service"},
    {LANG_ENGLISH_US, 119, L"System ROM"},
    {LANG_ENGLISH_US, 120, L"Main System Firmware"},
    {LANG_ENGLISH_US, 121, L"ZX Veyra Server Power Management Service"},
    {LANG_ENGLISH_US, 122, L"Error"},
    {LANG_ENGLISH_US, 123, L"Pred Fail"},
    {LANG_ENGLISH_US, 124, L"OK"},
    {LANG_ENGLISH_US, 125, L"Unknown"},
    {LANG_ENGLISH_US, 126, L"Degraded"},
    {LANG_ENGLISH_US, 127, L"Starting"},
    {LANG_ENGLISH_US, 128, L"Stopping"},
    {LANG_ENGLISH_US, 129, L"Service"},
    {LANG_ENGLISH_US, 130, L"Stressed"},
    {LANG_ENGLISH_US, 131, L"NonRecover"},
    {LANG_ENGLISH_US, 132, L"No Contact"},
    {LANG_ENGLISH_US, 133, L"Lost Comm"},
    {LANG_ENGLISH_US, 134, L"Stopped"},
    {LANG_ENGLISH_US, 135, L"Server Power Management Service"},
    {LANG_ENGLISH_US, 136, L"Unable to get operational status.  Check ZX WMI logs for details."},
    {LANG_ENGLISH_US, 137, L"Model"},
    {LANG_ENGLISH_US, 139, L"Quelvan Log Event %d"},
    {LANG_ENGLISH_US, 140, L"(Active)"},
    {LANG_ENGLISH_US, 141,
     L"One or more of the subsystems that make up this computer system have an OperationalStatus "
     L"value of Other"},
    {LANG_ENGLISH_US, 142,
     L"One or more of the subsystems that make up this computer system have an OperationalStatus "
     L"value of Unknown"},
    {LANG_ENGLISH_US, 143,
     L"One or more of the subsystems that make up this computer system have an OperationalStatus "
     L"value of Degraded"},
    {LANG_ENGLISH_US, 144,
     L"One or more of the subsystems that make up this computer system have an OperationalStatus "
     L"value of Error"},
    {LANG_ENGLISH_US, 145, L"Power Management Service is OK"},
    {LANG_ENGLISH_US, 146, L"Power Management Capabilities"},
    {LANG_ENGLISH_US, 147, L"Power Management Capabilities"},
    {LANG_ENGLISH_US, 148, L"Power Capabilities 1"},
    {LANG_ENGLISH_US, 149, L"(Redundant)"},
    {LANG_ENGLISH_US, 150, L"System ROM Firmware"},
    {LANG_ENGLISH_US, 151, L"System ROM Firmware Status: OK"},
    {LANG_ENGLISH_US, 152, L"ZX WBEM Power Management Service initiated shutdown/reboot."},
    {LANG_ENGLISH_US, 153, L"Operating System status OK"},
    {LANG_ENGLISH_US, 154, L"QRT:ChassisSerialNumber"},
};

}  // namespace

extern "C" const ZxStringResourceTable zx_string_resources = {
    kStrings, sizeof(kStrings) / sizeof(kStrings[0])};
