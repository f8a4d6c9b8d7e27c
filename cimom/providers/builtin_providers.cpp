#include "cimom/providers/builtin_providers.h"

#include "cimom/providers/data_store_status.h"
#include "cimom/providers/interop_provider.h"
#include "cimom/providers/smbios_raw_tables.h"
#include "cimom/providers/uid_light_info.h"
#include "cimom/providers/win32_operating_system.h"
#include "cimom/providers/zx_group_hosted_collection.h"
#include "cimom/providers/zx_subsystem_collection.h"
#include "cimom/providers/zx_test_event.h"

namespace zx::cimom {

const std::vector<BuiltinProvider>& BuiltinProviders() {
  namespace p = providers;
  static const std::vector<BuiltinProvider> kProviders = {
      {p::kSmbiosTablesProviderName, p::kSmbiosTablesProviderClsid, &p::CreateSmbiosTablesProvider},
      {p::kUidLightProviderName, p::kUidLightProviderClsid, &p::CreateUidLightProvider},
      {p::kDataStoreProviderName, p::kDataStoreProviderClsid, &p::CreateDataStoreProvider},
      {p::kSubsystemCollectionProviderName, p::kSubsystemCollectionProviderClsid,
       &p::CreateSubsystemCollectionProvider},
      {p::kGroupHostedCollectionProviderName, p::kGroupHostedCollectionProviderClsid,
       &p::CreateGroupHostedCollectionProvider},
      {p::kTestEventProviderName, p::kTestEventProviderClsid, &p::CreateTestEventProvider},
      {p::kOperatingSystemProviderName, p::kOperatingSystemProviderClsid,
       &p::CreateOperatingSystemProvider},
      {p::kInteropProviderName, p::kInteropProviderClsid, &p::CreateInteropProvider},
  };
  return kProviders;
}

}  // namespace zx::cimom
