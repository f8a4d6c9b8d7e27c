// The gate of operations that change the machine: they run as the WMI
// client that asked for them, and only when the client lets the provider
// act on its behalf.
#pragma once

#include "compat/com/hresult.h"
#include "compat/com/types.h"

namespace zx::framework {

// How far the client lets itself be impersonated: 1 anonymous,
// 2 identification, 3 impersonation, 4 delegation. Briefly impersonates the
// client to read its token and reverts before returning. *level is 1 when
// the level cannot be determined; the result is then the failure of
// CoImpersonateClient (RPC_E_NO_CONTEXT outside a call), the token calls'
// system error as an HRESULT, or 0x8007FFFF for a level outside the table.
HRESULT QueryClientImpersonationLevel(DWORD* level);

// Makes the calling thread impersonate the client when the client allows at
// least impersonation, and sets *impersonating to 1; the caller reverts with
// CoRevertToSelf when its work is done. WBEM_E_ACCESS_DENIED for anonymous
// and identify-level clients (the thread is left in its own context);
// otherwise the failure of the COM or token calls.
HRESULT ImpersonateClient(int* impersonating);

}  // namespace zx::framework
