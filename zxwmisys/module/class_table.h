// The module's class table: the eighteen provider classes with their fixed
// identities (class name, served CIM class, CLSID, ProgID, version-
// independent ProgID, friendly name) and the creator of each class that is
// built. The GUIDs were chosen once and never change.
//
// A row without a creator is a class not built yet: it is not registered,
// not described in the type library, and DllGetClassObject answers
// CLASS_E_CLASSNOTAVAILABLE for it. A provider class joins the module by
// giving its row a creator:
//
//   #include "zxwmisys/mgmtlog/record_log_provider.h"
//   ... nullptr  ->  &zx::provider::CreateProvider<CZXCommonRecordLogProv>
//
// (and, for a new library, adding it to ZX_MODULE_LIBRARIES in this folder's
// CMakeLists.txt).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "compat/com/class_factory.h"
#include "compat/com/guid.h"
#include "zxwmisys/firmware/firmware_identity.h"
#include "zxwmisys/firmware/system_rom_firmware_prov.h"
#include "zxwmisys/framework/provider/provider_base.h"
#include "zxwmisys/mgmtlog/log_associations.h"
#include "zxwmisys/mgmtlog/log_entry_provider.h"
#include "zxwmisys/mgmtlog/record_log_provider.h"
#include "zxwmisys/os/operating_system.h"
#include "zxwmisys/os/os_associations.h"
#include "zxwmisys/power/power_management_capabilities.h"
#include "zxwmisys/power/power_management_service.h"
#include "zxwmisys/power/power_service_associations.h"
#include "zxwmisys/system/chassis.h"
#include "zxwmisys/system/computer_system.h"
#include "zxwmisys/system/package.h"

