#include "cimom/providers/builtin_providers.h"

#include "cimom/providers/data_store_status.h"
#include "cimom/providers/uid_light_info.h"
#include "cimom/providers/win32_operating_system.h"
#include "cimom/providers/zx_group_hosted_collection.h"
#include "cimom/providers/zx_subsystem_collection.h"
#include "cimom/providers/zx_test_event.h"

namespace zx::cimom {

const std::vector<BuiltinProvider>& BuiltinProviders() {
  // The MOF files already register the CLSID this row will use:
  //   ZXHostSmbiosTablesProv           {BD9410A6-6D0E-44BB-B7AE-A68607DFF693}  root\wmi
  // Until the row exists, requests for that class end with
  // WBEM_E_PROVIDER_LOAD_FAILURE (the class is not registered).
  namespace p = providers;
  static const std::vector<BuiltinProvider> kProviders = {
      {p::kUidLightProviderName, p::kUidLightProviderClsid, &p::CreateUidLightProvider},
      {p::kDataStoreProviderName, p::kDataStoreProviderClsid, &p::CreateDataStoreProvider},
      {p::kSubsystemCollectionProviderName, p::kSubsystemCollectionProviderClsid,
       &p::CreateSubsystemCollectionProvider},
      {p::kGroupHostedCollectionProviderName, p::kGroupHostedCollectionProviderClsid,
       &p::CreateGroupHostedCollectionProvider},
      {p::kTestEventProviderName, p::kTestEventProviderClsid, &p::CreateTestEventProvider},
      {p::kOperatingSystemProviderName, p::kOperatingSystemProviderClsid,
       &p::CreateOperatingSystemProvider},
  };
  return kProviders;
}

}  // namespace zx::cimom
