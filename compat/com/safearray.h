// Safe arrays: typed arrays with bounds, as VARIANTs carry them.
//
// Only one-dimensional arrays are supported; SafeArrayCreate refuses other
// dimension counts. Elements of type VT_BSTR, VT_VARIANT, VT_UNKNOWN and
// VT_DISPATCH are owned by the array: put and get copy them (BSTRs and
// VARIANTs deeply, interfaces with AddRef) and destroy frees them.
#pragma once

#include <utility>

#include "compat/com/types.h"

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];
  // The element type; read it with SafeArrayGetVartype.
  VARTYPE vt;
};

using LPSAFEARRAY = SAFEARRAY*;

inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_UNKNOWN = 0x0200;
inline constexpr USHORT FADF_DISPATCH = 0x0400;
inline constexpr USHORT FADF_VARIANT = 0x0800;

// Creation returns NULL for an unsupported element type, a dimension count
// other than 1, a size that overflows, or lack of memory.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lower_bound, ULONG count);
// Fails with DISP_E_ARRAYISLOCKED while SafeArrayAccessData holds the array;
// NULL is accepted.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
// A deep copy in *out (NULL for a NULL array).
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** out);

// `value` points at the element: a BSTR for VT_BSTR arrays (the text, not its
// address), an IUnknown* for VT_UNKNOWN/VT_DISPATCH, a VARIANT* for
// VT_VARIANT, the element's bytes otherwise. Index outside the bounds:
// DISP_E_BADINDEX.
HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value);
// `value` receives a copy: a new BSTR, an AddRef'ed interface, a VARIANT
// (treated as uninitialised), or the element's bytes.
HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value);

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
UINT SafeArrayGetDim(SAFEARRAY* array);
UINT SafeArrayGetElemsize(SAFEARRAY* array);

// AccessData locks the array and gives the element storage; every call must
// be matched by UnaccessData. Lock/Unlock do the same without the pointer.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
HRESULT SafeArrayLock(SAFEARRAY* array);
HRESULT SafeArrayUnlock(SAFEARRAY* array);

namespace zx::com {

// Owns one SAFEARRAY and destroys it.
class SafeArray {
 public:
  SafeArray() noexcept = default;
  explicit SafeArray(SAFEARRAY* array) noexcept : array_(array) {}
  SafeArray(const SafeArray&) = delete;
  SafeArray& operator=(const SafeArray&) = delete;
  SafeArray(SafeArray&& other) noexcept : array_(std::exchange(other.array_, nullptr)) {}
  SafeArray& operator=(SafeArray&& other) noexcept {
    if (this != &other) {
      Reset();
      array_ = std::exchange(other.array_, nullptr);
    }
    return *this;
  }
  ~SafeArray() { Reset(); }

  SAFEARRAY* Get() const noexcept { return array_; }
  explicit operator bool() const noexcept { return array_ != nullptr; }
  [[nodiscard]] SAFEARRAY* Detach() noexcept { return std::exchange(array_, nullptr); }
  void Reset(SAFEARRAY* array = nullptr) noexcept {
    if (array_ != nullptr) SafeArrayDestroy(array_);
    array_ = array;
  }

 private:
  SAFEARRAY* array_ = nullptr;
};

}  // namespace zx::com