namespace zx::module {

// Builds an object of the class holding the module's lock and hands out
// its `riid` interface (the contract of IClassFactory::CreateInstance).
using ProviderCreator = HRESULT (*)(zx::com::Module* module, REFIID riid, void** object);

struct ClassTableRow {
  LPCWSTR class_name;    // "CZXCommonRecordLogProv"
  LPCWSTR served_class;  // "QRT_CommonRecordLog"
  CLSID clsid;
  LPCWSTR prog_id;        // "ZXWmiSys.ZXCommonRecordLogProv.1"
  LPCWSTR vi_prog_id;     // "ZXWmiSys.ZXCommonRecordLogProv"
  LPCWSTR friendly_name;  // "CZXCommonRecordLogProv Object"
  ProviderCreator creator;
};

// The module's AppID and type library.
inline constexpr GUID kAppId = zx::com::MakeGuid("{48842F93-BE6F-4D47-A9E3-CAA5F89079DB}");
inline constexpr GUID kLibId = zx::provider::kTypeLibraryId;

// clang-format off
inline constexpr std::array<ClassTableRow, 18> kClassRoster{{
    {L"CZXCommonRecordLogProv", L"QRT_CommonRecordLog", zx::com::MakeGuid("{4A1925E4-9AF9-42D7-BFA1-6090465CE6BB}"),
     L"ZXWmiSys.ZXCommonRecordLogProv.1", L"ZXWmiSys.ZXCommonRecordLogProv", L"CZXCommonRecordLogProv Object", &zx::provider::CreateProvider<zx::mgmtlog::CZXCommonRecordLogProv>},
    {L"CZXCommonLogEntryProv", L"QRT_CommonLogEntry", zx::com::MakeGuid("{71C373C4-7370-4D62-946F-47AE5DF3B336}"),
     L"ZXWmiSys.ZXCommonLogEntryProv.1", L"ZXWmiSys.ZXCommonLogEntryProv", L"CZXCommonLogEntryProv Object", &zx::provider::CreateProvider<zx::mgmtlog::CZXCommonLogEntryProv>},
    {L"CZXUseOfLogProv", L"QRT_UseOfLog", zx::com::MakeGuid("{30F61C8B-25CF-4098-990D-A320C77ECFDA}"),
     L"ZXWmiSys.ZXUseOfLogProv.1", L"ZXWmiSys.ZXUseOfLogProv", L"CZXUseOfLogProv Object", &zx::provider::CreateProvider<zx::mgmtlog::CZXUseOfLogProv>},
    {L"CZXLogManagesRecordProv", L"QRT_LogManagesRecord", zx::com::MakeGuid("{06F94489-71C3-468F-B44D-AE6EED50DD3C}"),
     L"ZXWmiSys.ZXLogManagesRecordProv.1", L"ZXWmiSys.ZXLogManagesRecordProv", L"CZXLogManagesRecordProv Object", &zx::provider::CreateProvider<zx::mgmtlog::CZXLogManagesRecordProv>},
    {L"CZXSystemROMFirmwareProv", L"ZX_SystemROMFirmware", zx::com::MakeGuid("{36E05C1E-20AA-4907-BE87-80A303B44D06}"),
     L"ZXWmiSys.ZXSystemROMFirmwareProv.1", L"ZXWmiSys.ZXSystemROMFirmwareProv", L"CZXSystemROMFirmwareProv Object", &zx::provider::CreateProvider<zx::firmware::CZXSystemROMFirmwareProv>},
    {L"CZXSysROMtoCSProv", L"ZX_SystemROMElementFirmwareIdentity", zx::com::MakeGuid("{9FCC3BF3-B56E-4BEB-9942-A2BFF6D9AFB4}"),
     L"ZXWmiSys.ZXSysROMtoCSProv.1", L"ZXWmiSys.ZXSysROMtoCSProv", L"CZXSysROMtoCSProv Object", &zx::provider::CreateProvider<zx::firmware::CZXSysROMtoCSProv>},
    {L"CZXSysROMInstFirmwareProv", L"ZX_SystemROMInstalledFirmwareIdentity", zx::com::MakeGuid("{8E6E862C-0CF8-40E3-A433-EA974E5BCDFA}"),
     L"ZXWmiSys.ZXSysROMInstFirmwareProv.1", L"ZXWmiSys.ZXSysROMInstFirmwareProv", L"CZXSysROMInstFirmwareProv Object", &zx::provider::CreateProvider<zx::firmware::CZXSysROMInstFirmwareProv>},
    {L"CZXComputerSystemChassisProv", L"ZX_ComputerSystemChassis", zx::com::MakeGuid("{DCD927C5-1D52-4A8F-9878-F4F76140BD90}"),
     L"ZXWmiSys.ZXComputerSystemChassisProv.1", L"ZXWmiSys.ZXComputerSystemChassisProv", L"CZXComputerSystemChassisProv Object", &zx::provider::CreateProvider<zx::system::CZXComputerSystemChassisProv>},
    {L"CZXComputerSystemPackageProv", L"ZX_ComputerSystemPackage", zx::com::MakeGuid("{DB20471E-2B5E-4FF3-8CF6-3D934B6F3761}"),
     L"ZXWmiSys.ZXComputerSystemPackageProv.1", L"ZXWmiSys.ZXComputerSystemPackageProv", L"CZXComputerSystemPackageProv Object", &zx::provider::CreateProvider<zx::system::CZXComputerSystemPackageProv>},
    {L"CZXWinComputerSystemProv", L"ZX_WinComputerSystem", zx::com::MakeGuid("{1FEF6267-8928-45CA-A13C-6239167B59CD}"),
     L"ZXWmiSys.ZXWinComputerSystemProv.1", L"ZXWmiSys.ZXWinComputerSystemProv", L"CZXWinComputerSystemProv Object", &zx::provider::CreateProvider<zx::system::CZXWinComputerSystemProv>},
    {L"CZXPowerManagementServiceProv", L"ZX_PowerManagementService", zx::com::MakeGuid("{CE1AB553-0C92-429C-9174-C222816A0D5C}"),
     L"ZXWmiSys.ZXPowerManagementServiceProv.1", L"ZXWmiSys.ZXPowerManagementServiceProv", L"CZXPowerManagementServiceProv Object", &zx::provider::CreateProvider<zx::power::CZXPowerManagementServiceProv>},
    {L"CZXPowerManagementCapabilitiesProv", L"ZX_PowerManagementCapabilities", zx::com::MakeGuid("{E950C80C-AB53-4D73-A37B-6341655ACEC4}"),
     L"ZXWmiSys.ZXPowerManagementCapabilitie.1", L"ZXWmiSys.ZXPowerManagementCapabilitiesProv", L"CZXPowerManagementCapabilitiesProv Object", &zx::provider::CreateProvider<zx::power::CZXPowerManagementCapabilitiesProv>},
    {L"CZXPowerManagementElementCapabilitiesProv", L"ZX_PowerManagementElementCapabilities", zx::com::MakeGuid("{626E6A8B-C01B-4405-A9DC-04E5F5F2F78F}"),
     L"ZXWmiSys.ZXPowerManagementElementCapa.1", L"ZXWmiSys.ZXPowerManagementElementCapabilitiesProv", L"CZXPowerManagementElementCapabilitiesProv Object", &zx::provider::CreateProvider<zx::power::CZXPowerManagementElementCapabilitiesProv>},
    {L"CZXHostedPowerManagementServiceProv", L"ZX_HostedPowerManagementService", zx::com::MakeGuid("{7D437555-05AE-49B7-AB98-277DF25EF098}"),
     L"ZXWmiSys.ZXHostedPowerManagementServi.1", L"ZXWmiSys.ZXHostedPowerManagementServiceProv", L"CZXHostedPowerManagementServiceProv Object", &zx::provider::CreateProvider<zx::power::CZXHostedPowerManagementServiceProv>},
    {L"CZXAssociatedPowerManagementServiceProv", L"ZX_AssociatedPowerManagementService", zx::com::MakeGuid("{817F007A-C03B-4ADF-9730-C6332D5C464B}"),
     L"ZXWmiSys.ZXAssociatedPowerManSvcProv.1", L"ZXWmiSys.ZXAssociatedPowerManagementServiceProv", L"CZXAssociatedPowerManagementServiceProv Object", &zx::provider::CreateProvider<zx::power::CZXAssociatedPowerManagementServiceProv>},
    {L"CZXOperatingSystemProv", L"ZX_OperatingSystem", zx::com::MakeGuid("{8948A21A-BC8A-4A2C-A3EF-6630B1C307DC}"),
     L"ZXWmiSys.ZXOperatingSystemProv.1", L"ZXWmiSys.ZXOperatingSystemProv", L"CZXOperatingSystemProv Object", &zx::provider::CreateProvider<zx::os::CZXOperatingSystemProv>},
    {L"CZXRunningOSProv", L"ZX_RunningOS", zx::com::MakeGuid("{C2E29E73-7851-49DB-BC1A-81674E1386BD}"),
     L"ZXWmiSys.ZXRunningOSProv.1", L"ZXWmiSys.ZXRunningOSProv", L"CZXRunningOSProv Object", &zx::provider::CreateProvider<zx::os::CZXRunningOSProv>},
    {L"CZXInstalledOSProv", L"ZX_InstalledOS", zx::com::MakeGuid("{DF311F8E-3ACA-4130-B73A-A99CB5009ED5}"),
     L"ZXWmiSys.ZXInstalledOSProv.1", L"ZXWmiSys.ZXInstalledOSProv", L"CZXInstalledOSProv Object", &zx::provider::CreateProvider<zx::os::CZXInstalledOSProv>},
}};
// clang-format on

// The table the module serves: kClassRoster in the module itself; a test
// build of the module links a table of its own.
std::span<const ClassTableRow> ClassTable();

// The row of `clsid` in `table`, null when it has none.
constexpr const ClassTableRow* FindClass(std::span<const ClassTableRow> table, REFCLSID clsid) {
  for (const ClassTableRow& row : table) {
    if (IsEqualGUID(row.clsid, clsid)) return &row;
  }
  return nullptr;
}

}  // namespace zx::module
