#include "zxwmisys/framework/security.h"

#include "compat/win32/errors.h"
#include "compat/win32/handles.h"
#include "compat/win32/security.h"

namespace zx::framework {

namespace {

// A token level outside SECURITY_IMPERSONATION_LEVEL.
constexpr HRESULT kUnknownLevel = MakeHresult(0x8007FFFF);

// HRESULT_FROM_WIN32 of the last error, never a success code.
HRESULT LastErrorResult() {
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

}  // namespace

HRESULT QueryClientImpersonationLevel(DWORD* level) {
  if (level == nullptr) return WBEM_E_INVALID_PARAMETER;
  *level = 1;
  HRESULT hr = CoImpersonateClient();
  if (FAILED(hr)) return hr;

  HANDLE token = nullptr;
  DWORD token_level = 0;
  DWORD size = 0;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) == FALSE) {
    hr = LastErrorResult();
  } else {
    if (GetTokenInformation(token, TokenImpersonationLevel, &token_level, sizeof(token_level),
                            &size) == FALSE) {
      hr = LastErrorResult();
    }
    CloseHandle(token);
  }
  if (SUCCEEDED(hr)) {
    switch (token_level) {
      case SecurityAnonymous:
        *level = 1;
        break;
      case SecurityIdentification:
        *level = 2;
        break;
      case SecurityImpersonation:
        *level = 3;
        break;
      case SecurityDelegation:
        *level = 4;
        break;
      default:
        hr = kUnknownLevel;
        break;
    }
  }
  CoRevertToSelf();
  return hr;
}

HRESULT ImpersonateClient(int* impersonating) {
  if (impersonating == nullptr) return WBEM_E_INVALID_PARAMETER;
  DWORD level = 1;
  const HRESULT query = QueryClientImpersonationLevel(&level);
  if (FAILED(query)) return query;
  if (level <= 2) return WBEM_E_ACCESS_DENIED;
  const HRESULT hr = CoImpersonateClient();
  if (SUCCEEDED(hr)) *impersonating = 1;
  return hr;
}

}  // namespace zx::framework
