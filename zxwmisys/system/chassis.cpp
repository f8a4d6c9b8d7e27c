#include "zxwmisys/system/chassis.h"

#include <array>
#include <exception>
#include <new>

#include "compat/win32/handles.h"
#include "compat/win32/text.h"
#include "compat/wmi/object_path_text.h"
#include "zxwmisys/framework/common_log.h"
#include "zxwmisys/framework/system_identity.h"
#include "zxwmisys/framework/values.h"
#include "zxwmisys/platform/health_driver.h"
#include "zxwmisys/platform/smbios.h"
#include "zxwmisys/system/asset_tag.h"

namespace zx::system {

namespace {

using zx::framework::kLogInformation;
using zx::framework::ModuleLog;

constexpr wchar_t kListLabel[] = L"CZXComputerSystemChassisList::RebuildList";

// Bytes of the formatted areas read (SMBIOS 7.2, 7.4 and the platform's
// type 224).
constexpr DWORD kSystemInformationBytes = 27;
constexpr DWORD kEnclosureBytes = 24;
constexpr DWORD kTrustedModuleBytes = 5;

// CIM_PhysicalPackage.PackageType "Chassis/Frame".
constexpr WORD kPackageTypeChassis = 3;
// CIM_Chassis.ChassisPackageType "Unknown", RackMountable "Unknown": what
// is shown when the enclosure structure is missing and nothing is known.
constexpr WORD kUnknown = 0;

constexpr BYTE kSmbiosChassisUnknown = 2;
constexpr BYTE kSmbiosChassisRackMount = 23;
constexpr BYTE kChassisLockBit = 0x80;

constexpr LPCWSTR kKeys[] = {L"CreationClassName", L"Tag"};

constexpr zx::provider::ProviderTraits kTraits{
    .class_name = L"CZXComputerSystemChassisProv",
    .served_class = kChassisClass,
    .named_mutex = true,
    .key_properties = kKeys,
    .path_info_mask = zx::provider::kInstanceOrCompoundPath,
    .methods = {},
};

}  // namespace

ChassisKind ChassisKindFromSmbiosType(BYTE smbios_type) {
  const BYTE type = smbios_type & 0x7F;
  if (type == kSmbiosChassisUnknown) return {0, 0};
  if (type == kSmbiosChassisRackMount) return {23, 1};
  if ((type >= 3 && type <= 22) || type == 24 || type == 25) return {type, 2};
  return {1, 0};  // 0, 1 ("Other") and the types SMBIOS does not define
}

BYTE EffectiveChassisType(BYTE smbios_type, const std::wstring& manufacturer,
                          const std::wstring& product_name) {
  if ((smbios_type & 0x7F) != kSmbiosChassisUnknown) return smbios_type;
  const bool our_maker = zx::text::EqualsIgnoreCase(manufacturer, L"Marvic") ||
                         zx::text::EqualsIgnoreCase(manufacturer, L"ZX");
  if (!our_maker || zx::text::ToUpper(product_name).find(L"VEYRA RK") == std::wstring::npos) {
    return smbios_type;
  }
  return static_cast<BYTE>((smbios_type & kChassisLockBit) | kSmbiosChassisRackMount);
}

WORD TpmModuleFromSmbios(BYTE value) {
  static constexpr WORD kByLowBits[] = {2, 3, 4, 1};
  return kByLowBits[value & 0x3];
}

// --- the list ------------------------------------------------------------------

CZXComputerSystemChassisList& ChassisList() {
  static CZXComputerSystemChassisList list;
  return list;
}

LONG CZXComputerSystemChassisList::Refresh(IWbemContext* /*context*/) {
  if (!built_) {
    generation_.Rebuild([this] { return RebuildList(); },
                        [this]() noexcept {
                          items().clear();
                          built_ = false;
                        });
  }
  return generation_.Current();
}

void CZXComputerSystemChassisList::Invalidate() {
  zx::provider::ListLock lock(*this);
  built_ = false;
}

bool CZXComputerSystemChassisList::RebuildList() {
  items().clear();
  ChassisItem item;
  // The enclosure values when the tables or their enclosure structure are
  // missing; the package is a chassis whatever the tables say.
  item.chassis_package_type = kUnknown;
  item.rack_mountable = kUnknown;
  item.package_type = kPackageTypeChassis;

  // The tables are loaded before the identity values are read from them, so
  // that the first build of a process already has them.
  const bool smbios = zx::hw::IsSmbiosLoaded() || zx::hw::LoadSmbios();
  if (smbios) {
    const std::wstring serial = zx::hw::GetSystemSerialNumber();
    const std::wstring virtual_serial = zx::hw::GetVirtualSerialNumber();
    const std::wstring virtual_uuid = zx::hw::GetVirtualUuid();

    // Asset-tracking text: the ROM's, else the enclosure's asset tag.
    std::wstring tracking;
    if (std::optional<std::wstring> rom = ReadRomAssetTag()) {
      tracking = std::move(*rom);
    } else {
      std::array<BYTE, kEnclosureBytes> enclosure{};
      DWORD length = kEnclosureBytes;
      if (zx::hw::GetSmbiosStructure(zx::hw::kSmbiosSystemEnclosure, 0, enclosure.data(),
                                     &length) &&
          enclosure[0x08] != 0) {
        tracking = zx::hw::GetSmbiosString(enclosure[0x08]);
      }
    }
    item.user_tracking = TrimText(tracking);

    std::array<BYTE, kTrustedModuleBytes> tpm{};
    DWORD tpm_length = kTrustedModuleBytes;
    if (zx::hw::GetSmbiosStructure(zx::hw::kSmbiosTrustedModule, 0, tpm.data(), &tpm_length)) {
      item.tpm_module = TpmModuleFromSmbios(tpm[0x04]);
      item.valid_flags |= kChassisTpmValid;
    }

    std::wstring product_name;
    std::array<BYTE, kSystemInformationBytes> system{};
    DWORD system_length = kSystemInformationBytes;
    if (zx::hw::GetSmbiosStructure(zx::hw::kSmbiosSystemInformation, 0, system.data(),
                                   &system_length)) {
      product_name = TrimText(zx::hw::GetSmbiosString(system[0x05]));
      std::wstring appliance;
      if (zx::framework::GetApplianceData(&appliance) == 0) {
        product_name = appliance;
      } else {
        ModuleLog().Write(kLogInformation, kListLabel, L"%ls", appliance.c_str());
      }
      item.model = product_name;
      item.element_name = product_name;
      item.serial_number = serial;
      if (!virtual_serial.empty()) item.virtual_serial_number = {virtual_serial};
      if (!virtual_uuid.empty()) item.virtual_uuid = {virtual_uuid};
    }

    std::array<BYTE, kEnclosureBytes> enclosure{};
    DWORD enclosure_length = kEnclosureBytes;
    if (zx::hw::GetSmbiosStructure(zx::hw::kSmbiosSystemEnclosure, 0, enclosure.data(),
                                   &enclosure_length)) {
      item.manufacturer = TrimText(zx::hw::GetSmbiosString(enclosure[0x04]));
      const BYTE type = EffectiveChassisType(enclosure[0x05], item.manufacturer, product_name);
      const ChassisKind kind = ChassisKindFromSmbiosType(type);
      item.chassis_package_type = kind.chassis_package_type;
      item.rack_mountable = kind.rack_mountable;
    }

    std::wstring product_id;
    if (zx::hw::GetProductId(&product_id)) item.product_id = product_id;
    // The serial number as the identity getter has it, whichever structure
    // it came from (as the computer system reads it), not only when the
    // system structure is there.
    item.tag = serial + item.product_id;
  }

  built_ = true;
  std::wstring computer;
  if (zx::framework::GetLocalComputerName(&computer) == 0) {
    // The Tag is quoted as object paths quote (DSP0207): a quote or a
    // backslash in it would otherwise end the key early.
    const std::wstring relative = std::wstring(kChassisClass) + L".CreationClassName=\"" +
                                  kChassisClass + L"\",Tag=" + zx::wmi::QuotePathValue(item.tag);
    item.object_path =
        zx::framework::GetServerQualifiedPath(zx::framework::kModuleNamespace, relative.c_str());
  }
  items().push_back(std::move(item));
  return true;
}

// --- the provider ------------------------------------------------------------------

CZXComputerSystemChassisProv::CZXComputerSystemChassisProv() : CListProvider(kTraits) {}

std::wstring CZXComputerSystemChassisProv::KeyValue(const ChassisItem& item,
                                                    std::size_t key) const {
  return key == 0 ? std::wstring(kChassisClass) : item.tag;
}

HRESULT CZXComputerSystemChassisProv::Fill(IWbemClassObject* instance, const ChassisItem& item) {
  using namespace zx::framework;
  zx::provider::FillSteps fill;
  fill([&] { return PutString(instance, L"CreationClassName", kChassisClass); });
  fill([&] { return PutUInt16(instance, L"ChassisPackageType", item.chassis_package_type); });
  fill([&] { return PutString(instance, L"ElementName", item.element_name); });
  fill([&] { return PutUInt16(instance, L"PackageType", item.package_type); });
  fill([&] { return PutUInt16(instance, L"RackMountable", item.rack_mountable); });
  fill([&] { return PutString(instance, L"ProductID", item.product_id); });
  fill([&] { return PutString(instance, L"Model", item.model); });
  fill([&] { return PutString(instance, L"Tag", item.tag); });
  fill([&] { return PutString(instance, L"Manufacturer", item.manufacturer); });
  fill([&] { return PutString(instance, L"SerialNumber", item.serial_number); });
  fill([&] { return PutString(instance, L"UserTracking", item.user_tracking); });
  fill(
      [&] { return PutStringArray(instance, L"VirtualSerialNumber", item.virtual_serial_number); });
  fill([&] { return PutStringArray(instance, L"VirtualUUID", item.virtual_uuid); });
  if ((item.valid_flags & kChassisTpmValid) != 0) {
    fill([&] { return PutUInt16(instance, L"TPMModule", item.tpm_module); });
  }
  return fill.Result();
}

HRESULT CZXComputerSystemChassisProv::PutInstanceAsync(IWbemClassObject* instance, LONG flags,
                                                       IWbemContext* /*context*/,
                                                       IWbemObjectSink* sink) {
  try {
    LogEntering(Label(L"PutInstanceAsync"));
    if (sink == nullptr || instance == nullptr) return WBEM_E_INVALID_PARAMETER;
    HRESULT result = WBEM_E_NOT_SUPPORTED;
    // Create-or-update (0) and update-only (bit 0) are served; create-only
    // is not: the chassis exists.
    if (flags == WBEM_FLAG_CREATE_OR_UPDATE || (flags & WBEM_FLAG_UPDATE_ONLY) != 0) {
      try {
        result = WriteUserTracking(instance);
      } catch (const std::bad_alloc&) {
        result = WBEM_E_OUT_OF_MEMORY;
      } catch (...) {
        result = WBEM_E_FAILED;
      }
    }
    sink->SetStatus(WBEM_STATUS_COMPLETE, result, nullptr, nullptr);
    return result;
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  } catch (...) {
    return WBEM_E_FAILED;
  }
}

HRESULT CZXComputerSystemChassisProv::WriteUserTracking(IWbemClassObject* instance) {
  zx::framework::CMutexLock provider(ProviderMutex());
  CZXComputerSystemChassisList& list = ChassisList();
  // Whatever follows, the next request reads the chassis again.
  list.Invalidate();

  std::wstring tag;
  if (FAILED(zx::framework::GetString(instance, L"Tag", &tag))) return WBEM_E_INVALID_PARAMETER;
  std::wstring current_tag;
  {
    zx::provider::ListLock lock(list);
    if (list.Count() == 0) return WBEM_E_INVALID_PARAMETER;
    current_tag = list.Item(0).tag;
  }
  if (!zx::text::EqualsIgnoreCase(tag, current_tag)) return WBEM_E_NOT_SUPPORTED;

  std::wstring tracking;
  const HRESULT read = zx::framework::GetString(instance, L"UserTracking", &tracking);
  if (FAILED(read) || tracking.size() > kAssetTagMaxChars) return WBEM_E_NOT_SUPPORTED;
  AssetTagLayout layout;
  if (LayOutAssetTag(tracking, &layout) != AssetTagLayoutError::kNone) {
    return WBEM_E_INVALID_PARAMETER;
  }

  HANDLE device = zx::hw::OpenHealthDevice();
  if (device == INVALID_HANDLE_VALUE) return WBEM_E_NOT_SUPPORTED;
  const int written =
      zx::hw::WriteRomVariable(device, kAssetTagVariable, layout.bytes.data(), layout.length);
  SetAssetTagChanged(true);
  CloseHandle(device);
  return written == 0 ? read : WBEM_E_NOT_SUPPORTED;
}

}  // namespace zx::system
