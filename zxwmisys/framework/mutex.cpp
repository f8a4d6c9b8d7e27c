#include "zxwmisys/framework/mutex.h"

#include "compat/win32/errors.h"
#include "compat/win32/handles.h"
#include "compat/win32/sync.h"

namespace zx::framework {

CMutex::CMutex() : trace_(L"Mutex::") {}

CMutex::CMutex(LPCWSTR name) : trace_(L"Mutex::") { SetName(name); }

CMutex::~CMutex() {
  HANDLE handle = handle_.exchange(nullptr);
  if (handle != nullptr && CloseHandle(handle) == FALSE) Fail();
}

void CMutex::SetName(LPCWSTR name) {
  if (name == nullptr) {
    name_.clear();
  } else {
    name_ = kMutexNamePrefix;
    name_ += name;
  }
}

void CMutex::Fail() {
  trace_.Write(CTraceLog::kError, 1, kMutexFailureFormat, static_cast<int>(GetLastError()));
}

void CMutex::Lock() {
  HANDLE handle = handle_.load(std::memory_order_acquire);
  if (handle == nullptr) {
    // Without this lock two threads taking a fresh unnamed mutex at once
    // would each create one of their own and exclude nobody.
    std::lock_guard guard(create_);
    handle = handle_.load(std::memory_order_acquire);
    if (handle == nullptr) {
      handle = CreateMutexW(nullptr, FALSE, name_.empty() ? nullptr : name_.c_str());
      if (handle == nullptr) {
        Fail();
        return;
      }
      handle_.store(handle, std::memory_order_release);
    }
  }
  if (WaitForSingleObject(handle, INFINITE) != WAIT_OBJECT_0) Fail();
}

void CMutex::Unlock() {
  HANDLE handle = handle_.load(std::memory_order_acquire);
  if (handle != nullptr && ReleaseMutex(handle) == FALSE) Fail();
}

}  // namespace zx::framework
