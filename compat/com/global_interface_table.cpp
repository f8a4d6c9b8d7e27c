/*
 * Keeps one process-wide map from cookie numbers to interface pointers, each entry holding its own
 * reference until it is revoked. Registering stores a pointer under a fresh cookie; lookup copies
 * the pointer out and queries it for the wanted interface. One mutex guards both the map and the
 * cookie counter. Clients reach the table through a class factory that is registered during static
 * initialisation.
 */
#include "compat/com/global_interface_table.h"

#include <mutex>
#include <unordered_map>

#include "compat/com/activation.h"
#include "compat/com/class_factory.h"
#include "compat/com/object_root.h"

namespace {

class GlobalInterfaceTable final : public zx::com::ObjectRoot<IGlobalInterfaceTable> {
 public:
  HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* object, REFIID riid,
                                                      DWORD* cookie) override {
    if (cookie == nullptr) return E_INVALIDARG;
    *cookie = 0;
    if (object == nullptr) return E_INVALIDARG;
    try {
      zx::com::ComPtr<IUnknown> held;
      // Queried before locking, because this runs the object's own code and the mutex is not
      // recursive. The `riid` pointer fits an IUnknown slot since COM interfaces begin with
      // IUnknown's methods.
      if (const HRESULT hr = object->QueryInterface(riid, held.PutVoid()); FAILED(hr)) return hr;
      std::lock_guard lock(mutex_);
      // Cookies are never 0 and never reused while registered.
      do {
        // After 0xFFFFFFFF the counter wraps to 0, which the loop rejects, so the next candidate
        // is 1.
        ++next_cookie_;
      } while (next_cookie_ == 0 || entries_.contains(next_cookie_));
      entries_.emplace(next_cookie_, Entry{std::move(held), riid});
      *cookie = next_cookie_;
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD cookie) override {
    zx::com::ComPtr<IUnknown> released;  // released after the lock is dropped
    std::lock_guard lock(mutex_);
    auto it = entries_.find(cookie);
    if (it == entries_.end()) return E_INVALIDARG;
    released = std::move(it->second.object);
    entries_.erase(it);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD cookie, REFIID riid,
                                                   void** object) override {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    zx::com::ComPtr<IUnknown> held;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(cookie);
      if (it == entries_.end()) return E_INVALIDARG;
      // The copy adds a reference under the lock, so a concurrent revoke cannot destroy the object
      // before the query below, which runs unlocked.
      held = it->second.object;
    }
    return held->QueryInterface(riid, object);
  }

 private:
  struct Entry {
    zx::com::ComPtr<IUnknown> object;  // the registered interface pointer
    IID iid;
  };

  std::mutex mutex_;
  DWORD next_cookie_ = 0;
  std::unordered_map<DWORD, Entry> entries_;
};

// One table per process: every CreateInstance hands out the same object.
IGlobalInterfaceTable* ProcessTable() {
  static IGlobalInterfaceTable* table = [] {
    auto* created = new GlobalInterfaceTable;
    created->AddRef();  // the process's reference, never released
    return created;
  }();
  return table;
}

// Serves CLSID_StdGlobalInterfaceTable from the moment this library loads.
const bool kRegistered = [] {
  auto factory = zx::com::MakeObject<zx::com::FunctionClassFactory>(
      nullptr, [](zx::com::Module*, REFIID riid, void** object) {
        // The first call builds the table; QueryInterface gives the caller its own reference.
        return ProcessTable()->QueryInterface(riid, object);
      });
  return factory &&
         SUCCEEDED(zx::com::RegisterInprocClass(CLSID_StdGlobalInterfaceTable, factory.Get()));
}();

}  // namespace
