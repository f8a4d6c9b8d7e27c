#include "compat/win32/devices.h"

#include <map>
#include <mutex>
#include <vector>

#include "compat/win32/text.h"

namespace zx::platform {
namespace {

struct Backends {
  std::mutex mutex;
  std::map<std::wstring, DeviceFactory> factories;  // by upper-case name
};

Backends& TheBackends() {
  static Backends* backends = new Backends();
  return *backends;
}

class Device final : public KernelObject {
 public:
  explicit Device(std::shared_ptr<DeviceBackend> backend) : backend_(std::move(backend)) {}
  DeviceBackend& backend() const { return *backend_; }

 private:
  std::shared_ptr<DeviceBackend> backend_;
};

}  // namespace

void RegisterDeviceBackend(const std::wstring& name, DeviceFactory factory) {
  Backends& backends = TheBackends();
  const std::wstring key = zx::text::ToUpper(name);
  std::lock_guard lock(backends.mutex);
  if (factory) {
    backends.factories[key] = std::move(factory);
  } else {
    backends.factories.erase(key);
  }
}

HANDLE OpenDevice(std::wstring_view name, DWORD desired_access) {
  try {
    DeviceFactory factory;
    {
      Backends& backends = TheBackends();
      std::lock_guard lock(backends.mutex);
      const auto it = backends.factories.find(zx::text::ToUpper(name));
      if (it != backends.factories.end()) factory = it->second;
    }
    // The factory runs outside the lock: it may register other devices.
    std::shared_ptr<DeviceBackend> backend = factory ? factory(desired_access) : nullptr;
    if (!backend) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = InsertHandle(std::make_shared<Device>(std::move(backend)));
    SetLastError(ERROR_SUCCESS);
    return handle;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  } catch (...) {
    SetLastError(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
}

}  // namespace zx::platform

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
  auto fail = [](DWORD error) {
    SetLastError(error);
    return FALSE;
  };
  if (lpBytesReturned != nullptr) *lpBytesReturned = 0;
  const auto object = zx::platform::LookupHandle(hDevice);
  if (!object) return fail(ERROR_INVALID_HANDLE);
  const auto device = std::dynamic_pointer_cast<zx::platform::Device>(object);
  if (!device) return fail(ERROR_INVALID_FUNCTION);
  if (lpOverlapped != nullptr) return fail(ERROR_NOT_SUPPORTED);
  if (lpBytesReturned == nullptr || (lpInBuffer == nullptr && nInBufferSize > 0) ||
      (lpOutBuffer == nullptr && nOutBufferSize > 0)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  try {
    // The system buffers: the backend never touches the caller's memory.
    const auto* in = static_cast<const BYTE*>(lpInBuffer);
    const std::vector<BYTE> input(in, in + nInBufferSize);
    std::vector<BYTE> output(nOutBufferSize, 0);
    DWORD returned = 0;
    const DWORD status = device->backend().Control(dwIoControlCode, input, output, returned);
    const DWORD delivered = std::min(returned, nOutBufferSize);
    if (delivered > 0) std::copy_n(output.begin(), delivered, static_cast<BYTE*>(lpOutBuffer));
    *lpBytesReturned = delivered;
    if (status != ERROR_SUCCESS) return fail(status);
    if (returned > nOutBufferSize) return fail(ERROR_MORE_DATA);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    // A backend that throws fails the request, as a driver fault would.
    return fail(ERROR_GEN_FAILURE);
  }
}
