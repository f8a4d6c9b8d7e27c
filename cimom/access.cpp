#include "cimom/access.h"

#include "cimom/rights.h"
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

HRESULT CheckNamespaceAccess(std::wstring_view name_space, AccessKind kind,
                             const platform::CallContext& context) {
  unsigned needed = rights::kAll;
  switch (kind) {
    case AccessKind::kRead:
      needed = rights::kRead;
      break;
    case AccessKind::kWrite:
      needed = rights::kWrite;
      break;
    case AccessKind::kExecute:
      needed = rights::kExecute;
      break;
  }
  return rights::CheckAccess(rights::DefaultRightsFile(), name_space, needed, context);
}

}  // namespace zx::cimom
