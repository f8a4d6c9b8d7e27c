// The process-wide table of kernel-object handles: mutexes, semaphores,
// files, devices, and whatever else a facility registers. A handle is a
// small integer in pointer form; values are never reused within a process,
// so a handle used after CloseHandle fails cleanly instead of reaching
// another object. Registry keys (HKEY) have a table of their own, as on the
// platform.
#pragma once

#include <cstdint>
#include <memory>

#include "compat/com/types.h"
#include "compat/win32/errors.h"

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Rights every object type shares.
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr DWORD STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr DWORD STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr DWORD STANDARD_RIGHTS_EXECUTE = READ_CONTROL;
inline constexpr DWORD STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;

// The classic limit of a path or an object name, in characters.
inline constexpr DWORD MAX_PATH = 260;

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080;
inline constexpr DWORD WAIT_ABANDONED_0 = WAIT_ABANDONED;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Closes a handle of the table. FALSE with ERROR_INVALID_HANDLE for a value
// that is not (or no longer) in it. The object itself goes when its last
// handle is closed and no operation is still using it.
BOOL CloseHandle(HANDLE hObject);

// Waits for a waitable object (mutex, semaphore). Other objects, and unknown
// handles, give WAIT_FAILED with ERROR_INVALID_HANDLE.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

namespace zx::platform {

// What every entry of the handle table is.
class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // The wait of WaitForSingleObject; objects that cannot be waited for keep
  // this default.
  virtual DWORD Wait(DWORD milliseconds) {
    (void)milliseconds;
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
};

// Enters an object into the table and returns its new handle (never null,
// never INVALID_HANDLE_VALUE).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object behind a handle, or nullptr.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

// The object behind a handle when it is of type T, else nullptr.
template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// Number of open handles in the process (for leak checks in tests).
std::size_t OpenHandleCount();

}  // namespace zx::platform
