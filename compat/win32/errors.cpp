#include "compat/win32/errors.h"

namespace {
// One slot per thread, in the shared library only, so that the module and
// the host programs see the same value for the same thread.
thread_local DWORD g_last_error = ERROR_SUCCESS;
}  // namespace

void SetLastError(DWORD error) { g_last_error = error; }

DWORD GetLastError() { return g_last_error; }
