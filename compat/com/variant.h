// VARIANT: a self-describing value, the currency of property access.
//
// The type codes are the published ones. VT_DISPATCH values are held and
// released through punkVal: every dispatch interface derives from IUnknown,
// so the same pointer serves both.
#pragma once

#include <cstdint>
#include <string_view>

#include "compat/com/types.h"

struct IUnknown;
struct SAFEARRAY;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VECTOR = 0x1000,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_RESERVED = 0x8000,
  VT_TYPEMASK = 0x0FFF,
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    SAFEARRAY* parray;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    float* pfltVal;
    double* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    CHAR* pcVal;
    USHORT* puiVal;
    ULONG* pulVal;
    ULONGLONG* pullVal;
    INT* pintVal;
    UINT* puintVal;
    PVOID byref;
  };
};

using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;
using LPVARIANTARG = VARIANT*;

#define V_VT(X) ((X)->vt)
#define V_ISARRAY(X) (((X)->vt & VT_ARRAY) != 0)
#define V_ISBYREF(X) (((X)->vt & VT_BYREF) != 0)
#define V_BSTR(X) ((X)->bstrVal)
#define V_I4(X) ((X)->lVal)
#define V_UI1(X) ((X)->bVal)
#define V_BOOL(X) ((X)->boolVal)
#define V_UNKNOWN(X) ((X)->punkVal)
#define V_ARRAY(X) ((X)->parray)

// VariantChangeType flags.
inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
// Booleans become "True"/"False" instead of "-1"/"0".
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;

void VariantInit(VARIANTARG* value);
// Frees what the value owns (BSTR, interface, array) and leaves VT_EMPTY.
// A locked array gives DISP_E_ARRAYISLOCKED and the value stays as it was;
// an unknown type gives DISP_E_BADVARTYPE.
HRESULT VariantClear(VARIANTARG* value);
// Clears *dest, then makes it a deep copy of *src (new BSTR, AddRef'ed
// interface, copied array). By-reference values copy the reference.
HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src);
// Like VariantCopy, but a by-reference source is copied as the value it
// refers to.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src);
// Converts *src to type `vt` into *dest (dest may be src). Supported: the
// integer types, VT_R4, VT_R8, VT_BOOL and VT_BSTR among each other, VT_EMPTY
// to any of them, and VT_UNKNOWN/VT_DISPATCH between themselves. A value
// outside the target's range gives DISP_E_OVERFLOW; text that is not a number
// gives DISP_E_TYPEMISMATCH, as does VT_NULL to anything but VT_NULL. On
// failure *dest is left unchanged.
HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt);

namespace zx::com {

// Whether a value of type `vt` is held in the VARIANT itself and owns
// nothing (empty, NULL, numbers, booleans, error codes): its bits are a
// whole copy of it, and clearing it frees nothing.
bool HoldsItsValueInPlace(VARTYPE vt);

// A VARIANT that clears itself. It is a VARIANT, so &v passes where a
// VARIANT* is expected.
class Variant : public VARIANT {
 public:
  Variant() noexcept { VariantInit(this); }
  Variant(const VARIANT& other);
  Variant(const Variant& other) : Variant(static_cast<const VARIANT&>(other)) {}
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant() { Clear(); }

  explicit Variant(bool value) noexcept;
  explicit Variant(std::int8_t value) noexcept;
  explicit Variant(std::uint8_t value) noexcept;
  explicit Variant(std::int16_t value) noexcept;
  explicit Variant(std::uint16_t value) noexcept;
  explicit Variant(int value) noexcept;
  explicit Variant(unsigned value) noexcept;
  explicit Variant(long value) noexcept;
  explicit Variant(unsigned long value) noexcept;
  explicit Variant(long long value) noexcept;
  explicit Variant(unsigned long long value) noexcept;
  explicit Variant(float value) noexcept;
  explicit Variant(double value) noexcept;
  // VT_BSTR; VT_EMPTY when the copy cannot be allocated.
  explicit Variant(const wchar_t* text);
  explicit Variant(std::wstring_view text);
  // VT_UNKNOWN with a new reference; VT_EMPTY for null.
  explicit Variant(IUnknown* object) noexcept;

  static Variant Null() noexcept;
  // Takes ownership of `array`, whose element type gives vt.
  static Variant AdoptArray(SAFEARRAY* array) noexcept;

  // Releases what the value holds; a locked array is kept and the code
  // returned.
  HRESULT Clear() noexcept { return VariantClear(this); }
  // Converts in place.
  HRESULT ChangeType(VARTYPE type, USHORT flags = 0) noexcept {
    return VariantChangeType(this, this, flags, type);
  }
  // Moves the value into *out (which must not hold a value) and leaves this
  // empty.
  void Detach(VARIANT* out) noexcept;
  // Takes the value of *in, leaving *in VT_EMPTY.
  void Attach(VARIANT* in) noexcept;
  // Clears and returns this for an out-parameter.
  VARIANT* ReleaseAndGetAddressOf() noexcept {
    Clear();
    return this;
  }
};

}  // namespace zx::com
