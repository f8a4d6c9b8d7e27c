// The base of an in-process server's module object: one per loaded library.
//
// Each shared library that serves classes owns exactly one Module (a static
// object of that library), so its lock count covers only its own objects and
// server locks; its DllCanUnloadNow answers from CanUnloadNow().
#pragma once

#include <atomic>
#include <mutex>

#include "compat/com/com_ptr.h"
#include "compat/com/global_interface_table.h"

namespace zx::com {

class Module {
 public:
  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  virtual ~Module();

  // Raise and lower the lock count; each returns the new count.
  virtual LONG Lock() noexcept;
  virtual LONG Unlock() noexcept;
  virtual LONG GetLockCount() const noexcept;

  // S_OK when nothing holds the module, S_FALSE otherwise.
  HRESULT CanUnloadNow() const noexcept { return GetLockCount() == 0 ? S_OK : S_FALSE; }

  // The process's global interface table, created on the first request
  // (CoCreateInstance of CLSID_StdGlobalInterfaceTable) and kept for the
  // module's life. *out receives a new reference.
  virtual HRESULT GetGITPtr(IGlobalInterfaceTable** out) noexcept;

 private:
  std::atomic<LONG> lock_count_{0};
  std::mutex git_mutex_;
  ComPtr<IGlobalInterfaceTable> git_;
};

}  // namespace zx::com
