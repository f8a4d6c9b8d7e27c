// Mutexes and semaphores, unnamed or named.
//
// Named objects are shared by every process on the same state root: each
// lives in a small file under <root>/run/locks/, mapped into every process
// that has it open, and the threads of one process share one mapping per
// name. "Global\" and "Local\" name the same objects as a plain name (the
// stand-in has a single session); after the prefix a name holds no "\"
// (ERROR_PATH_NOT_FOUND) and at most MAX_PATH characters in all
// (ERROR_FILENAME_EXCED_RANGE). Names compare with case, as on the
// platform. A name may hold any character: characters other than letters,
// digits, "_", "-" and "." are escaped in the file name, and a long name is
// shortened with a hash, so that no name reaches outside the lock folder.
//
// An object exists while some process has a handle to it: every process
// holding one keeps a shared lock on its file, and the first process to open
// a file that nobody holds starts the object afresh (initial owner and
// counts as given) and gets ERROR_SUCCESS; the others get
// ERROR_ALREADY_EXISTS. A process that dies releases its locks with it.
//
// A mutex is a robust, recursive, process-shared mutex: it is owned by a
// thread, its owner may take it again (each wait needs a ReleaseMutex), a
// thread that does not own it cannot release it (ERROR_NOT_OWNER), and when
// its owner thread or process dies the next waiter gets it with
// WAIT_ABANDONED. A semaphore is a counter in the shared file; waiters sleep
// on a futex on the counter, so a waiter that dies takes no wake-up with it.
// Time-outs are measured on the system's monotonic clock: these are real
// kernel waits, not sleeps of the replaceable clock.
//
// A security descriptor given at creation sets the lock file's permissions
// (see sddl.h for the mapping); an invalid one fails with
// ERROR_INVALID_SECURITY_DESCR.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "compat/com/types.h"
#include "compat/win32/errors.h"
#include "compat/win32/handles.h"
#include "compat/win32/sddl.h"

using LPLONG = LONG*;

inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x0001;
inline constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
inline constexpr DWORD SEMAPHORE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x0003;

// NULL on failure. Sets the last error to ERROR_ALREADY_EXISTS when a named
// object existed (bInitialOwner is then ignored), else to ERROR_SUCCESS. A
// name used by a semaphore fails with ERROR_INVALID_HANDLE.
HANDLE CreateMutexW(const SECURITY_ATTRIBUTES* lpMutexAttributes, BOOL bInitialOwner,
                    LPCWSTR lpName);
// Opens an existing named mutex; ERROR_FILE_NOT_FOUND when none exists.
HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL ReleaseMutex(HANDLE hMutex);

// lMaximumCount must be positive and lInitialCount within 0..maximum
// (ERROR_INVALID_PARAMETER); for an existing object both are ignored.
HANDLE CreateSemaphoreW(const SECURITY_ATTRIBUTES* lpSemaphoreAttributes, LONG lInitialCount,
                        LONG lMaximumCount, LPCWSTR lpName);
HANDLE OpenSemaphoreW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// Adds lReleaseCount (> 0) to the count; beyond the maximum fails with
// ERROR_TOO_MANY_POSTS and leaves the count alone.
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

namespace zx::platform {

// The lock file that carries the named object `name` under the current
// state root, or the Win32 error that makes the name unusable.
struct NamedObjectPath {
  std::filesystem::path path;
  DWORD error = ERROR_SUCCESS;
};
NamedObjectPath NamedObjectFile(std::wstring_view name);

}  // namespace zx::platform
