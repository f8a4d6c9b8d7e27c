// Environment variables and the Windows folders.
//
// A variable is looked up, its name compared ignoring case as on the
// original platform, in this order:
//  1. values set in this process with SetEnvironmentVariableW (kept by this
//     layer, not written to the host's environment, so child processes do not
//     see them; setting a null value removes the variable, also hiding the
//     host's value and the defaults below);
//  2. the host's environment (UTF-8);
//  3. defaults for the variables every Windows system has: "ProgramFiles"
//     = "C:\Program Files", "windir" and "SystemRoot" = "C:\Windows".
// The values are platform paths: the file functions map them onto the state
// root (files.h: MapPath), so the defaults name folders inside the root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "compat/com/types.h"

// Copies the value with its NUL and returns its length. A buffer too small
// receives nothing and the size needed (with the NUL) is returned. A variable
// that is not set: 0 and ERROR_ENVVAR_NOT_FOUND.
DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);

// Sets (or, with a null value, removes) a variable for this process. A name
// that is empty or contains '=' fails with ERROR_INVALID_PARAMETER.
BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);

// Replaces each %NAME% whose variable is set by its value; a reference to a
// variable that is not set, "%%" and a lone '%' stay as they are (scanning
// goes on after the closing '%'). Returns the size of the result in
// characters including the NUL; when that exceeds nSize nothing is written.
// 0 on a null source (ERROR_INVALID_PARAMETER).
DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);

// The Windows folder: the variable "windir", else "SystemRoot", else
// "C:\Windows"; the system folder is its "System32". Returns the length
// without NUL, or, for a buffer too small, the size needed with the NUL.
UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);
UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);

namespace zx::platform {

// The value of a variable by the rules above, or nullopt when it is not set.
std::optional<std::wstring> EnvironmentVariable(std::wstring_view name);

// Expands %NAME% references as ExpandEnvironmentStringsW does.
std::wstring ExpandEnvironment(std::wstring_view text);

// The Windows folder as GetWindowsDirectoryW answers it.
std::wstring WindowsDirectory();

// Forgets every SetEnvironmentVariableW of this process, so that the host's
// environment and the defaults answer again (for tests and hosts that reuse
// a process).
void ClearEnvironmentOverrides();

}  // namespace zx::platform
