#include "zxwmisys/power/power_service_associations.h"

#include "zxwmisys/framework/system_identity.h"
#include "zxwmisys/framework/values.h"

namespace zx::power {

namespace {

using namespace zx::framework;

// The computer system's reference first: it is compared first.
constexpr LPCWSTR kHostedKeys[] = {L"Antecedent", L"Dependent"};
constexpr LPCWSTR kAssociatedKeys[] = {L"UserOfService", L"ServiceProvided"};

}  // namespace

CServiceAssociationProv::CServiceAssociationProv(const zx::provider::ProviderTraits& traits)
    : CReferencePairProv(traits) {}

void CServiceAssociationProv::PrepareRequest() {
  std::wstring path;
  GetComputerSystemPath(&path);
  std::lock_guard lock(computer_system_mutex_);
  computer_system_path_ = std::move(path);
}

ReferencePair CServiceAssociationProv::BuildReferences() {
  std::wstring computer_system;
  {
    std::lock_guard lock(computer_system_mutex_);
    computer_system = computer_system_path_;
  }
  return {std::move(computer_system), GetPowerServicePath()};
}

// --- ZX_HostedPowerManagementService --------------------------------------------------

const zx::provider::ProviderTraits CZXHostedPowerManagementServiceProv::kTraits{
    .class_name = L"CZXHostedPowerManagementServiceProv",
    .served_class = kHostedServiceClass,
    .named_mutex = true,
    .key_properties = kHostedKeys,
    .path_info_mask = zx::provider::kInstanceOrCompoundPath,
    .methods = {},
};

CZXHostedPowerManagementServiceProv::CZXHostedPowerManagementServiceProv()
    : CServiceAssociationProv(kTraits) {}

HRESULT CZXHostedPowerManagementServiceProv::Fill(IWbemClassObject* instance,
                                                  const ReferencePair& item) {
  zx::provider::FillSteps fill;
  fill([&] { return PutString(instance, L"Antecedent", item.first); });
  fill([&] { return PutString(instance, L"Dependent", item.second); });
  return fill.Result();
}

// --- ZX_AssociatedPowerManagementService ------------------------------------------------

const zx::provider::ProviderTraits CZXAssociatedPowerManagementServiceProv::kTraits{
    .class_name = L"CZXAssociatedPowerManagementServiceProv",
    .served_class = kAssociatedServiceClass,
    .named_mutex = true,
    .key_properties = kAssociatedKeys,
    .path_info_mask = zx::provider::kInstanceOrCompoundPath,
    .methods = {},
};

CZXAssociatedPowerManagementServiceProv::CZXAssociatedPowerManagementServiceProv()
    : CServiceAssociationProv(kTraits) {}

HRESULT CZXAssociatedPowerManagementServiceProv::Fill(IWbemClassObject* instance,
                                                      const ReferencePair& item) {
  zx::provider::FillSteps fill;
  fill([&] { return PutUInt16(instance, L"PowerState", kPowerState); });
  if (kRequestedPowerState != 0) {
    fill([&] { return PutUInt16(instance, L"RequestedPowerState", kRequestedPowerState); });
  }
  fill([&] { return PutString(instance, L"ServiceProvided", item.second); });
  fill([&] { return PutString(instance, L"UserOfService", item.first); });
  return fill.Result();
}

}  // namespace zx::power
