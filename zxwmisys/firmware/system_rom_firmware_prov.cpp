#include "zxwmisys/firmware/system_rom_firmware_prov.h"

#include "zxwmisys/framework/values.h"

namespace zx::firmware {

namespace {

using namespace zx::framework;

constexpr LPCWSTR kKeys[] = {L"InstanceID"};

}  // namespace

const zx::provider::ProviderTraits CZXSystemROMFirmwareProv::kTraits{
    .class_name = L"CZXSystemROMFirmwareProv",
    .served_class = kSystemROMFirmwareClass,
    .named_mutex = true,
    .key_properties = kKeys,
    .path_info_mask = zx::provider::kInstanceOrCompoundPath,
    .methods = {},
};

CZXSystemROMFirmwareProv::CZXSystemROMFirmwareProv()
    : CZXSystemROMFirmwareProv(TheSystemROMFirmwareList()) {}

CZXSystemROMFirmwareProv::CZXSystemROMFirmwareProv(CZXSystemROMFirmwareList& list)
    : CListProvider(kTraits), list_(list) {}

HRESULT CZXSystemROMFirmwareProv::Fill(IWbemClassObject* instance, const FirmwareItem& item) {
  zx::provider::FillSteps fill;
  fill([&] { return PutString(instance, L"Caption", item.caption); });
  fill([&] { return PutUInt16Array(instance, L"Classifications", item.classifications); });
  fill([&] {
    return PutStringArray(instance, L"ClassificationDescriptions",
                          item.classification_descriptions);
  });
  fill([&] { return PutString(instance, L"Description", item.description); });
  fill([&] { return PutString(instance, L"ElementName", item.element_name); });
  fill([&] { return PutUInt16(instance, L"HealthState", item.health_state); });
  fill([&] { return PutStringArray(instance, L"IdentityInfoType", item.identity_info_type); });
  fill([&] { return PutStringArray(instance, L"IdentityInfoValue", item.identity_info_value); });
  fill([&] { return PutString(instance, L"InstanceID", item.instance_id); });
  fill([&] { return PutUInt16(instance, L"MajorVersion", item.major_version); });
  fill([&] { return PutString(instance, L"Manufacturer", item.manufacturer); });
  fill([&] { return PutUInt16(instance, L"MinorVersion", item.minor_version); });
  fill([&] { return PutString(instance, L"Name", item.name); });
  fill([&] { return PutUInt16Array(instance, L"OperationalStatus", item.operational_status); });
  fill([&] { return PutDatetime(instance, L"ReleaseDate", item.release_date); });
  fill([&] { return PutStringArray(instance, L"StatusDescriptions", item.status_descriptions); });
  fill([&] { return PutString(instance, L"VersionString", item.version_string); });
  return fill.Result();
}

std::wstring CZXSystemROMFirmwareProv::KeyValue(const FirmwareItem& item,
                                                std::size_t /*key*/) const {
  return item.instance_id;
}

}  // namespace zx::firmware
