// The associations between the computer system (ZX_WinComputerSystem) and
// its power-management service:
//  - ZX_HostedPowerManagementService (CZXHostedPowerManagementServiceProv):
//    the computer system (Antecedent) hosts the service (Dependent);
//  - ZX_AssociatedPowerManagementService
//    (CZXAssociatedPowerManagementServiceProv): the service
//    (ServiceProvided) acts on the computer system (UserOfService), which is
//    at full power.
// One instance each, built on every request from the two paths.
#pragma once

#include <mutex>
#include <string>

#include "compat/com/types.h"
#include "zxwmisys/power/power_management_service.h"
#include "zxwmisys/power/reference_pair.h"

namespace zx::power {

inline constexpr wchar_t kHostedServiceClass[] = L"ZX_HostedPowerManagementService";
inline constexpr wchar_t kAssociatedServiceClass[] = L"ZX_AssociatedPowerManagementService";

// An association whose first reference is the computer system and whose
// second is the power-management service.
class CServiceAssociationProv : public CReferencePairProv {
 protected:
  explicit CServiceAssociationProv(const zx::provider::ProviderTraits& traits);

 private:
  // The computer system's path comes from a query of the object manager,
  // made before any lock is taken; a failure leaves it empty.
  void PrepareRequest() override;
  ReferencePair BuildReferences() override;

  // Guarded: requests on one object may prepare at the same time.
  std::mutex computer_system_mutex_;
  std::wstring computer_system_path_;
};

class CZXHostedPowerManagementServiceProv final : public CServiceAssociationProv {
 public:
  static const zx::provider::ProviderTraits kTraits;
  CZXHostedPowerManagementServiceProv();

 private:
  HRESULT Fill(IWbemClassObject* instance, const ReferencePair& item) override;
};

class CZXAssociatedPowerManagementServiceProv final : public CServiceAssociationProv {
 public:
  static const zx::provider::ProviderTraits kTraits;
  // The computer system is at full power and no other state was asked of it.
  static constexpr WORD kPowerState = kPowerFull;
  static constexpr WORD kRequestedPowerState = 0;

  CZXAssociatedPowerManagementServiceProv();

 private:
  HRESULT Fill(IWbemClassObject* instance, const ReferencePair& item) override;
};

}  // namespace zx::power
