// The interface and class served by the test in-process server, shared by
// the server library and the activation tests.
#pragma once

#include "compat/com/unknown.h"

struct ITestGreeter : IUnknown {
  static constexpr IID kIid = zx::com::MakeGuid("{5E1C0F2A-3B7D-4C19-9A60-2D8E4F7B1C03}");
  using InterfaceBase = IUnknown;

  // Writes the greeting into a new BSTR.
  virtual HRESULT STDMETHODCALLTYPE Greet(BSTR* text) = 0;
};

inline constexpr CLSID kClsidTestGreeter =
    zx::com::MakeGuid("{A3F1B2C4-6D5E-4F70-8192-A3B4C5D6E7F8}");
inline constexpr CLSID kClsidNotServed =
    zx::com::MakeGuid("{00112233-4455-6677-8899-AABBCCDDEEFF}");
inline constexpr wchar_t kTestGreeting[] = L"hello from the test server";
