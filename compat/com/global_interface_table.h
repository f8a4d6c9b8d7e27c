// The process-wide table that hands interface pointers between threads by
// cookie. Everything here runs in one process with free-threaded objects, so
// the table stores the pointer itself (with a reference) and answers
// GetInterfaceFromGlobal through QueryInterface on it.
#pragma once

#include "compat/com/unknown.h"

struct IGlobalInterfaceTable : IUnknown {
  static constexpr IID kIid = zx::com::MakeGuid("{00000146-0000-0000-C000-000000000046}");
  using InterfaceBase = IUnknown;

  // Keeps a reference to the object's `riid` interface; *cookie is never 0.
  virtual HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* object, REFIID riid,
                                                              DWORD* cookie) = 0;
  // Drops the reference; an unknown cookie gives E_INVALIDARG.
  virtual HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD cookie) = 0;
  // A new reference to the registered object's `riid` interface.
  virtual HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD cookie, REFIID riid,
                                                           void** object) = 0;
};

inline constexpr IID IID_IGlobalInterfaceTable = IGlobalInterfaceTable::kIid;
inline constexpr CLSID CLSID_StdGlobalInterfaceTable =
    zx::com::MakeGuid("{00000323-0000-0000-C000-000000000046}");
