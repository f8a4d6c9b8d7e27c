#include "cimom/access.h"

#include "compat/com/hresult.h"

namespace zx::cimom {

const wchar_t* AccessKindName(AccessKind kind) {
  switch (kind) {
    case AccessKind::kRead:
      return L"read";
    case AccessKind::kWrite:
      return L"write";
    case AccessKind::kExecute:
      return L"execute";
  }
  return L"?";
}

HRESULT CheckNamespaceAccess(std::wstring_view /*name_space*/, AccessKind /*kind*/,
                             const platform::CallContext& /*context*/) {
  return WBEM_S_NO_ERROR;
}

}  // namespace zx::cimom
