// Namespace rights: the one check every request passes before the object
// manager routes it to the repository or a provider.
//
// Every operation falls into one kind: reading (GetObject, enumerations,
// queries, associators and references, class listings), writing
// (PutInstance, DeleteInstance) or executing (ExecMethod). The request path
// calls the check with the namespace's canonical name, that kind and the
// call context the request carries; a failure (WBEM_E_ACCESS_DENIED) ends
// the request before any provider runs.
#pragma once

#include <functional>
#include <string_view>

#include "compat/com/types.h"
#include "compat/win32/security.h"

namespace zx::cimom {

enum class AccessKind { kRead, kWrite, kExecute };

// "read", "write", "execute".
const wchar_t* AccessKindName(AccessKind kind);

// The host's policy: the rights file of the state root ("<root>/etc/rights",
// read again whenever it changes; its format and rules are in
// cimom/rights.h). Without a file, root and the members of the admin group
// hold every right and everyone else reads. WBEM_S_NO_ERROR or
// WBEM_E_ACCESS_DENIED.
HRESULT CheckNamespaceAccess(std::wstring_view name_space, AccessKind kind,
                             const platform::CallContext& context);

// The check an object manager calls; CheckNamespaceAccess unless the host
// installs another (Options::access_check).
using AccessCheck = std::function<HRESULT(std::wstring_view name_space, AccessKind kind,
                                          const platform::CallContext& context)>;

}  // namespace zx::cimom
