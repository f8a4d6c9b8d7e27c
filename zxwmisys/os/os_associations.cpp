#include "zxwmisys/os/os_associations.h"

#include <exception>
#include <utility>

#include "zxwmisys/framework/system_identity.h"
#include "zxwmisys/framework/values.h"

namespace zx::os {

namespace {

using namespace zx::framework;

constexpr LPCWSTR kRunningOSKeys[] = {L"Antecedent", L"Dependent"};
constexpr LPCWSTR kInstalledOSKeys[] = {L"GroupComponent", L"PartComponent"};

}  // namespace

RunningOSItem MakeRunningOS(const OperatingSystemItem& os, const std::wstring& computer_system) {
  return RunningOSItem{os.object_path, computer_system};
}

InstalledOSItem MakeInstalledOS(const OperatingSystemItem& os,
                                const std::wstring& computer_system) {
  return InstalledOSItem{computer_system, os.object_path, true};
}

ComputerSystemPathSource DefaultComputerSystemPathSource() {
  return [](std::wstring* path) { return GetComputerSystemPath(path); };
}

template <class T>
LONG CZXOperatingSystemAssociationList<T>::Refresh(IWbemContext* context) {
  if (os_.Refresh(context) == 0) return generation_.Current();
  return generation_.Rebuild([this] { return RebuildList(); },
                             [this]() noexcept { items_.clear(); });
}

template <class T>
bool CZXOperatingSystemAssociationList<T>::RebuildList() {
  items_.clear();
  // An association whose computer-system reference is empty names nothing
  // a client can follow: without the path the list cannot be built.
  std::wstring computer_system;
  if (!computer_system_path_ || FAILED(computer_system_path_(&computer_system)) ||
      computer_system.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < os_.Count(); ++i) {
    items_.push_back(make_(os_.Item(i), computer_system));
  }
  return true;
}

template class CZXOperatingSystemAssociationList<RunningOSItem>;
template class CZXOperatingSystemAssociationList<InstalledOSItem>;

CZXRunningOSList& TheRunningOSList() {
  static CZXRunningOSList list(TheOperatingSystemList(), &MakeRunningOS,
                               DefaultComputerSystemPathSource());
  return list;
}

CZXInstalledOSList& TheInstalledOSList() {
  static CZXInstalledOSList list(TheOperatingSystemList(), &MakeInstalledOS,
                                 DefaultComputerSystemPathSource());
  return list;
}

// --- ZX_RunningOS ------------------------------------------------------------------

const zx::provider::ProviderTraits CZXRunningOSProv::kTraits{
    .class_name = L"CZXRunningOSProv",
    .served_class = kRunningOSClass,
    .named_mutex = false,
    .key_properties = kRunningOSKeys,
    .path_info_mask = zx::provider::kInstancePathOnly,
    .methods = {},
};

CZXRunningOSProv::CZXRunningOSProv() : CZXRunningOSProv(TheRunningOSList()) {}

CZXRunningOSProv::CZXRunningOSProv(CZXRunningOSList& list) : CListProvider(kTraits), list_(list) {}

HRESULT CZXRunningOSProv::Fill(IWbemClassObject* instance, const RunningOSItem& item) {
  zx::provider::FillSteps fill;
  fill([&] { return PutString(instance, L"Antecedent", item.antecedent); });
  fill([&] { return PutString(instance, L"Dependent", item.dependent); });
  return fill.Result();
}

std::wstring CZXRunningOSProv::KeyValue(const RunningOSItem& item, std::size_t key) const {
  return key == 0 ? item.antecedent : item.dependent;
}

// --- ZX_InstalledOS ----------------------------------------------------------------

const zx::provider::ProviderTraits CZXInstalledOSProv::kTraits{
    .class_name = L"CZXInstalledOSProv",
    .served_class = kInstalledOSClass,
    .named_mutex = false,
    .key_properties = kInstalledOSKeys,
    .path_info_mask = zx::provider::kInstancePathOnly,
    .methods = {},
};

CZXInstalledOSProv::CZXInstalledOSProv() : CZXInstalledOSProv(TheInstalledOSList()) {}

CZXInstalledOSProv::CZXInstalledOSProv(CZXInstalledOSList& list)
    : CListProvider(kTraits), list_(list) {}

HRESULT CZXInstalledOSProv::Fill(IWbemClassObject* instance, const InstalledOSItem& item) {
  zx::provider::FillSteps fill;
  fill([&] { return PutString(instance, L"GroupComponent", item.group_component); });
  fill([&] { return PutString(instance, L"PartComponent", item.part_component); });
  fill([&] { return PutBoolean(instance, L"PrimaryOS", item.primary_os); });
  return fill.Result();
}

std::wstring CZXInstalledOSProv::KeyValue(const InstalledOSItem& item, std::size_t key) const {
  return key == 0 ? item.group_component : item.part_component;
}

}  // namespace zx::os
