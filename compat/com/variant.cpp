#include "compat/com/variant.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <string>

#include "compat/com/bstr.h"
#include "compat/com/hresult.h"
#include "compat/com/safearray.h"
#include "compat/com/unknown.h"

namespace {

// The dispatch interface's published IID, needed only to tell whether an
// object offers it when converting to VT_DISPATCH.
constexpr IID kIidDispatch = zx::com::MakeGuid("{00020400-0000-0000-C000-000000000046}");

bool IsScalarType(VARTYPE base) {
  switch (base) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8:
    case VT_R4:
    case VT_R8:
    case VT_BOOL:
    case VT_ERROR:
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return true;
    default:
      return false;
  }
}

// Element types a safe array may carry here.
bool IsArrayElementType(VARTYPE base) {
  return base != VT_EMPTY && base != VT_NULL && (IsScalarType(base) || base == VT_VARIANT);
}

bool IsKnownType(VARTYPE vt) {
  if ((vt & (VT_VECTOR | VT_RESERVED)) != 0) return false;
  const auto base = static_cast<VARTYPE>(vt & VT_TYPEMASK);
  if ((vt & VT_ARRAY) != 0) return IsArrayElementType(base);
  if ((vt & VT_BYREF) != 0) return IsArrayElementType(base);
  return IsScalarType(base);
}

// Types whose value is held in the VARIANT itself and owns nothing: copying
// is a plain assignment and clearing needs no release.
constexpr std::uint32_t kInPlaceTypes =
    (1U << VT_EMPTY) | (1U << VT_NULL) | (1U << VT_I2) | (1U << VT_I4) | (1U << VT_R4) |
    (1U << VT_R8) | (1U << VT_ERROR) | (1U << VT_BOOL) | (1U << VT_I1) | (1U << VT_UI1) |
    (1U << VT_UI2) | (1U << VT_UI4) | (1U << VT_I8) | (1U << VT_UI8) | (1U << VT_INT) |
    (1U << VT_UINT);

BSTR CopyBstr(BSTR text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text), SysStringByteLen(text));
}

