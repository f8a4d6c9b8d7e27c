/*
 * Keeps the module's lock count in an atomic and creates the interface table on first request,
 * under a mutex so that concurrent first calls do not each create one.
 */
#include "compat/com/module.h"

#include "compat/com/activation.h"

namespace zx::com {

Module::~Module() = default;

// fetch_add returns the old value, hence the + 1.
LONG Module::Lock() noexcept { return lock_count_.fetch_add(1, std::memory_order_acq_rel) + 1; }

LONG Module::Unlock() noexcept { return lock_count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

LONG Module::GetLockCount() const noexcept { return lock_count_.load(std::memory_order_acquire); }

HRESULT Module::GetGITPtr(IGlobalInterfaceTable** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  std::lock_guard lock(git_mutex_);
  if (!git_) {
    const HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr,
                                        CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&git_));
    // The failure is not remembered, so a later call tries again while git_ is empty.
    if (FAILED(hr)) return hr;
  }
  return git_.CopyTo(out);
}

}  // namespace zx::com
