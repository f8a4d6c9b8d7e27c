#include "compat/wmi/cim_value.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <limits>
#include <optional>

#include "compat/com/bstr.h"
#include "compat/com/com_ptr.h"
#include "compat/com/safearray.h"
#include "compat/wmi/interfaces.h"

namespace zx::wmi {

namespace {

// An integer read from a VARIANT, with the width and signedness of its form.
struct IntegerValue {
  bool is_signed = false;
  int width = 0;
  long long s = 0;           // the value, when is_signed
  unsigned long long u = 0;  // the value when unsigned; the bits otherwise
};

std::optional<IntegerValue> ReadInteger(const VARIANT& v) {
  IntegerValue r;
  const auto set_signed = [&r](int width, long long value) {
    r.is_signed = true;
    r.width = width;
    r.s = value;
    r.u = static_cast<unsigned long long>(value);
  };
  const auto set_unsigned = [&r](int width, unsigned long long value) {
    r.is_signed = false;
    r.width = width;
    r.u = value;
  };
  switch (v.vt) {
    case VT_I1:
      set_signed(8, v.cVal);
      break;
    case VT_UI1:
      set_unsigned(8, v.bVal);
      break;
    case VT_I2:
      set_signed(16, v.iVal);
      break;
    case VT_UI2:
      set_unsigned(16, v.uiVal);
      break;
    case VT_I4:
      set_signed(32, v.lVal);
      break;
    case VT_INT:
      set_signed(32, v.intVal);
      break;
    case VT_UI4:
      set_unsigned(32, v.ulVal);
      break;
    case VT_UINT:
      set_unsigned(32, v.uintVal);
      break;
    case VT_I8:
      set_signed(64, v.llVal);
      break;
    case VT_UI8:
      set_unsigned(64, v.ullVal);
      break;
    default:
      return std::nullopt;
  }
  return r;
}

struct IntegerTarget {
  int width;
  bool is_signed;
};

// The target's value as signed (for signed targets) or unsigned bits.
struct IntegerResult {
  long long s = 0;
  unsigned long long u = 0;
};

std::optional<IntegerResult> FitInteger(const IntegerValue& source, IntegerTarget target) {
  const unsigned long long mask =
      target.width == 64 ? ~0ULL : ((1ULL << static_cast<unsigned>(target.width)) - 1ULL);
  IntegerResult r;
  if (source.width == target.width) {
    // The same width in the other signedness carries the bits unchanged.
    r.u = source.u & mask;
  } else if (target.is_signed) {
    const long long max = static_cast<long long>(mask >> 1);
    const long long min = -max - 1;
    if (source.is_signed) {
      if (source.s < min || source.s > max) return std::nullopt;
      r.u = static_cast<unsigned long long>(source.s) & mask;
    } else {
      if (source.u > static_cast<unsigned long long>(max)) return std::nullopt;
      r.u = source.u;
    }
  } else {
    if (source.is_signed) {
      if (source.s < 0 || static_cast<unsigned long long>(source.s) > mask) return std::nullopt;
      r.u = static_cast<unsigned long long>(source.s);
    } else {
      if (source.u > mask) return std::nullopt;
      r.u = source.u;
    }
  }
  if (target.is_signed) {
    // Sign-extend the target-width bits.
    const unsigned long long sign = 1ULL << static_cast<unsigned>(target.width - 1);
    r.s = static_cast<long long>((r.u ^ sign) - sign);
  }
  return r;
}

std::optional<unsigned long long> ParseUnsignedText(std::wstring_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  unsigned long long value = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    const auto digit = static_cast<unsigned long long>(c - L'0');
    if (value > (std::numeric_limits<unsigned long long>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Decimal text as an IntegerValue of width 64.
std::optional<IntegerValue> ReadIntegerText(std::wstring_view text) {
  IntegerValue r;
  r.width = 64;
  if (!text.empty() && text.front() == L'-') {
    const auto magnitude = ParseUnsignedText(text.substr(1));
    if (!magnitude || *magnitude > (1ULL << 63)) return std::nullopt;
    r.is_signed = true;
    r.s = *magnitude == (1ULL << 63) ? std::numeric_limits<long long>::min()
                                     : -static_cast<long long>(*magnitude);
    r.u = static_cast<unsigned long long>(r.s);
    return r;
  }
  const auto value = ParseUnsignedText(text);
  if (!value) return std::nullopt;
  r.u = *value;
  return r;
}

std::wstring_view BstrView(BSTR text) {
  return text == nullptr ? std::wstring_view{} : std::wstring_view(text, SysStringLen(text));
}

HRESULT SetBstr(VARIANT* out, std::wstring_view text) {
  BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (copy == nullptr) return WBEM_E_OUT_OF_MEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = copy;
  return S_OK;
}

std::optional<double> ReadReal(const VARIANT& v) {
  if (v.vt == VT_R4) return static_cast<double>(v.fltVal);
  if (v.vt == VT_R8) return v.dblVal;
  if (const auto i = ReadInteger(v)) {
    return i->is_signed ? static_cast<double>(i->s) : static_cast<double>(i->u);
  }
  return std::nullopt;
}

IntegerTarget TargetOf(CIMTYPE element) {
  switch (element) {
    case CIM_SINT8:
      return {8, true};
    case CIM_UINT8:
      return {8, false};
    case CIM_SINT16:
      return {16, true};
    case CIM_UINT16:
      return {16, false};
    case CIM_SINT32:
      return {32, true};
    case CIM_UINT32:
      return {32, false};
    case CIM_SINT64:
      return {64, true};
    default:
      return {64, false};
  }
}

bool IsIntegerType(CIMTYPE element) {
  switch (element) {
    case CIM_SINT8:
    case CIM_UINT8:
    case CIM_SINT16:
    case CIM_UINT16:
    case CIM_SINT32:
    case CIM_UINT32:
    case CIM_SINT64:
    case CIM_UINT64:
      return true;
    default:
      return false;
  }
}

// One scalar (not NULL) into the canonical form of `element`; *out is
// VT_EMPTY on entry.
HRESULT CoerceScalar(const VARIANT& v, CIMTYPE element, VARIANT* out) {
  if ((v.vt & VT_ARRAY) != 0) return WBEM_E_TYPE_MISMATCH;
  if (IsIntegerType(element)) {
    std::optional<IntegerValue> source = ReadInteger(v);
    if (!source && v.vt == VT_BSTR && (element == CIM_SINT64 || element == CIM_UINT64)) {
      source = ReadIntegerText(BstrView(v.bstrVal));
    }
    if (!source) return WBEM_E_TYPE_MISMATCH;
    const IntegerTarget target = TargetOf(element);
    // Decimal text carries a value, never bits of the other signedness.
    if (v.vt == VT_BSTR && source->is_signed != target.is_signed &&
        (source->is_signed ? source->s < 0 : source->u > (1ULL << 63) - 1)) {
      return WBEM_E_TYPE_MISMATCH;
    }
    const auto fitted = FitInteger(*source, target);
    if (!fitted) return WBEM_E_TYPE_MISMATCH;
    switch (element) {
      case CIM_UINT8:
        out->vt = VT_UI1;
        out->bVal = static_cast<BYTE>(fitted->u);
        return S_OK;
      case CIM_SINT8:
      case CIM_SINT16:
      case CIM_SINT32:
        out->vt = VT_I4;
        out->lVal = static_cast<LONG>(fitted->s);
        return S_OK;
      case CIM_UINT16:
      case CIM_UINT32:
        out->vt = VT_I4;
        out->lVal = static_cast<LONG>(static_cast<std::uint32_t>(fitted->u));
        return S_OK;
      case CIM_SINT64:
        return SetBstr(out, FormatSigned(fitted->s));
      default:
        return SetBstr(out, FormatUnsigned(fitted->u));
    }
  }
  switch (element) {
    case CIM_REAL32:
    case CIM_REAL64: {
      const auto real = ReadReal(v);
      if (!real) return WBEM_E_TYPE_MISMATCH;
      if (element == CIM_REAL64) {
        out->vt = VT_R8;
        out->dblVal = *real;
        return S_OK;
      }
      if (std::isfinite(*real) && std::fabs(*real) > static_cast<double>(FLT_MAX)) {
        return WBEM_E_TYPE_MISMATCH;
      }
      out->vt = VT_R4;
      out->fltVal = static_cast<float>(*real);
      return S_OK;
    }
    case CIM_BOOLEAN: {
      bool value = false;
      if (v.vt == VT_BOOL) {
        value = v.boolVal != VARIANT_FALSE;
      } else if (const auto i = ReadInteger(v)) {
        const bool zero = i->u == 0;
        const bool one = i->is_signed ? (i->s == 1 || i->s == -1) : i->u == 1;
        if (!zero && !one) return WBEM_E_TYPE_MISMATCH;
        value = !zero;
      } else {
        return WBEM_E_TYPE_MISMATCH;
      }
      out->vt = VT_BOOL;
      out->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    case CIM_CHAR16: {
      unsigned long long code = 0;
      if (v.vt == VT_BSTR) {
        const std::wstring_view text = BstrView(v.bstrVal);
        if (text.size() != 1 || static_cast<unsigned long>(text[0]) > 0xFFFFu) {
          return WBEM_E_TYPE_MISMATCH;
        }
        code = static_cast<unsigned long long>(text[0]);
      } else if (const auto i = ReadInteger(v)) {
        const auto fitted = FitInteger(*i, {16, false});
        if (!fitted) return WBEM_E_TYPE_MISMATCH;
        code = fitted->u;
      } else {
        return WBEM_E_TYPE_MISMATCH;
      }
      out->vt = VT_I2;
      out->iVal = static_cast<SHORT>(static_cast<USHORT>(code));
      return S_OK;
    }
    case CIM_STRING:
    case CIM_REFERENCE:
    case CIM_DATETIME: {
      if (v.vt != VT_BSTR) return WBEM_E_TYPE_MISMATCH;
      const std::wstring_view text = BstrView(v.bstrVal);
      if (element == CIM_DATETIME && !IsDatetimeText(text)) return WBEM_E_TYPE_MISMATCH;
      return SetBstr(out, text);
    }
    case CIM_OBJECT: {
      if ((v.vt != VT_UNKNOWN && v.vt != VT_DISPATCH) || v.punkVal == nullptr) {
        return WBEM_E_TYPE_MISMATCH;
      }
      com::ComPtr<IWbemClassObject> object;
      if (FAILED(v.punkVal->QueryInterface(IID_IWbemClassObject, object.PutVoid()))) {
        return WBEM_E_TYPE_MISMATCH;
      }
      IWbemClassObject* copy = nullptr;
      if (const HRESULT hr = object->Clone(&copy); FAILED(hr)) return hr;
      out->vt = VT_UNKNOWN;
      out->punkVal = copy;
      return S_OK;
    }
    default:
      return WBEM_E_INVALID_CIM_TYPE;
  }
}

bool IsReadableElementType(VARTYPE vt) {
  switch (vt) {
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
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
    case VT_VARIANT:
      return true;
    default:
      return false;
  }
}

// Reads element `index` of a one-dimensional array into *out (VT_EMPTY on
// entry) as a VARIANT of the array's element type.
HRESULT ReadElement(SAFEARRAY* array, VARTYPE element_vt, LONG index, VARIANT* out) {
  if (element_vt == VT_VARIANT) return SafeArrayGetElement(array, &index, out);
  VARIANT item;
  VariantInit(&item);
  // Every member of the value union starts at the same address.
  const HRESULT hr = SafeArrayGetElement(array, &index, &item.llVal);
  if (FAILED(hr)) return hr;
  item.vt = element_vt;
  *out = item;
  return S_OK;
}

// Stores a canonical scalar at `index` of `array` (the array copies it).
HRESULT WriteElement(SAFEARRAY* array, LONG index, VARIANT& value) {
  switch (value.vt) {
    case VT_BSTR:
      return SafeArrayPutElement(array, &index, value.bstrVal);
    case VT_UNKNOWN:
      return SafeArrayPutElement(array, &index, value.punkVal);
    default:
      return SafeArrayPutElement(array, &index, &value.llVal);
  }
}

struct ArrayBounds {
  LONG lower = 0;
  ULONG count = 0;
};

HRESULT BoundsOf(SAFEARRAY* array, ArrayBounds* bounds) {
  if (SafeArrayGetDim(array) != 1) return WBEM_E_TYPE_MISMATCH;
  LONG lower = 0;
  LONG upper = -1;
  if (FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
      FAILED(SafeArrayGetUBound(array, 1, &upper))) {
    return WBEM_E_TYPE_MISMATCH;
  }
  bounds->lower = lower;
  bounds->count = upper < lower ? 0 : static_cast<ULONG>(static_cast<long long>(upper) - lower + 1);
  return S_OK;
}

HRESULT CoerceArray(const VARIANT& v, CIMTYPE element, VARIANT* out) {
  if ((v.vt & VT_ARRAY) == 0 || (v.vt & VT_BYREF) != 0) return WBEM_E_TYPE_MISMATCH;
  SAFEARRAY* source = v.parray;
  if (source == nullptr) return WBEM_E_TYPE_MISMATCH;
  VARTYPE source_vt = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(source, &source_vt)) || !IsReadableElementType(source_vt)) {
    return WBEM_E_TYPE_MISMATCH;
  }
  ArrayBounds bounds;
  if (const HRESULT hr = BoundsOf(source, &bounds); FAILED(hr)) return hr;
  const VARTYPE target_vt = CanonicalVarType(element);
  com::SafeArray result(SafeArrayCreateVector(target_vt, 0, bounds.count));
  if (!result) return WBEM_E_OUT_OF_MEMORY;
  if (source_vt == VT_UI1 && target_vt == VT_UI1 && bounds.count > 0) {
    // Every byte is a uint8 value as it stands: copied in one go.
    void* from = nullptr;
    void* to = nullptr;
    if (FAILED(SafeArrayAccessData(source, &from))) return WBEM_E_TYPE_MISMATCH;
    if (FAILED(SafeArrayAccessData(result.Get(), &to))) {
      SafeArrayUnaccessData(source);
      return WBEM_E_OUT_OF_MEMORY;
    }
    std::memcpy(to, from, bounds.count);
    SafeArrayUnaccessData(result.Get());
    SafeArrayUnaccessData(source);
    out->vt = static_cast<VARTYPE>(VT_ARRAY | target_vt);
    out->parray = result.Detach();
    return S_OK;
  }
  for (ULONG i = 0; i < bounds.count; ++i) {
    com::Variant item;
    if (FAILED(ReadElement(source, source_vt, bounds.lower + static_cast<LONG>(i), &item))) {
      return WBEM_E_TYPE_MISMATCH;
    }
    // Arrays hold values only; a NULL element cannot be represented.
    if (item.vt == VT_NULL || item.vt == VT_EMPTY) return WBEM_E_TYPE_MISMATCH;
    com::Variant canonical;
    if (const HRESULT hr = CoerceScalar(item, element, &canonical); FAILED(hr)) return hr;
    if (FAILED(WriteElement(result.Get(), static_cast<LONG>(i), canonical))) {
      return WBEM_E_OUT_OF_MEMORY;
    }
  }
  out->vt = static_cast<VARTYPE>(VT_ARRAY | target_vt);
  out->parray = result.Detach();
  return S_OK;
}

bool CharsEqual(wchar_t a, wchar_t b, bool ignore_case) {
  return a == b || (ignore_case &&
                    std::towlower(static_cast<wint_t>(a)) == std::towlower(static_cast<wint_t>(b)));
}

bool ScalarsEqual(const VARIANT& a, const VARIANT& b, bool ignore_case) {
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return true;
    case VT_I4:
      return a.lVal == b.lVal;
    case VT_I2:
      return a.iVal == b.iVal;
    case VT_UI1:
      return a.bVal == b.bVal;
    case VT_R4:
      return a.fltVal == b.fltVal;
    case VT_R8:
      return a.dblVal == b.dblVal;
    case VT_BOOL:
      return (a.boolVal != VARIANT_FALSE) == (b.boolVal != VARIANT_FALSE);
    case VT_BSTR: {
      const std::wstring_view x = BstrView(a.bstrVal);
      const std::wstring_view y = BstrView(b.bstrVal);
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!CharsEqual(x[i], y[i], ignore_case)) return false;
      }
      return true;
    }
    case VT_UNKNOWN: {
      if (a.punkVal == b.punkVal) return true;
      if (a.punkVal == nullptr || b.punkVal == nullptr) return false;
      com::ComPtr<IWbemClassObject> x;
      com::ComPtr<IWbemClassObject> y;
      if (FAILED(a.punkVal->QueryInterface(IID_IWbemClassObject, x.PutVoid())) ||
          FAILED(b.punkVal->QueryInterface(IID_IWbemClassObject, y.PutVoid()))) {
        return false;
      }
      return x->CompareTo(ignore_case ? WBEM_FLAG_IGNORE_CASE : 0, y.Get()) == WBEM_S_SAME;
    }
    default:
      return false;
  }
}

void AppendMofString(std::wstring& out, std::wstring_view text, wchar_t quote) {
  out += quote;
  for (const wchar_t c : text) {
    switch (c) {
      case L'\\':
        out += L"\\\\";
        break;
      case L'\n':
        out += L"\\n";
        break;
      case L'\t':
        out += L"\\t";
        break;
      case L'\r':
        out += L"\\r";
        break;
      case L'\b':
        out += L"\\b";
        break;
      case L'\f':
        out += L"\\f";
        break;
      default:
        if (c == quote) {
          out += L'\\';
          out += c;
        } else if (static_cast<unsigned long>(c) < 0x20u) {
          wchar_t escape[8];
          std::swprintf(escape, 8, L"\\x%04X", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += quote;
}

std::wstring FormatReal(double value, int digits) {
  wchar_t buffer[64];
  std::swprintf(buffer, 64, L"%.*g", digits, value);
  return buffer;
}

// Integers, booleans and reals in decimal text.
std::optional<std::wstring> FormatPlainScalar(const VARIANT& value, CIMTYPE element) {
  switch (element) {
    case CIM_UINT32:
      if (value.vt == VT_I4) {
        return FormatUnsigned(static_cast<std::uint32_t>(value.lVal));
      }
      break;
    case CIM_SINT8:
    case CIM_SINT16:
    case CIM_UINT16:
    case CIM_SINT32:
      if (value.vt == VT_I4) return FormatSigned(value.lVal);
      break;
    case CIM_UINT8:
      if (value.vt == VT_UI1) return FormatUnsigned(value.bVal);
      break;
    case CIM_SINT64:
    case CIM_UINT64:
      if (value.vt == VT_BSTR) return std::wstring(BstrView(value.bstrVal));
      break;
    case CIM_BOOLEAN:
      if (value.vt == VT_BOOL) return value.boolVal != VARIANT_FALSE ? L"TRUE" : L"FALSE";
      break;
    case CIM_REAL32:
      if (value.vt == VT_R4) return FormatReal(static_cast<double>(value.fltVal), 9);
      break;
    case CIM_REAL64:
      if (value.vt == VT_R8) return FormatReal(value.dblVal, 17);
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::wstring FormatMofScalar(const VARIANT& value, CIMTYPE element) {
  if (value.vt == VT_NULL || value.vt == VT_EMPTY) return L"NULL";
  if (auto plain = FormatPlainScalar(value, element)) return *plain;
  std::wstring out;
  if (value.vt == VT_BSTR) {
    AppendMofString(out, BstrView(value.bstrVal), L'"');
  } else if (element == CIM_CHAR16 && value.vt == VT_I2) {
    const wchar_t c = static_cast<wchar_t>(static_cast<USHORT>(value.iVal));
    AppendMofString(out, std::wstring_view(&c, 1), L'\'');
  } else if (value.vt == VT_UNKNOWN && value.punkVal != nullptr) {
    com::ComPtr<IWbemClassObject> object;
    BSTR text = nullptr;
    if (SUCCEEDED(value.punkVal->QueryInterface(IID_IWbemClassObject, object.PutVoid())) &&
        SUCCEEDED(object->GetObjectText(0, &text))) {
      std::wstring_view body = BstrView(text);
      while (!body.empty() && (body.front() == L'\n')) body.remove_prefix(1);
      while (!body.empty() && (body.back() == L'\n' || body.back() == L';')) {
        body.remove_suffix(1);
      }
      out = body;
      SysFreeString(text);
    }
  }
  return out;
}

}  // namespace

std::wstring FormatUnsigned(unsigned long long value) { return std::to_wstring(value); }
std::wstring FormatSigned(long long value) { return std::to_wstring(value); }

bool IsDatetimeText(std::wstring_view text) {
  if (text.size() != 25 || text[14] != L'.') return false;
  const wchar_t sign = text[21];
  if (sign != L'+' && sign != L'-' && sign != L':') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 14 || i == 21) continue;
    const wchar_t c = text[i];
    if (!(c >= L'0' && c <= L'9') && c != L'*') return false;
  }
  // An interval carries no offset: its last three characters are "000".
  return sign != L':' || text.substr(22) == L"000";
}

HRESULT CoerceToCim(const VARIANT* value, CIMTYPE type, VARIANT* out) {
  if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
  if (!IsValidCimType(type)) return WBEM_E_INVALID_CIM_TYPE;
  // The common puts give the canonical form already: copy it as it is.
  if (value != nullptr) {
    VARIANT copy{};
    bool exact = true;
    if (value->vt == VT_BSTR && (type == CIM_STRING || type == CIM_REFERENCE)) {
      const std::wstring_view text = BstrView(value->bstrVal);
      copy.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      if (copy.bstrVal == nullptr) return WBEM_E_OUT_OF_MEMORY;
    } else if (value->vt == VT_I4 && type == CIM_SINT32) {
      copy.lVal = value->lVal;
    } else if (value->vt == VT_UI1 && type == CIM_UINT8) {
      copy.bVal = value->bVal;
    } else if (value->vt == VT_R8 && type == CIM_REAL64) {
      copy.dblVal = value->dblVal;
    } else if (value->vt == VT_BOOL && type == CIM_BOOLEAN) {
      copy.boolVal = value->boolVal != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
      exact = false;
    }
    if (exact) {
      copy.vt = value->vt;
      if (FAILED(VariantClear(out))) {
        VariantClear(&copy);
        return WBEM_E_FAILED;
      }
      *out = copy;
      return S_OK;
    }
  }
  try {
    com::Variant source;
    if (value != nullptr && (value->vt & VT_BYREF) != 0) {
      if (FAILED(VariantCopyInd(&source, value))) return WBEM_E_TYPE_MISMATCH;
      value = &source;
    }
    com::Variant result;
    if (value == nullptr || value->vt == VT_EMPTY || value->vt == VT_NULL ||
        ((value->vt & VT_ARRAY) != 0 && value->parray == nullptr)) {
      result.vt = VT_NULL;
    } else if (IsArrayType(type)) {
      if (const HRESULT hr = CoerceArray(*value, ElementType(type), &result); FAILED(hr)) {
        return hr;
      }
    } else if (const HRESULT hr = CoerceScalar(*value, type, &result); FAILED(hr)) {
      return hr;
    }
    if (FAILED(VariantClear(out))) return WBEM_E_FAILED;
    result.Detach(out);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  }
}

CIMTYPE InferCimType(const VARIANT& value) {
  CIMTYPE element = CIM_ILLEGAL;
  VARTYPE vt = value.vt & VT_TYPEMASK;
  if ((value.vt & VT_ARRAY) != 0 && value.parray != nullptr) {
    if (FAILED(SafeArrayGetVartype(value.parray, &vt))) return CIM_ILLEGAL;
  }
  switch (vt) {
    case VT_I4:
      element = CIM_SINT32;
      break;
    case VT_I2:
      element = CIM_SINT16;
      break;
    case VT_UI1:
      element = CIM_UINT8;
      break;
    case VT_BOOL:
      element = CIM_BOOLEAN;
      break;
    case VT_R4:
      element = CIM_REAL32;
      break;
    case VT_R8:
      element = CIM_REAL64;
      break;
    case VT_BSTR:
      element = CIM_STRING;
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      element = CIM_OBJECT;
      break;
    default:
      return CIM_ILLEGAL;
  }
  return (value.vt & VT_ARRAY) != 0 ? (element | CIM_FLAG_ARRAY) : element;
}

HRESULT CopyCimValue(const VARIANT& source, VARIANT* out) {
  if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
  const bool object_array = (source.vt & VT_ARRAY) != 0 && (source.vt & VT_TYPEMASK) == VT_UNKNOWN;
  if (source.vt != VT_UNKNOWN && !object_array) {
    return FAILED(VariantCopy(out, &source)) ? WBEM_E_OUT_OF_MEMORY : S_OK;
  }
  // Re-coercing as an object clones every embedded object.
  return CoerceToCim(&source, object_array ? (CIM_OBJECT | CIM_FLAG_ARRAY) : CIM_OBJECT, out);
}

bool CimValuesEqual(const VARIANT& a, const VARIANT& b, bool ignore_case) {
  if (a.vt != b.vt) return false;
  if ((a.vt & VT_ARRAY) == 0) return ScalarsEqual(a, b, ignore_case);
  if (a.parray == nullptr || b.parray == nullptr) return a.parray == b.parray;
  ArrayBounds x;
  ArrayBounds y;
  if (FAILED(BoundsOf(a.parray, &x)) || FAILED(BoundsOf(b.parray, &y)) || x.count != y.count) {
    return false;
  }
  const VARTYPE element_vt = a.vt & VT_TYPEMASK;
  for (ULONG i = 0; i < x.count; ++i) {
    com::Variant p;
    com::Variant q;
    if (FAILED(ReadElement(a.parray, element_vt, x.lower + static_cast<LONG>(i), &p)) ||
        FAILED(ReadElement(b.parray, element_vt, y.lower + static_cast<LONG>(i), &q)) ||
        !ScalarsEqual(p, q, ignore_case)) {
      return false;
    }
  }
  return true;
}

std::wstring FormatMofValue(const VARIANT& value, CIMTYPE type) {
  const CIMTYPE element = ElementType(type);
  if ((value.vt & VT_ARRAY) == 0 || value.parray == nullptr) {
    return FormatMofScalar(value, element);
  }
  ArrayBounds bounds;
  if (FAILED(BoundsOf(value.parray, &bounds))) return L"NULL";
  std::wstring out = L"{";
  for (ULONG i = 0; i < bounds.count; ++i) {
    com::Variant item;
    if (FAILED(ReadElement(value.parray, value.vt & VT_TYPEMASK,
                           bounds.lower + static_cast<LONG>(i), &item))) {
      break;
    }
    if (i > 0) out += L", ";
    out += FormatMofScalar(item, element);
  }
  out += L"}";
  return out;
}

}  // namespace zx::wmi