// Copies a value that is not by reference into *out (uninitialised).
HRESULT CopyValue(VARIANT* out, const VARIANT* src) {
  VariantInit(out);
  if (!IsKnownType(src->vt)) return DISP_E_BADVARTYPE;
  VARIANT result = *src;
  if ((src->vt & VT_BYREF) != 0) {
    // The reference itself is copied; the caller owns what it points at.
  } else if ((src->vt & VT_ARRAY) != 0) {
    if (const HRESULT hr = SafeArrayCopy(src->parray, &result.parray); FAILED(hr)) return hr;
  } else if (src->vt == VT_BSTR) {
    result.bstrVal = CopyBstr(src->bstrVal);
    if (src->bstrVal != nullptr && result.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else if (src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) {
    if (result.punkVal != nullptr) result.punkVal->AddRef();
  }
  *out = result;
  return S_OK;
}

// Reads what a by-reference value points at into *out (uninitialised) as a
// value of its own.
HRESULT Dereference(VARIANT* out, const VARIANT* src) {
  VariantInit(out);
  if (!IsKnownType(src->vt)) return DISP_E_BADVARTYPE;
  if (src->byref == nullptr) return E_INVALIDARG;
  const auto vt = static_cast<VARTYPE>(src->vt & ~VT_BYREF);
  VARIANT value;
  VariantInit(&value);
  value.vt = vt;
  if ((vt & VT_ARRAY) != 0) {
    value.parray = *src->pparray;
  } else {
    switch (vt) {
      case VT_VARIANT:
        // One level only: a reference to a reference is refused.
        if ((src->pvarVal->vt & VT_BYREF) != 0) return E_INVALIDARG;
        return CopyValue(out, src->pvarVal);
      case VT_BSTR:
        value.bstrVal = *src->pbstrVal;
        break;
      case VT_UNKNOWN:
      case VT_DISPATCH:
        value.punkVal = *src->ppunkVal;
        break;
      case VT_I1:
      case VT_UI1:
        std::memcpy(&value.bVal, src->byref, 1);
        break;
      case VT_I2:
      case VT_UI2:
      case VT_BOOL:
        std::memcpy(&value.iVal, src->byref, 2);
        break;
      case VT_I4:
      case VT_UI4:
      case VT_INT:
      case VT_UINT:
      case VT_R4:
      case VT_ERROR:
        std::memcpy(&value.lVal, src->byref, 4);
        break;
      default:  // VT_I8, VT_UI8, VT_R8
        std::memcpy(&value.llVal, src->byref, 8);
        break;
    }
  }
  return CopyValue(out, &value);
}

// ---- conversion ----------------------------------------------------------

// A numeric value on its way between types.
struct Number {
  enum Kind { kSigned, kUnsigned, kReal } kind = kSigned;
  std::int64_t s = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool from_bool = false;
  bool single_precision = false;  // came from VT_R4; formats with 7 digits
};

bool IsBlank(wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }

bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Decimal text: blanks around, an optional sign, digits with an optional
// fraction and exponent. Integers are read exactly so that every 64-bit value
// survives the trip through text.
HRESULT ParseNumber(std::wstring_view text, Number* out) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() > 400) return DISP_E_TYPEMISMATCH;

  std::string narrow;
  narrow.reserve(text.size());
  for (wchar_t c : text) {
    if (c > 0x7F) return DISP_E_TYPEMISMATCH;
    narrow.push_back(static_cast<char>(c));
  }
  std::size_t pos = 0;
  const bool negative = narrow[pos] == '-';
  if (narrow[pos] == '-' || narrow[pos] == '+') ++pos;
  const std::size_t digits_start = pos;
  while (pos < narrow.size() && narrow[pos] >= '0' && narrow[pos] <= '9') ++pos;
  std::size_t mantissa_digits = pos - digits_start;
  const bool integer_form = pos == narrow.size();
  if (!integer_form) {
    if (narrow[pos] == '.') {
      ++pos;
      const std::size_t fraction_start = pos;
      while (pos < narrow.size() && narrow[pos] >= '0' && narrow[pos] <= '9') ++pos;
      mantissa_digits += pos - fraction_start;
    }
    if (mantissa_digits == 0) return DISP_E_TYPEMISMATCH;
    if (pos < narrow.size() && (narrow[pos] == 'e' || narrow[pos] == 'E')) {
      ++pos;
      if (pos < narrow.size() && (narrow[pos] == '+' || narrow[pos] == '-')) ++pos;
      const std::size_t exponent_start = pos;
      while (pos < narrow.size() && narrow[pos] >= '0' && narrow[pos] <= '9') ++pos;
      if (pos == exponent_start) return DISP_E_TYPEMISMATCH;
    }
    if (pos != narrow.size()) return DISP_E_TYPEMISMATCH;
  }
  if (mantissa_digits == 0) return DISP_E_TYPEMISMATCH;

  if (integer_form) {
    std::uint64_t magnitude = 0;
    const char* first = narrow.data() + digits_start;
    const char* last = narrow.data() + narrow.size();
    const auto [end, error] = std::from_chars(first, last, magnitude);
    if (error == std::errc() && end == last) {
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (!negative) {
        out->kind = Number::kUnsigned;
        out->u = magnitude;
        return S_OK;
      }
      if (magnitude <= kMinMagnitude) {
        out->kind = Number::kSigned;
        out->s = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
        return S_OK;
      }
    }
    // Too large for 64 bits: read it as a real so the range check reports
    // the overflow.
  }
  const char* first = narrow.data() + (narrow[0] == '+' ? 1 : 0);
  double value = 0;
  const auto [end, error] = std::from_chars(first, narrow.data() + narrow.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Too small is zero; too large is an overflow whatever the target.
    const auto exponent = narrow.find_first_of("eE");
    const bool tiny = exponent != std::string::npos && exponent + 1 < narrow.size() &&
                      narrow[exponent + 1] == '-';
    if (!tiny) return DISP_E_OVERFLOW;
    value = 0.0;
  } else if (error != std::errc() || end != narrow.data() + narrow.size()) {
    return DISP_E_TYPEMISMATCH;
  }
  out->kind = Number::kReal;
  out->d = value;
  return S_OK;
}

