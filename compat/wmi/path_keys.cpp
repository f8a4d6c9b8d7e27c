/*
 * Translates between CIM property values held in VARIANTs and the typed keys of an object path.
 * Towards a key, the CIM type chooses the case and the VARIANT must carry the representation
 * expected for it, otherwise no key results. Towards a VARIANT, the kind of the key settles text
 * and booleans, and the CIM type it reports picks the integer representation. The two directions
 * are not mirror images: 64-bit integers arrive as decimal text but leave as VT_I8 or VT_UI8.
 */
#include "compat/wmi/path_keys.h"

#include <string_view>

#include "compat/com/bstr.h"

namespace zx::wmi {

namespace {

// A null BSTR counts as empty text. The length comes from the BSTR itself, so embedded nulls
// survive.
std::wstring Text(BSTR text) {
  return text == nullptr ? std::wstring() : std::wstring(text, SysStringLen(text));
}

}  // namespace

std::optional<PathKey> PathKeyFromValue(std::wstring name, CIMTYPE type, const VARIANT& value) {
  // A mismatched VARIANT type, VT_NULL included, breaks out of its case and ends in nullopt;
  // nothing is converted here.
  switch (type) {
    case CIM_STRING:
    case CIM_DATETIME:
      if (value.vt == VT_BSTR) return PathKey::String(std::move(name), Text(value.bstrVal));
      break;
    case CIM_REFERENCE:
      if (value.vt == VT_BSTR) return PathKey::Reference(std::move(name), Text(value.bstrVal));
      break;
    case CIM_BOOLEAN:
      if (value.vt == VT_BOOL)
        return PathKey::Boolean(std::move(name), value.boolVal != VARIANT_FALSE);
      break;
    case CIM_SINT8:
    case CIM_SINT16:
    case CIM_SINT32:
      if (value.vt == VT_I4) return PathKey::Signed(std::move(name), value.lVal);
      break;
    case CIM_UINT16:
    case CIM_UINT32:
      // uint32 travels bit for bit in VT_I4.
      if (value.vt == VT_I4) {
        // The cast to 32 bits must come before widening: an lVal of -1 means 4294967295, while
        // widening it directly would extend the sign.
        return PathKey::Unsigned(std::move(name), static_cast<std::uint32_t>(value.lVal));
      }
      break;
    case CIM_UINT8:
      if (value.vt == VT_UI1) return PathKey::Unsigned(std::move(name), value.bVal);
      break;
    case CIM_CHAR16:
      if (value.vt == VT_I2) {
        // Same reasoning at 16 bits: an iVal of -1 becomes 65535.
        return PathKey::Unsigned(std::move(name), static_cast<USHORT>(value.iVal));
      }
      break;
    case CIM_SINT64:
    case CIM_UINT64: {
      if (value.vt != VT_BSTR) break;
      // Canonical text is plain decimal within the type's range.
      const std::wstring text = Text(value.bstrVal);
      if (text.empty()) break;
      try {
        // Each signedness needs its own parser, as 18446744073709551615 fits stoull but not stoll.
        // Both throw on text that is no number or is out of range, which becomes nullopt.
        if (type == CIM_SINT64) return PathKey::Signed(std::move(name), std::stoll(text));
        return PathKey::Unsigned(std::move(name), std::stoull(text));
      } catch (const std::exception&) {
        break;
      }
      break;
    }
    default:
      break;
  }
  return std::nullopt;
}

HRESULT PathKeyToVariant(const PathKey& key, VARIANT* out) {
  if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
  // Leaves *out as VT_EMPTY if the string allocation below fails. On success with text, the caller
  // owns the BSTR.
  VariantInit(out);
  switch (key.kind) {
    case PathKeyKind::String:
    case PathKeyKind::Reference: {
      BSTR text = SysAllocStringLen(key.text.data(), static_cast<UINT>(key.text.size()));
      if (text == nullptr) return WBEM_E_OUT_OF_MEMORY;
      out->vt = VT_BSTR;
      out->bstrVal = text;
      return S_OK;
    }
    case PathKeyKind::Boolean:
      out->vt = VT_BOOL;
      out->boolVal = key.boolean ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case PathKeyKind::SignedInt:
    case PathKeyKind::UnsignedInt:
      break;
  }
  // Tells which member holds the number, not its sign: a key of signed kind with value 5 also sets
  // it. The sint32 and sint64 cases accept either kind and so need to know where to read.
  const bool negative = key.kind == PathKeyKind::SignedInt;
  switch (key.cim_type) {
    case CIM_SINT32:
      out->vt = VT_I4;
      out->lVal = static_cast<LONG>(negative ? key.sint : static_cast<std::int64_t>(key.uint));
      return S_OK;
    case CIM_UINT32:
      out->vt = VT_UI4;
      out->ulVal = static_cast<ULONG>(key.uint);
      return S_OK;
    case CIM_SINT64:
      out->vt = VT_I8;
      out->llVal = negative ? key.sint : static_cast<LONGLONG>(key.uint);
      return S_OK;
    // Any other reported type, uint64 among them, goes out as VT_UI8 from the unsigned member.
    default:
      out->vt = VT_UI8;
      out->ullVal = key.uint;
      return S_OK;
  }
}

}  // namespace zx::wmi
