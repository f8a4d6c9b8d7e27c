// Small objects for the tests: they count their destructions, so a test can
// tell a leak (never destroyed) from a double release (destroyed twice, or
// a use after free the sanitizer reports).
#pragma once

#include "compat/com/object_root.h"

struct ITestValue : IUnknown {
  static constexpr IID kIid = zx::com::MakeGuid("{1D7E5C40-8A2B-4E61-B3F9-0C4D6E8A2B10}");
  using InterfaceBase = IUnknown;
  virtual LONG STDMETHODCALLTYPE Value() = 0;
};

struct ITestDoubled : ITestValue {
  static constexpr IID kIid = zx::com::MakeGuid("{1D7E5C40-8A2B-4E61-B3F9-0C4D6E8A2B11}");
  using InterfaceBase = ITestValue;
  virtual LONG STDMETHODCALLTYPE Doubled() = 0;
};

struct ITestName : IUnknown {
  static constexpr IID kIid = zx::com::MakeGuid("{1D7E5C40-8A2B-4E61-B3F9-0C4D6E8A2B12}");
  using InterfaceBase = IUnknown;
  virtual const wchar_t* STDMETHODCALLTYPE Name() = 0;
};

// Implemented by nobody.
struct ITestMissing : IUnknown {
  static constexpr IID kIid = zx::com::MakeGuid("{1D7E5C40-8A2B-4E61-B3F9-0C4D6E8A2B13}");
  using InterfaceBase = IUnknown;
};

class Tracked final : public zx::com::ObjectRoot<ITestDoubled, ITestName> {
 public:
  explicit Tracked(int* destroyed, LONG value = 7) : destroyed_(destroyed), value_(value) {}
  ~Tracked() override { ++*destroyed_; }

  LONG STDMETHODCALLTYPE Value() override { return value_; }
  LONG STDMETHODCALLTYPE Doubled() override { return 2 * value_; }
  const wchar_t* STDMETHODCALLTYPE Name() override { return L"tracked"; }

  ULONG Refs() const { return RefCountForTesting(); }

 private:
  int* destroyed_;
  LONG value_;
};
