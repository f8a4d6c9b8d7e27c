// Class objects: the factory interface every creatable class exposes, and
// generic factories for classes of our own.
#pragma once

#include <functional>
#include <utility>

#include "compat/com/object_root.h"

struct IClassFactory : IUnknown {
  static constexpr IID kIid = zx::com::MakeGuid("{00000001-0000-0000-C000-000000000046}");
  using InterfaceBase = IUnknown;

  // Creates an object and hands out its `riid` interface. Aggregation is not
  // supported: a non-null outer object gives CLASS_E_NOAGGREGATION.
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  // TRUE raises the server's lock count, FALSE lowers it again.
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};

using LPCLASSFACTORY = IClassFactory*;
inline constexpr IID IID_IClassFactory = IClassFactory::kIid;

namespace zx::com {

// Common part: server locks go to the module the factory serves. The factory
// object itself holds no module lock: the module keeps its factories for its
// whole life, and a factory lock would keep the library loaded forever.
class ClassFactoryBase : public ObjectRoot<IClassFactory> {
 public:
  explicit ClassFactoryBase(Module* module) noexcept : served_module_(module) {}

  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (served_module_ == nullptr) return S_OK;
    if (lock != FALSE) {
      served_module_->Lock();
    } else {
      // An unbalanced unlock would let the library go while objects live.
      if (served_module_->GetLockCount() <= 0) return E_UNEXPECTED;
      served_module_->Unlock();
    }
    return S_OK;
  }

 protected:
  Module* served_module() const noexcept { return served_module_; }

 private:
  Module* served_module_;
};

// Factory for a default-constructible ObjectRoot class T; each object holds
// the module's lock while alive.
template <class T>
class ClassFactory : public ClassFactoryBase {
 public:
  explicit ClassFactory(Module* module = nullptr) noexcept : ClassFactoryBase(module) {}

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return CreateObjectInstance<T>(served_module(), riid, object);
  }
};

// Factory whose objects come from a function; for classes that need
// construction arguments or that hand out one shared object. The creator
// receives the module to bind (may be null) and must follow CreateInstance's
// contract for riid and *object.
class FunctionClassFactory : public ClassFactoryBase {
 public:
  using Creator = std::function<HRESULT(Module* module, REFIID riid, void** object)>;

  FunctionClassFactory(Module* module, Creator creator)
      : ClassFactoryBase(module), creator_(std::move(creator)) {}

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    if (!creator_) return E_UNEXPECTED;
    try {
      return creator_(served_module(), riid, object);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  Creator creator_;
};

}  // namespace zx::com
