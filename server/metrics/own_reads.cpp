#include "server/metrics/own_reads.h"

#include "compat/com/hresult.h"

namespace zx::metrics {

OwnReads::OwnReads()
    : context_(std::make_shared<const platform::CallContext>(platform::CallContext{
          platform::ProcessUser(), true, platform::ImpersonationLevel::kImpersonate})) {}

cimom::AccessCheck OwnReads::Wrap(cimom::AccessCheck inner) const {
  return [own = context_, inner = std::move(inner)](std::wstring_view name_space,
                                                    cimom::AccessKind kind,
                                                    const platform::CallContext& context) {
    if (&context == own.get()) {
      return kind == cimom::AccessKind::kRead ? WBEM_S_NO_ERROR : WBEM_E_ACCESS_DENIED;
    }
    return inner ? inner(name_space, kind, context) : WBEM_E_ACCESS_DENIED;
  };
}

}  // namespace zx::metrics
