#include "zxwmisys/firmware/firmware_identity.h"

#include <exception>

#include "zxwmisys/framework/system_identity.h"
#include "zxwmisys/framework/values.h"

namespace zx::firmware {

namespace {

using namespace zx::framework;

constexpr LPCWSTR kElementKeys[] = {L"Antecedent", L"Dependent"};
constexpr LPCWSTR kInstalledKeys[] = {L"System", L"InstalledSoftware"};

}  // namespace

ElementIdentityItem MakeElementIdentity(const FirmwareItem& firmware,
                                        const std::wstring& computer_system) {
  ElementIdentityItem item;
  item.antecedent = firmware.object_path;
  item.dependent = computer_system;
  item.upgrade_condition = kUpgradeOwnerUpgradeable;
  const WORD state =
      firmware.instance_id == kActiveRomInstanceId ? kSoftwareExecuting : kSoftwareAvailable;
  item.element_software_status = {kSoftwareInstalled, state};
  return item;
}

InstalledIdentityItem MakeInstalledIdentity(const FirmwareItem& firmware,
                                            const std::wstring& computer_system) {
  return InstalledIdentityItem{computer_system, firmware.object_path};
}

ComputerSystemPathSource DefaultComputerSystemPathSource() {
  return [](std::wstring* path) { return GetComputerSystemPath(path); };
}

template <class Item>
LONG CZXFirmwareIdentityList<Item>::Refresh(IWbemContext* context) {
  zx::provider::ListLock firmware_lock(firmware_);
  const LONG firmware = firmware_.Refresh(context);
  if (firmware_generation_.Moved(firmware)) {
    const LONG generation = generation_.Rebuild([this] { return Rebuild(); },
                                                [this]() noexcept {
                                                  this->items().clear();
                                                  built_ = false;
                                                });
    firmware_generation_.Rebuilt(firmware, generation != 0);
  }
  return generation_.Current();
}

template <class Item>
bool CZXFirmwareIdentityList<Item>::Rebuild() {
  this->items().clear();
  built_ = false;
  std::wstring computer_system;
  // A path that came back empty names nothing: every reference built on it
  // would be broken, so it counts as not available.
  if (!computer_system_path_ || FAILED(computer_system_path_(&computer_system)) ||
      computer_system.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < firmware_.Count(); ++i) {
    this->items().push_back(make_(firmware_.Item(i), computer_system));
  }
  built_ = true;
  return true;
}

template class CZXFirmwareIdentityList<ElementIdentityItem>;
template class CZXFirmwareIdentityList<InstalledIdentityItem>;

// --- ZX_SystemROMElementFirmwareIdentity ---------------------------------------

const zx::provider::ProviderTraits CZXSysROMtoCSProv::kTraits{
    .class_name = L"CZXSysROMtoCSProv",
    .served_class = L"ZX_SystemROMElementFirmwareIdentity",
    .named_mutex = true,
    .key_properties = kElementKeys,
    .path_info_mask = zx::provider::kInstanceOrCompoundPath,
    .methods = {},
};

CZXSysROMtoCSProv::CZXSysROMtoCSProv()
    : CZXSysROMtoCSProv(TheSystemROMFirmwareList(), DefaultComputerSystemPathSource()) {}

CZXSysROMtoCSProv::CZXSysROMtoCSProv(CZXSystemROMFirmwareList& firmware,
                                     ComputerSystemPathSource path)
    : CListProvider(kTraits), list_(firmware, &MakeElementIdentity, std::move(path)) {}

HRESULT CZXSysROMtoCSProv::Fill(IWbemClassObject* instance, const ElementIdentityItem& item) {
  zx::provider::FillSteps fill;
  fill([&] { return PutString(instance, L"Antecedent", item.antecedent); });
  fill([&] { return PutString(instance, L"Dependent", item.dependent); });
  fill([&] { return PutUInt16(instance, L"UpgradeCondition", item.upgrade_condition); });
  fill([&] { return PutString(instance, L"OtherUpgradeCondition", item.other_upgrade_condition); });
  fill([&] {
    return PutUInt16Array(instance, L"ElementSoftwareStatus", item.element_software_status);
  });
  return fill.Result();
}

std::wstring CZXSysROMtoCSProv::KeyValue(const ElementIdentityItem& item, std::size_t key) const {
  return key == 0 ? item.antecedent : item.dependent;
}

// --- ZX_SystemROMInstalledFirmwareIdentity -------------------------------------

const zx::provider::ProviderTraits CZXSysROMInstFirmwareProv::kTraits{
    .class_name = L"CZXSysROMInstFirmwareProv",
    .served_class = L"ZX_SystemROMInstalledFirmwareIdentity",
    .named_mutex = true,
    .key_properties = kInstalledKeys,
    .path_info_mask = zx::provider::kInstanceOrCompoundPath,
    .methods = {},
};

CZXSysROMInstFirmwareProv::CZXSysROMInstFirmwareProv()
    : CZXSysROMInstFirmwareProv(TheSystemROMFirmwareList(), DefaultComputerSystemPathSource()) {}

CZXSysROMInstFirmwareProv::CZXSysROMInstFirmwareProv(CZXSystemROMFirmwareList& firmware,
                                                     ComputerSystemPathSource path)
    : CListProvider(kTraits), list_(firmware, &MakeInstalledIdentity, std::move(path)) {}

HRESULT CZXSysROMInstFirmwareProv::Fill(IWbemClassObject* instance,
                                        const InstalledIdentityItem& item) {
  zx::provider::FillSteps fill;
  fill([&] { return PutString(instance, L"System", item.system); });
  fill([&] { return PutString(instance, L"InstalledSoftware", item.installed_software); });
  return fill.Result();
}

std::wstring CZXSysROMInstFirmwareProv::KeyValue(const InstalledIdentityItem& item,
                                                 std::size_t key) const {
  return key == 0 ? item.system : item.installed_software;
}

}  // namespace zx::firmware