// The numeric reading of a scalar value, or why it has none.
HRESULT ToNumber(const VARIANT& v, Number* out) {
  switch (v.vt) {
    case VT_EMPTY:
      out->kind = Number::kSigned;
      out->s = 0;
      return S_OK;
    case VT_BOOL:
      out->kind = Number::kSigned;
      out->s = v.boolVal != VARIANT_FALSE ? -1 : 0;
      out->from_bool = true;
      return S_OK;
    case VT_I1:
      out->s = v.cVal;
      return S_OK;
    case VT_I2:
      out->s = v.iVal;
      return S_OK;
    case VT_I4:
      out->s = v.lVal;
      return S_OK;
    case VT_INT:
      out->s = v.intVal;
      return S_OK;
    case VT_I8:
      out->s = v.llVal;
      return S_OK;
    case VT_UI1:
      out->kind = Number::kUnsigned;
      out->u = v.bVal;
      return S_OK;
    case VT_UI2:
      out->kind = Number::kUnsigned;
      out->u = v.uiVal;
      return S_OK;
    case VT_UI4:
      out->kind = Number::kUnsigned;
      out->u = v.ulVal;
      return S_OK;
    case VT_UINT:
      out->kind = Number::kUnsigned;
      out->u = v.uintVal;
      return S_OK;
    case VT_UI8:
      out->kind = Number::kUnsigned;
      out->u = v.ullVal;
      return S_OK;
    case VT_R4:
      out->kind = Number::kReal;
      out->d = v.fltVal;
      out->single_precision = true;
      return S_OK;
    case VT_R8:
      out->kind = Number::kReal;
      out->d = v.dblVal;
      return S_OK;
    case VT_BSTR: {
      const std::wstring_view text(v.bstrVal == nullptr ? L"" : v.bstrVal, SysStringLen(v.bstrVal));
      std::wstring_view trimmed = text;
      while (!trimmed.empty() && IsBlank(trimmed.front())) trimmed.remove_prefix(1);
      while (!trimmed.empty() && IsBlank(trimmed.back())) trimmed.remove_suffix(1);
      if (EqualsIgnoreCase(trimmed, L"true") || EqualsIgnoreCase(trimmed, L"false")) {
        out->kind = Number::kSigned;
        out->s = EqualsIgnoreCase(trimmed, L"true") ? -1 : 0;
        out->from_bool = true;
        return S_OK;
      }
      return ParseNumber(text, out);
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// Rounds half to even, the rule for real-to-integer conversion.
double RoundHalfEven(double value) {
  const double floor = std::floor(value);
  const double fraction = value - floor;
  if (fraction > 0.5) return floor + 1;
  if (fraction < 0.5) return floor;
  return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

// Brings the number into [min, max] as a signed or unsigned 64-bit integer.
// Booleans going to an unsigned type keep their bit pattern: true becomes
// the type's largest value, as VARIANT_TRUE (all bits set) reads unsigned.
template <class T>
HRESULT ToInteger(const Number& n, T* out) {
  using Limits = std::numeric_limits<T>;
  if (n.from_bool) {
    if constexpr (Limits::is_signed) {
      *out = static_cast<T>(n.s);
    } else {
      *out = n.s != 0 ? Limits::max() : T{0};
    }
    return S_OK;
  }
  switch (n.kind) {
    case Number::kSigned:
      if constexpr (Limits::is_signed) {
        if (n.s < static_cast<std::int64_t>(Limits::min()) ||
            n.s > static_cast<std::int64_t>(Limits::max())) {
          return DISP_E_OVERFLOW;
        }
      } else {
        if (n.s < 0 || static_cast<std::uint64_t>(n.s) > Limits::max()) return DISP_E_OVERFLOW;
      }
      *out = static_cast<T>(n.s);
      return S_OK;
    case Number::kUnsigned:
      if (n.u > static_cast<std::uint64_t>(Limits::max())) return DISP_E_OVERFLOW;
      *out = static_cast<T>(n.u);
      return S_OK;
    case Number::kReal: {
      if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
      const double rounded = RoundHalfEven(n.d);
      // Bounds as exact doubles: min is a power of two (or 0) and max + 1 is
      // one, so `rounded < max + 1` is exact even for 64-bit types.
      const double lower = static_cast<double>(Limits::min());
      const double upper_exclusive = std::ldexp(1.0, Limits::digits);
      if (rounded < lower || rounded >= upper_exclusive) return DISP_E_OVERFLOW;
      *out = static_cast<T>(rounded);
      return S_OK;
    }
  }
  return E_UNEXPECTED;
}

double ToDouble(const Number& n) {
  switch (n.kind) {
    case Number::kSigned:
      return static_cast<double>(n.s);
    case Number::kUnsigned:
      return static_cast<double>(n.u);
    case Number::kReal:
      return n.d;
  }
  return 0;
}

HRESULT FormatNumber(const VARIANT& source, const Number& n, USHORT flags, BSTR* out) {
  wchar_t buffer[64];
  if (source.vt == VT_EMPTY) {
    buffer[0] = L'\0';
  } else if (n.from_bool) {
    const bool value = n.s != 0;
    if ((flags & VARIANT_ALPHABOOL) != 0) {
      std::wcscpy(buffer, value ? L"True" : L"False");
    } else {
      std::wcscpy(buffer, value ? L"-1" : L"0");
    }
  } else if (n.kind == Number::kSigned) {
    std::swprintf(buffer, 64, L"%lld", static_cast<long long>(n.s));
  } else if (n.kind == Number::kUnsigned) {
    std::swprintf(buffer, 64, L"%llu", static_cast<unsigned long long>(n.u));
  } else {
    // 7 significant digits for single precision, 15 for double: what each
    // type holds reliably.
    std::swprintf(buffer, 64, n.single_precision ? L"%.7G" : L"%.15G", n.d);
  }
  *out = SysAllocString(buffer);
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Converts a by-value scalar into a new value of type `vt` in *out
// (uninitialised).
HRESULT ConvertScalar(const VARIANT& source, USHORT flags, VARTYPE vt, VARIANT* out) {
  VariantInit(out);
  if (vt == VT_EMPTY) return S_OK;
  if (source.vt == VT_NULL || vt == VT_NULL) return DISP_E_TYPEMISMATCH;

  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    if (source.vt != VT_UNKNOWN && source.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    IUnknown* object = nullptr;
    if (source.punkVal != nullptr) {
      const HRESULT hr = source.punkVal->QueryInterface(
          vt == VT_DISPATCH ? kIidDispatch : IID_IUnknown, reinterpret_cast<void**>(&object));
      if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    }
    out->vt = vt;
    out->punkVal = object;
    return S_OK;
  }

  Number n;
  if (const HRESULT hr = ToNumber(source, &n); FAILED(hr)) return hr;

  HRESULT hr = S_OK;
  switch (vt) {
    case VT_I1:
      hr = ToInteger(n, &out->cVal);
      break;
    case VT_UI1:
      hr = ToInteger(n, &out->bVal);
      break;
    case VT_I2:
      hr = ToInteger(n, &out->iVal);
      break;
    case VT_UI2:
      hr = ToInteger(n, &out->uiVal);
      break;
    case VT_I4:
      hr = ToInteger(n, &out->lVal);
      break;
    case VT_UI4:
      hr = ToInteger(n, &out->ulVal);
      break;
    case VT_INT:
      hr = ToInteger(n, &out->intVal);
      break;
    case VT_UINT:
      hr = ToInteger(n, &out->uintVal);
      break;
    case VT_I8:
      hr = ToInteger(n, &out->llVal);
      break;
    case VT_UI8:
      hr = ToInteger(n, &out->ullVal);
      break;
    case VT_R4: {
      const double value = ToDouble(n);
      if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
        hr = DISP_E_OVERFLOW;
      } else {
        out->fltVal = static_cast<float>(value);
      }
      break;
    }
    case VT_R8:
      out->dblVal = ToDouble(n);
      break;
    case VT_BOOL: {
      // Any non-zero value is true; NaN compares unequal to 0 and is true too.
      const bool truth = n.kind == Number::kSigned     ? n.s != 0
                         : n.kind == Number::kUnsigned ? n.u != 0
                                                       : n.d != 0;
      out->boolVal = truth ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    }
    case VT_BSTR:
      hr = FormatNumber(source, n, flags, &out->bstrVal);
      break;
    default:
      return IsKnownType(vt) ? DISP_E_TYPEMISMATCH : DISP_E_BADVARTYPE;
  }
  if (FAILED(hr)) {
    VariantInit(out);
    return hr;
  }
  out->vt = vt;
  return S_OK;
}

}  // namespace

void VariantInit(VARIANTARG* value) {
  if (value == nullptr) return;
  value->vt = VT_EMPTY;
  value->wReserved1 = 0;
  value->wReserved2 = 0;
  value->wReserved3 = 0;
  value->llVal = 0;
}

HRESULT VariantClear(VARIANTARG* value) {
  if (value == nullptr) return E_INVALIDARG;
  if (zx::com::HoldsItsValueInPlace(value->vt)) {
    VariantInit(value);
    return S_OK;
  }
  if (!IsKnownType(value->vt)) return DISP_E_BADVARTYPE;
  // Detach first: a Release may run code that looks at this VARIANT again.
  const VARIANT old = *value;
  if ((old.vt & VT_BYREF) == 0) {
    if ((old.vt & VT_ARRAY) != 0) {
      if (const HRESULT hr = SafeArrayDestroy(old.parray); FAILED(hr)) return hr;
    } else if (old.vt == VT_BSTR) {
      SysFreeString(old.bstrVal);
    } else if (old.vt == VT_UNKNOWN || old.vt == VT_DISPATCH) {
      VariantInit(value);
      if (old.punkVal != nullptr) old.punkVal->Release();
      return S_OK;
    }
  }
  VariantInit(value);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if (dest == src) return S_OK;
  if (zx::com::HoldsItsValueInPlace(src->vt) && zx::com::HoldsItsValueInPlace(dest->vt)) {
    *dest = *src;
    return S_OK;
  }
  VARIANT copy;
  if (const HRESULT hr = CopyValue(&copy, src); FAILED(hr)) return hr;
  if (const HRESULT hr = VariantClear(dest); FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if ((src->vt & VT_BYREF) == 0) return VariantCopy(dest, src);
  VARIANT copy;
  if (const HRESULT hr = Dereference(&copy, src); FAILED(hr)) return hr;
  if (const HRESULT hr = VariantClear(dest); FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if (!IsKnownType(vt) && vt != VT_EMPTY) return DISP_E_BADVARTYPE;
  // Work on a by-value copy of the source, so that dest may be src and a
  // failure leaves both untouched.
  VARIANT source;
  VariantInit(&source);
  if (const HRESULT hr = VariantCopyInd(&source, src); FAILED(hr)) return hr;
  VARIANT result;
  HRESULT hr = S_OK;
  if (source.vt == vt) {
    result = source;
    VariantInit(&source);
  } else if ((vt & (VT_ARRAY | VT_BYREF)) != 0 || (source.vt & VT_ARRAY) != 0) {
    hr = DISP_E_TYPEMISMATCH;
  } else {
    hr = ConvertScalar(source, flags, vt, &result);
  }
  VariantClear(&source);
  if (FAILED(hr)) return hr;
  if (const HRESULT clear = VariantClear(dest); FAILED(clear)) {
    VariantClear(&result);
    return clear;
  }
  *dest = result;
  return S_OK;
}

namespace zx::com {

bool HoldsItsValueInPlace(VARTYPE vt) { return vt < 32 && (kInPlaceTypes >> vt & 1U) != 0; }

Variant::Variant(const VARIANT& other) {
  VariantInit(this);
  // A failed copy (bad type, no memory) leaves this empty.
  VariantCopy(this, &other);
}

Variant::Variant(Variant&& other) noexcept {
  VariantInit(this);
  Attach(&other);
}

Variant& Variant::operator=(const Variant& other) {
  VariantCopy(this, &other);
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    Clear();
    Attach(&other);
  }
  return *this;
}

Variant::Variant(bool value) noexcept {
  VariantInit(this);
  vt = VT_BOOL;
  boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

// Member names a field of the VARIANT, so it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ZX_VARIANT_CTOR(Type, Vt, Member) \
  Variant::Variant(Type value) noexcept { \
    VariantInit(this);                    \
    vt = Vt;                              \
    Member = value;                       \
  }
// NOLINTEND(bugprone-macro-parentheses)
ZX_VARIANT_CTOR(std::int8_t, VT_I1, cVal)
ZX_VARIANT_CTOR(std::uint8_t, VT_UI1, bVal)
ZX_VARIANT_CTOR(std::int16_t, VT_I2, iVal)
ZX_VARIANT_CTOR(std::uint16_t, VT_UI2, uiVal)
ZX_VARIANT_CTOR(int, VT_I4, lVal)
ZX_VARIANT_CTOR(unsigned, VT_UI4, ulVal)
ZX_VARIANT_CTOR(long, VT_I8, llVal)
ZX_VARIANT_CTOR(unsigned long, VT_UI8, ullVal)
ZX_VARIANT_CTOR(long long, VT_I8, llVal)
ZX_VARIANT_CTOR(unsigned long long, VT_UI8, ullVal)
ZX_VARIANT_CTOR(float, VT_R4, fltVal)
ZX_VARIANT_CTOR(double, VT_R8, dblVal)
#undef ZX_VARIANT_CTOR

Variant::Variant(const wchar_t* text) {
  VariantInit(this);
  if (text == nullptr) return;
  bstrVal = SysAllocString(text);
  if (bstrVal != nullptr) vt = VT_BSTR;
}

Variant::Variant(std::wstring_view text) {
  VariantInit(this);
  if (text.size() > std::numeric_limits<UINT>::max()) return;
  bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (bstrVal != nullptr) vt = VT_BSTR;
}

Variant::Variant(IUnknown* object) noexcept {
  VariantInit(this);
  if (object == nullptr) return;
  object->AddRef();
  vt = VT_UNKNOWN;
  punkVal = object;
}

Variant Variant::Null() noexcept {
  Variant result;
  result.vt = VT_NULL;
  return result;
}

Variant Variant::AdoptArray(SAFEARRAY* array) noexcept {
  Variant result;
  VARTYPE element = VT_EMPTY;
  if (array == nullptr || FAILED(SafeArrayGetVartype(array, &element))) return result;
  result.vt = static_cast<VARTYPE>(VT_ARRAY | element);
  result.parray = array;
  return result;
}

void Variant::Detach(VARIANT* out) noexcept {
  if (out == nullptr) return;
  *out = *this;
  VariantInit(this);
}

void Variant::Attach(VARIANT* in) noexcept {
  if (in == nullptr || in == this) return;
  Clear();
  *static_cast<VARIANT*>(this) = *in;
  VariantInit(in);
}

}  // namespace zx::com
