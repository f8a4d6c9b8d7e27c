#include "zxwmisys/power/power_management_capabilities.h"

#include <exception>

#include "compat/wmi/object_path_text.h"
#include "zxwmisys/framework/resource_strings.h"
#include "zxwmisys/framework/system_identity.h"
#include "zxwmisys/framework/values.h"

namespace zx::power {

namespace {

using namespace zx::framework;

constexpr LPCWSTR kCapabilitiesKeys[] = {L"InstanceID"};
constexpr LPCWSTR kElementCapabilitiesKeys[] = {L"Capabilities", L"ManagedElement"};

}  // namespace

// --- the list ------------------------------------------------------------------

CZXPowerManagementCapabilitiesList::CZXPowerManagementCapabilitiesList()
    : VectorDataList(L"CZXPowerManagementCapabilitiesList") {}

CZXPowerManagementCapabilitiesList& PowerManagementCapabilitiesList() {
  static CZXPowerManagementCapabilitiesList list;
  return list;
}

LONG CZXPowerManagementCapabilitiesList::Refresh(IWbemContext* /*context*/) {
  return generation_.Rebuild([this] { return RebuildList(); },
                             [this]() noexcept { items().clear(); });
}

bool CZXPowerManagementCapabilitiesList::RebuildList() {
  items().clear();
  PowerCapabilitiesItem item;
  item.SetCaption(LoadResourceString(nullptr, kTextCapabilitiesCaption));
  item.SetDescription(LoadResourceString(nullptr, kTextCapabilitiesDescription));
  item.SetElementName(LoadResourceString(nullptr, kTextCapabilitiesName));
  item.SetInstanceId(LoadResourceString(nullptr, kTextCapabilitiesName));
  item.SetPowerCapabilities({kCapabilityPowerStateSettable, kCapabilityPowerCycling});
  item.SetPowerChangeCapabilities({kCapabilityPowerStateSettable, kCapabilityPowerCycling});
  // Exactly the states RequestPowerStateChange accepts.
  item.SetPowerStatesSupported({kPowerFull, kPowerCycle, kPowerOff});
  items().push_back(std::move(item));
  return true;
}

std::wstring GetPowerCapabilitiesPath(const ComputerNameSource& computer_name) {
  // The path does not name the computer, but like every reference of the
  // module it is only made when the computer's name can be had.
  std::wstring name;
  const DWORD error = computer_name ? computer_name(&name) : GetLocalComputerName(&name);
  if (error != 0) return L"";
  const std::wstring relative =
      std::wstring(kCapabilitiesClass) + L".InstanceID=" +
      zx::wmi::QuotePathValue(LoadResourceString(nullptr, kTextCapabilitiesName));
  return GetServerQualifiedPath(kModuleNamespace, relative.c_str());
}

// --- ZX_PowerManagementCapabilities ------------------------------------------------

const zx::provider::ProviderTraits CZXPowerManagementCapabilitiesProv::kTraits{
    .class_name = L"CZXPowerManagementCapabilitiesProv",
    .served_class = kCapabilitiesClass,
    .named_mutex = true,
    .key_properties = kCapabilitiesKeys,
    .path_info_mask = zx::provider::kInstanceOrCompoundPath,
    .methods = {},
};

CZXPowerManagementCapabilitiesProv::CZXPowerManagementCapabilitiesProv()
    : CZXPowerManagementCapabilitiesProv(PowerManagementCapabilitiesList()) {}

CZXPowerManagementCapabilitiesProv::CZXPowerManagementCapabilitiesProv(
    CZXPowerManagementCapabilitiesList& list)
    : CListProvider(kTraits), list_(list) {}

std::wstring CZXPowerManagementCapabilitiesProv::KeyValue(const PowerCapabilitiesItem& item,
                                                          std::size_t /*key*/) const {
  return item.instance_id();
}

HRESULT CZXPowerManagementCapabilitiesProv::Fill(IWbemClassObject* instance,
                                                 const PowerCapabilitiesItem& item) {
  using Bit = PowerCapabilitiesItem::Bit;
  zx::provider::FillSteps fill;
  fill([&] { return PutString(instance, L"InstanceID", item.instance_id()); });
  fill([&] { return PutUInt16Array(instance, L"PowerCapabilities", item.power_capabilities()); });
  fill([&] {
    return PutUInt16Array(instance, L"PowerChangeCapabilities", item.power_change_capabilities());
  });
  fill([&] {
    return PutUInt16Array(instance, L"PowerStatesSupported", item.power_states_supported());
  });
  const auto optional = [&](Bit bit, auto put) {
    if (item.Has(bit)) fill(put);
  };
  optional(Bit::kCaption, [&] { return PutString(instance, L"Caption", item.caption()); });
  optional(Bit::kDescription,
           [&] { return PutString(instance, L"Description", item.description()); });
  optional(Bit::kElementName,
           [&] { return PutString(instance, L"ElementName", item.element_name()); });
  optional(Bit::kOtherPowerCapabilitiesDescriptions, [&] {
    return PutStringArray(instance, L"OtherPowerCapabilitiesDescriptions",
                          item.other_capabilities());
  });
  optional(Bit::kOtherPowerChangeCapabilities, [&] {
    return PutString(instance, L"OtherPowerChangeCapabilities", item.other_change_capabilities());
  });
  return fill.Result();
}

// --- ZX_PowerManagementElementCapabilities -------------------------------------------

const zx::provider::ProviderTraits CZXPowerManagementElementCapabilitiesProv::kTraits{
    .class_name = L"CZXPowerManagementElementCapabilitiesProv",
    .served_class = kElementCapabilitiesClass,
    .named_mutex = true,
    .key_properties = kElementCapabilitiesKeys,
    .path_info_mask = zx::provider::kInstanceOrCompoundPath,
    .methods = {},
};

CZXPowerManagementElementCapabilitiesProv::CZXPowerManagementElementCapabilitiesProv()
    : CZXPowerManagementElementCapabilitiesProv(DefaultComputerNameSource()) {}

CZXPowerManagementElementCapabilitiesProv::CZXPowerManagementElementCapabilitiesProv(
    ComputerNameSource computer_name)
    : CReferencePairProv(kTraits), computer_name_(std::move(computer_name)) {}

ReferencePair CZXPowerManagementElementCapabilitiesProv::BuildReferences() {
  return {GetPowerCapabilitiesPath(computer_name_), GetPowerServicePath(computer_name_)};
}

HRESULT CZXPowerManagementElementCapabilitiesProv::Fill(IWbemClassObject* instance,
                                                        const ReferencePair& item) {
  zx::provider::FillSteps fill;
  fill([&] { return PutString(instance, L"Capabilities", item.first); });
  fill([&] { return PutString(instance, L"ManagedElement", item.second); });
  return fill.Result();
}

}  // namespace zx::power
