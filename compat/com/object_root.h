// The multithreaded object root: atomic reference counting, QueryInterface
// over the interfaces an object implements, and the module lock that keeps
// the object's library loaded while the object lives.
//
//   class CPathParser : public zx::com::ObjectRoot<IWbemPath> { ... };
//
// The object starts with reference count 0; whoever creates it takes the
// first reference (MakeObject and CreateObjectInstance do). The last Release
// deletes it. QueryInterface answers IUnknown (always through the first
// listed interface, so identity comparisons work), every listed interface and
// every interface each one derives from (through InterfaceBase).
#pragma once

#include <atomic>
#include <new>
#include <utility>

#include "compat/com/com_ptr.h"
#include "compat/com/module.h"
#include "compat/com/unknown.h"

namespace zx::com {

namespace detail {

template <class I>
constexpr bool InterfaceChainHas(REFIID riid) {
  if (IsEqualGUID(I::kIid, riid)) return true;
  if constexpr (requires { typename I::InterfaceBase; }) {
    return InterfaceChainHas<typename I::InterfaceBase>(riid);
  } else {
    return false;
  }
}

template <class First, class... Rest>
struct FirstOf {
  using Type = First;
};

}  // namespace detail

template <class... Interfaces>
class ObjectRoot : public Interfaces... {
  static_assert(sizeof...(Interfaces) > 0, "an object implements at least one interface");

 public:
  ObjectRoot(const ObjectRoot&) = delete;
  ObjectRoot& operator=(const ObjectRoot&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(riid, IID_IUnknown)) {
      using Primary = typename detail::FirstOf<Interfaces...>::Type;
      *object = static_cast<IUnknown*>(static_cast<Primary*>(this));
    } else {
      // The first interface whose chain holds riid answers.
      (void)((detail::InterfaceChainHas<Interfaces>(riid) &&
              (*object = static_cast<Interfaces*>(this), true)) ||
             ...);
    }
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  template <class Q>
  HRESULT QueryInterface(Q** object) {
    return QueryInterface(Q::kIid, reinterpret_cast<void**>(object));
  }

  ULONG STDMETHODCALLTYPE AddRef() override {
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG remaining = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining == 0) delete this;
    return remaining;
  }

  // Makes this object hold `module`'s lock until it is destroyed. Called at
  // most once, by the creator, before the object is shared; a second call is
  // ignored so the count cannot drift.
  void BindModule(Module* module) noexcept {
    if (module_ != nullptr || module == nullptr) return;
    module_ = module;
    module_->Lock();
  }

 protected:
  ObjectRoot() = default;
  explicit ObjectRoot(Module* module) noexcept { BindModule(module); }
  ~ObjectRoot() override {
    if (module_ != nullptr) module_->Unlock();
  }

  ULONG RefCountForTesting() const noexcept { return refs_.load(std::memory_order_relaxed); }

 private:
  std::atomic<ULONG> refs_{0};
  Module* module_ = nullptr;
};

// Builds a T (an ObjectRoot class) that holds `module`'s lock (none when
// null), and hands its `riid` interface to *object. Exceptions from the
// constructor become E_OUTOFMEMORY (allocation) or E_FAIL.
template <class T, class... Args>
HRESULT CreateObjectInstance(Module* module, REFIID riid, void** object, Args&&... args) noexcept {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  T* created = nullptr;
  try {
    created = new T(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
  created->BindModule(module);
  created->AddRef();
  const HRESULT hr = created->QueryInterface(riid, object);
  created->Release();  // deletes it when the interface was refused
  return hr;
}

// Builds a T holding no module lock and returns it with one reference; empty
// when construction failed.
template <class T, class... Args>
ComPtr<T> MakeObject(Args&&... args) noexcept {
  T* created = nullptr;
  try {
    created = new T(std::forward<Args>(args)...);
  } catch (...) {
    return {};
  }
  return ComPtr<T>(created);
}

}  // namespace zx::com
