// Devices: "\\.\NAME" opened with CreateFileW reaches the backend registered
// for NAME (names ignore case), and DeviceIoControl hands it requests.
//
// Requests follow METHOD_BUFFERED: the backend sees a copy of the input and
// a zero-filled output buffer of exactly the caller's output size, and says
// how many bytes it produced. Those bytes, and never more than the output
// size, are copied back to the caller. A backend that claims more than the
// output buffer holds gets its first out_size bytes delivered and the call
// fails with ERROR_MORE_DATA (the platform's answer to an overflowing
// reply); a backend's error code is the call's error.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "compat/com/types.h"
#include "compat/win32/errors.h"
#include "compat/win32/files.h"
#include "compat/win32/handles.h"

inline constexpr DWORD METHOD_BUFFERED = 0;
inline constexpr DWORD METHOD_IN_DIRECT = 1;
inline constexpr DWORD METHOD_OUT_DIRECT = 2;
inline constexpr DWORD METHOD_NEITHER = 3;
inline constexpr DWORD FILE_ANY_ACCESS = 0;
inline constexpr DWORD FILE_READ_ACCESS = 1;
inline constexpr DWORD FILE_WRITE_ACCESS = 2;
inline constexpr DWORD FILE_DEVICE_UNKNOWN = 0x22;

// The control-code layout: device type, required access, function, method.
constexpr DWORD CTL_CODE(DWORD DeviceType, DWORD Function, DWORD Method, DWORD Access) {
  return (DeviceType << 16) | (Access << 14) | (Function << 2) | Method;
}

// Synchronous only: a non-null lpOverlapped fails with ERROR_NOT_SUPPORTED.
// lpBytesReturned is required. Handles that are not devices give
// ERROR_INVALID_FUNCTION; unknown handles ERROR_INVALID_HANDLE.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);

namespace zx::platform {

class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  // Answers one request: reads `in`, writes into `out` and sets `returned`
  // to the number of bytes produced. Returns ERROR_SUCCESS or the Win32
  // error of the request. Called from any thread; one backend object may
  // serve several handles at once if its factory shares it.
  virtual DWORD Control(DWORD code, std::span<const BYTE> in, std::span<BYTE> out,
                        DWORD& returned) = 0;
};

// Makes the backend for one CreateFileW of the device, given the access
// asked for; nullptr refuses the open (ERROR_FILE_NOT_FOUND, as for a
// device that is not there).
using DeviceFactory = std::function<std::shared_ptr<DeviceBackend>(DWORD desired_access)>;

// Registers (or, with an empty factory, removes) the backend of `name`, the
// part after "\\.\". Handles opened before stay with their backend.
void RegisterDeviceBackend(const std::wstring& name, DeviceFactory factory);

// Opens "\\.\name" (`name` without the prefix); CreateFileW calls it.
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when no backend serves the
// name.
HANDLE OpenDevice(std::wstring_view name, DWORD desired_access);

}  // namespace zx::platform
