// The root interface every object exposes: identity, interface discovery and
// reference counting.
//
// Every interface type names its own IID as `static constexpr IID kIid` and
// its parent interface as `using InterfaceBase = ...`, so that code can ask
// for an interface by type (IidOf<T>(), IID_PPV_ARGS) and the object root can
// answer QueryInterface for the whole inheritance chain.
#pragma once

#include <concepts>
#include <type_traits>

#include "compat/com/guid.h"
#include "compat/com/hresult.h"
#include "compat/com/types.h"

struct IUnknown {
  static constexpr IID kIid = zx::com::MakeGuid("{00000000-0000-0000-C000-000000000046}");

  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

  // Typed form: punk->QueryInterface(&services).
  template <class Q>
  HRESULT QueryInterface(Q** object) {
    return QueryInterface(Q::kIid, reinterpret_cast<void**>(object));
  }

 protected:
  // Objects go away through Release only; the destructor is virtual so that
  // an object root can delete the most derived object.
  virtual ~IUnknown() = default;
};

using LPUNKNOWN = IUnknown*;

inline constexpr IID IID_IUnknown = IUnknown::kIid;

namespace zx::com {

template <class T>
concept ComInterface = requires {
  { T::kIid } -> std::convertible_to<const IID&>;
};

template <ComInterface T>
constexpr const IID& IidOf() {
  return T::kIid;
}

template <ComInterface T>
void** PpvArgs(T** pointer) {
  return reinterpret_cast<void**>(pointer);
}

}  // namespace zx::com

// IID_PPV_ARGS(&ptr) expands to the IID of ptr's interface type and ptr's
// address as void**, for QueryInterface, CreateInstance and CoCreateInstance.
#define IID_PPV_ARGS(pp)                                                                    \
  ::zx::com::IidOf<                                                                         \
      std::remove_cv_t<std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>>>(), \
      ::zx::com::PpvArgs(pp)
