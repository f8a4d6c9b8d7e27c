// The mutex that guards provider objects and data lists: an operating-system
// mutex, named (shared by every process, "Global\wmi_" + name) or unnamed
// (this process only), created on the first Lock and waited for without
// time limit. Failures go to the mutex trace log, prefixed "Mutex::"; the
// caller carries on as if the operation had succeeded.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "compat/com/types.h"
#include "zxwmisys/framework/trace_log.h"

namespace zx::framework {

inline constexpr wchar_t kMutexNamePrefix[] = L"Global\\wmi_";
// The one text of every failure, as the trace log has always carried it.
inline constexpr wchar_t kMutexFailureFormat[] = L"CreateSemaphore(Mutex) failed.  Last error:  %d";

class CMutex {
 public:
  // Unnamed.
  CMutex();
  // Named "Global\wmi_" + name.
  explicit CMutex(LPCWSTR name);
  virtual ~CMutex();
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  // Creates the mutex on first use (two threads locking first at once get
  // the same one), then waits for it. A mutex whose owner died is owned
  // after the wait as well.
  virtual void Lock();
  // Releases the mutex if it exists.
  virtual void Unlock();

  // Names the mutex "Global\wmi_" + name (null: unnamed); only before the
  // first Lock.
  void SetName(LPCWSTR name);
  const std::wstring& Name() const { return name_; }
  // The operating-system handle, null before the first Lock.
  HANDLE Handle() const { return handle_.load(std::memory_order_acquire); }

 private:
  void Fail();

  std::wstring name_;
  std::mutex create_;
  std::atomic<HANDLE> handle_{nullptr};
  CTraceLog trace_;
};

// Holds a CMutex for a scope.
class CMutexLock {
 public:
  explicit CMutexLock(CMutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~CMutexLock() { mutex_.Unlock(); }
  CMutexLock(const CMutexLock&) = delete;
  CMutexLock& operator=(const CMutexLock&) = delete;

 private:
  CMutex& mutex_;
};

}  // namespace zx::framework
