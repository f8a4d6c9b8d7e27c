#include "zxwmisys/power/reference_pair.h"

#include <new>

#include "zxwmisys/framework/common_log.h"

namespace zx::power {

using zx::framework::kLogError;
using zx::framework::ModuleLog;

LONG CReferencePairList::Refresh(IWbemContext* /*context*/) {
  return generation_.Rebuild(
      [this] {
        item_ = build_();
        return true;
      },
      [this]() noexcept { item_ = {}; });
}

CReferencePairProv::CReferencePairProv(const zx::provider::ProviderTraits& traits)
    : CListProvider(traits), list_([this] { return BuildReferences(); }) {}

HRESULT CReferencePairProv::Enumerate(IWbemContext* context, IWbemObjectSink* sink) {
  ClearCache();
  SetLastSeenGeneration(list_.Refresh(context));
  const HRESULT result = LastSeenGeneration() == 0 ? WBEM_E_FAILED : RebuildCache();
  if (SUCCEEDED(result)) return DeliverCache(sink);
  ModuleLog().Write(kLogError, Label(L"CreateInstanceEnumAsync").c_str(),
                    zx::provider::kLogCannotReturnInstances);
  SetLastSeenGeneration(0);
  return result;
}

}  // namespace zx::power
