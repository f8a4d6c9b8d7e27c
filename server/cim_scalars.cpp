// Type names and the text of scalar values.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "compat/com/bstr.h"
#include "compat/com/safearray.h"
#include "compat/win32/text.h"
#include "compat/wmi/cim_value.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/names.h"
#include "server/cim_values.h"
#include "server/cim_values_internal.h"

namespace zx::cimxml {

using wmi::ClassDefinition;
using wmi::ObjectPath;
using wmi::PathKey;
using wmi::PathKeyKind;
using wmi::PropertyDefinition;

std::string Utf8(std::wstring_view text) { return text::ToUtf8(text); }
std::wstring Wide(std::string_view text) { return text::FromUtf8(text); }

namespace {

struct TypeName {
  CIMTYPE type;
  std::string_view name;
};

// Serves both directions, type to name and name to type. CIM_REFERENCE and CIM_OBJECT are left
// out, so XmlTypeName gives an empty name for them, while CimTypeFromXmlName handles their names
// by itself.
constexpr std::array<TypeName, 14> kTypeNames = {{
    {CIM_BOOLEAN, "boolean"},
    {CIM_STRING, "string"},
    {CIM_CHAR16, "char16"},
    {CIM_UINT8, "uint8"},
    {CIM_SINT8, "sint8"},
    {CIM_UINT16, "uint16"},
    {CIM_SINT16, "sint16"},
    {CIM_UINT32, "uint32"},
    {CIM_SINT32, "sint32"},
    {CIM_UINT64, "uint64"},
    {CIM_SINT64, "sint64"},
    {CIM_DATETIME, "datetime"},
    {CIM_REAL32, "real32"},
    {CIM_REAL64, "real64"},
}};

// The range of an integer type.
void IntegerRange(CIMTYPE t, long long* low, unsigned long long* high) {
  // The low end is signed and the high end unsigned because no single 64-bit type holds both the
  // sint64 minimum and the uint64 maximum. The default case is sint64, so callers must pass an
  // integer type.
  switch (t) {
    case CIM_UINT8:
      *low = 0, *high = 0xFF;
      break;
    case CIM_SINT8:
      *low = -128, *high = 127;
      break;
    case CIM_UINT16:
      *low = 0, *high = 0xFFFF;
      break;
    case CIM_SINT16:
      *low = -32768, *high = 32767;
      break;
    case CIM_UINT32:
      *low = 0, *high = 0xFFFFFFFFull;
      break;
    case CIM_SINT32:
      *low = std::numeric_limits<std::int32_t>::min();
      *high = static_cast<unsigned long long>(std::numeric_limits<std::int32_t>::max());
      break;
    case CIM_UINT64:
      *low = 0, *high = std::numeric_limits<unsigned long long>::max();
      break;
    default:
      *low = std::numeric_limits<long long>::min();
      *high = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
      break;
  }
}

bool EqualsAsciiIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Element `i` of a canonical array value as a canonical scalar.
bool ArrayElement(SAFEARRAY* array, LONG i, com::Variant* out) {
  // The array's own element type decides how an element is fetched. On false, for another type or
  // a failed fetch, the output is untouched.
  VARTYPE vt = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(array, &vt))) return false;
  com::Variant element;
  switch (vt) {
    case VT_BSTR: {
      BSTR text = nullptr;
      if (FAILED(SafeArrayGetElement(array, &i, &text))) return false;
      // SafeArrayGetElement returns a new copy of a string, and the element takes it over.
      element.vt = VT_BSTR;
      element.bstrVal = text;
      break;
    }
    case VT_I4:
      element.vt = VT_I4;
      if (FAILED(SafeArrayGetElement(array, &i, &element.lVal))) return false;
      break;
    case VT_UI1:
      element.vt = VT_UI1;
      if (FAILED(SafeArrayGetElement(array, &i, &element.bVal))) return false;
      break;
    case VT_I2:
      element.vt = VT_I2;
      if (FAILED(SafeArrayGetElement(array, &i, &element.iVal))) return false;
      break;
    case VT_R4:
      element.vt = VT_R4;
      if (FAILED(SafeArrayGetElement(array, &i, &element.fltVal))) return false;
      break;
    case VT_R8:
      element.vt = VT_R8;
      if (FAILED(SafeArrayGetElement(array, &i, &element.dblVal))) return false;
      break;
    case VT_BOOL:
      element.vt = VT_BOOL;
      if (FAILED(SafeArrayGetElement(array, &i, &element.boolVal))) return false;
      break;
    case VT_UNKNOWN: {
      IUnknown* object = nullptr;
      if (FAILED(SafeArrayGetElement(array, &i, &object))) return false;
      element.vt = VT_UNKNOWN;
      element.punkVal = object;
      break;
    }
    case VT_VARIANT: {
      VARIANT inner;
      VariantInit(&inner);
      if (FAILED(SafeArrayGetElement(array, &i, &inner))) return false;
      // The fetch made inner a copy of its own; Attach takes over its contents, so inner is not
      // cleared here.
      element.Attach(&inner);
      break;
    }
    default:
      return false;
  }
  *out = std::move(element);
  return true;
}

}  // namespace

std::string FormatReal(double value, bool single) {
  // to_chars would write these in its own lower-case spelling; the names used here are among those
  // ParseScalar reads.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  std::array<char, 64> buffer{};
  // The shortest digits that read back to the same value are written, so the width matters: the
  // float nearest 0.1 gives 0.1 as a float but 0.10000000149011612 as a double. Neither width
  // needs more than 24 characters.
  const auto result = single ? std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                                             static_cast<float>(value))
                             : std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

bool IsIntegerType(CIMTYPE t) {
  switch (t) {
    case CIM_UINT8:
    case CIM_SINT8:
    case CIM_UINT16:
    case CIM_SINT16:
    case CIM_UINT32:
    case CIM_SINT32:
    case CIM_UINT64:
    case CIM_SINT64:
      return true;
    default:
      return false;
  }
}

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::wstring BstrText(const VARIANT& v) {
  if (v.vt != VT_BSTR || v.bstrVal == nullptr) return {};
  return std::wstring(v.bstrVal, SysStringLen(v.bstrVal));
}

// The elements of an array value; empty for NULL.
std::vector<com::Variant> ArrayElements(const VARIANT& value) {
  std::vector<com::Variant> elements;
  if ((value.vt & VT_ARRAY) == 0 || value.parray == nullptr) return elements;
  LONG low = 0;
  LONG high = -1;
  if (FAILED(SafeArrayGetLBound(value.parray, 1, &low)) ||
      FAILED(SafeArrayGetUBound(value.parray, 1, &high))) {
    return elements;
  }
  // Both bounds are inclusive, so the loop does not run for an empty array. An element that
  // ArrayElement cannot fetch is left out.
  for (LONG i = low; i <= high; ++i) {
    com::Variant element;
    if (ArrayElement(value.parray, i, &element)) elements.push_back(std::move(element));
  }
  return elements;
}

bool IsNull(const VARIANT& v) { return v.vt == VT_NULL || v.vt == VT_EMPTY; }

std::string_view XmlTypeName(CIMTYPE element_type) {
  for (const TypeName& t : kTypeNames) {
    if (t.type == element_type) return t.name;
  }
  return {};
}

CIMTYPE CimTypeFromXmlName(std::string_view name) {
  for (const TypeName& t : kTypeNames) {
    if (t.name == name) return t.type;
  }
  // These names are missing from the table. Matching is case-sensitive here as in the table, and
  // an unknown name gives CIM_ILLEGAL, which callers can test.
  if (name == "reference") return CIM_REFERENCE;
  if (name == "object" || name == "instance") return CIM_OBJECT;
  return CIM_ILLEGAL;
}

// Expects the canonical form: uint8 in VT_UI1, the other integers up to 32 bits in VT_I4, char16
// in VT_I2, 64-bit integers as text in a BSTR. A value stored otherwise is written as zero, FALSE
// or empty text rather than reported.
std::string FormatScalar(const VARIANT& value, CIMTYPE element_type) {
  switch (element_type) {
    case CIM_BOOLEAN:
      return value.vt == VT_BOOL && value.boolVal != VARIANT_FALSE ? "TRUE" : "FALSE";
    case CIM_UINT8:
      return std::to_string(value.vt == VT_UI1 ? value.bVal : 0);
    case CIM_SINT8:
    case CIM_SINT16:
    case CIM_SINT32:
    case CIM_UINT16:
      return std::to_string(value.vt == VT_I4 ? value.lVal : 0);
    case CIM_UINT32:
      // The 32 bits are kept in a signed field, so an lVal of -1 stands for 4294967295 and must be
      // read as unsigned.
      return std::to_string(value.vt == VT_I4 ? static_cast<std::uint32_t>(value.lVal) : 0u);
    case CIM_REAL32:
      return FormatReal(value.vt == VT_R4 ? value.fltVal : 0.0F, true);
    case CIM_REAL64:
      return FormatReal(value.vt == VT_R8 ? value.dblVal : 0.0, false);
    case CIM_CHAR16: {
      // Going through uint16 first avoids sign extension where wchar_t is wider than 16 bits: an
      // iVal of -1 gives 0xFFFF.
      const wchar_t c =
          value.vt == VT_I2 ? static_cast<wchar_t>(static_cast<std::uint16_t>(value.iVal)) : L'\0';
      return Utf8(std::wstring_view(&c, 1));
    }
    default:
      return Utf8(BstrText(value));
  }
}

namespace {

constexpr std::string_view kValueOpen = "<VALUE>";
constexpr std::string_view kValueClose = "</VALUE>";
// Room for the longest VALUE element PutLeaf writes: a number of up to 24
// characters between the tags.
constexpr std::size_t kLongestLeaf = kValueOpen.size() + 24 + kValueClose.size();

// <VALUE>n</VALUE> for every byte, made when the program is compiled.
struct ByteLeaf {
  // Seven characters of opening tag, up to three digits and eight of closing tag make 18.
  std::array<char, 18> text;
  std::uint8_t size;
};
constexpr std::array<ByteLeaf, 256> kByteLeaves = [] {
  std::array<ByteLeaf, 256> leaves{};
  for (unsigned value = 0; value < leaves.size(); ++value) {
    ByteLeaf& leaf = leaves[value];
    std::size_t n = 0;
    for (const char c : kValueOpen) leaf.text[n++] = c;
    std::array<char, 3> digits{};
    std::size_t count = 0;
    unsigned rest = value;
    // The digits come out lowest first and are copied back in reverse: 205 is collected as 5, 0,
    // 2. Testing at the end gives zero its one digit.
    do {
      digits[count++] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest != 0);
    while (count > 0) leaf.text[n++] = digits[--count];
    for (const char c : kValueClose) leaf.text[n++] = c;
    leaf.size = static_cast<std::uint8_t>(n);
  }
  return leaves;
}();

// Writes the VALUE element of a boolean or an integer that fits 32 bits at
// `at` (kLongestLeaf bytes of room), with the text FormatScalar gives it;
// returns its end, or null for the types whose text is made otherwise.
char* PutLeaf(char* at, const VARIANT& value, CIMTYPE element_type) {
  // The longest integer passed here is -2147483648 with 11 characters, so to_chars cannot run out
  // of its 24 and its error code is not looked at.
  const auto number = [at](auto integer) {
    std::memcpy(at, kValueOpen.data(), kValueOpen.size());
    char* const digits = at + kValueOpen.size();
    char* const end = std::to_chars(digits, digits + 24, integer).ptr;
    std::memcpy(end, kValueClose.data(), kValueClose.size());
    return end + kValueClose.size();
  };
  switch (element_type) {
    case CIM_BOOLEAN: {
      const std::string_view leaf = value.vt == VT_BOOL && value.boolVal != VARIANT_FALSE
                                        ? "<VALUE>TRUE</VALUE>"
                                        : "<VALUE>FALSE</VALUE>";
      std::memcpy(at, leaf.data(), leaf.size());
      return at + leaf.size();
    }
    case CIM_UINT8: {
      const ByteLeaf& leaf = kByteLeaves[value.vt == VT_UI1 ? value.bVal : 0];
      // Copies the full 18 bytes whatever the length and returns the real end. For 7 that is 16
      // bytes; the two behind it are overwritten by the next leaf or not sent.
      std::memcpy(at, leaf.text.data(), leaf.text.size());
      return at + leaf.size;
    }
    case CIM_SINT8:
    case CIM_SINT16:
    case CIM_SINT32:
    case CIM_UINT16:
      return number(static_cast<long>(value.vt == VT_I4 ? value.lVal : 0));
    case CIM_UINT32:
      return number(value.vt == VT_I4 ? static_cast<std::uint32_t>(value.lVal) : 0u);
    default:
      return nullptr;
  }
}

}  // namespace

void WriteScalar(XmlWriter& w, const VARIANT& value, CIMTYPE element_type) {
  std::array<char, kLongestLeaf> leaf;
  if (const char* end = PutLeaf(leaf.data(), value, element_type)) {
    w.Raw(std::string_view(leaf.data(), static_cast<std::size_t>(end - leaf.data())));
    return;
  }
  w.Raw(kValueOpen);
  switch (element_type) {
    case CIM_REAL32:
    case CIM_REAL64:
    case CIM_CHAR16:
      w.Text(FormatScalar(value, element_type));
      break;
    default:
      // Strings, datetimes and 64-bit integers arrive here as a BSTR and skip the intermediate
      // string FormatScalar would build. Anything else gives an empty VALUE.
      if (value.vt == VT_BSTR && value.bstrVal != nullptr) {
        w.Text(std::wstring_view(value.bstrVal, SysStringLen(value.bstrVal)));
      }
      break;
  }
  w.Raw(kValueClose);
}

// Reads the array's memory directly where the element type allows it, instead of copying each
// element into a Variant first. A value that is not an array gives an empty VALUE.ARRAY.
void WriteScalarArray(XmlWriter& w, const VARIANT& value, CIMTYPE element_type) {
  w.Start("VALUE.ARRAY");
  SAFEARRAY* array = (value.vt & VT_ARRAY) != 0 ? value.parray : nullptr;
  VARTYPE vt = VT_EMPTY;
  if (array != nullptr && SUCCEEDED(SafeArrayGetVartype(array, &vt))) {
    const auto* data = static_cast<const unsigned char*>(array->pvData);
    const ULONG count = array->rgsabound[0].cElements;
    const std::size_t size = array->cbElements;
    // The element read where it lies, as a VARIANT that owns nothing.
    const auto at = [&](ULONG i) {
      VARIANT element{};
      element.vt = vt;
      // The members of the union share one address, so copying to bVal fills whichever member vt
      // names. For a string this copies the pointer, and the array goes on owning the text.
      std::memcpy(&element.bVal, data + i * size, size);
      return element;
    };
    switch (vt) {
      case VT_UI1:
      case VT_I2:
      case VT_I4:
      case VT_R4:
      case VT_R8:
      case VT_BOOL:
      case VT_BSTR:
        if (data != nullptr || count == 0) {
          // Numbers and booleans are put together in a block, which is
          // appended whenever it is full.
          std::array<char, 4096> block;
          std::size_t used = 0;
          const auto flush = [&] {
            if (used > 0) w.Raw(std::string_view(block.data(), used));
            used = 0;
          };
          for (ULONG i = 0; i < count; ++i) {
            const VARIANT element = at(i);
            // The room is checked before PutLeaf, which writes up to 39 bytes without checking.
            // With 4096 bytes the block is sent once more than 4057 are used.
            if (used + kLongestLeaf > block.size()) flush();
            if (const char* end = PutLeaf(block.data() + used, element, element_type)) {
              used = static_cast<std::size_t>(end - block.data());
              continue;
            }
            // What is gathered so far must go out first, because WriteScalar writes straight to w
            // and the elements would otherwise change order.
            flush();
            WriteScalar(w, element, element_type);
          }
          flush();
          break;
        }
        [[fallthrough]];
      default:
        for (const com::Variant& e : ArrayElements(value)) WriteScalar(w, e, element_type);
        break;
    }
  }
  w.End();
}

// Checks the text by type, then lets CoerceToCim turn it into the stored form FormatScalar
// expects. Malformed text is a type mismatch; a well-formed number out of range is an invalid
// parameter. The output is assigned on success only.
CimStatus ParseScalar(std::string_view raw, CIMTYPE element_type, com::Variant* out) {
  const auto mismatch = [&]() {
    return CimStatus::Error(CIM_ERR_TYPE_MISMATCH, "\"" + std::string(raw.substr(0, 64)) +
                                                       "\" is not a " +
                                                       std::string(XmlTypeName(element_type)));
  };
  com::Variant given;
  if (IsIntegerType(element_type)) {
    std::string_view text = Trim(raw);
    bool negative = false;
    // from_chars accepts no plus sign, and no minus for an unsigned result, so the sign is taken
    // off here. A second sign is then refused as a bad digit.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    int base = 10;
    // More than two characters are required, so 0x alone is read as decimal, stops at the x and is
    // a mismatch. With the sign already removed, -0x10 gives -16.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      base = 16;
      text.remove_prefix(2);
    }
    unsigned long long magnitude = 0;
    if (text.empty()) return mismatch();
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // Tested before the range error, because from_chars moves past the digits even on overflow:
    // twenty-five nines followed by x are malformed, without the x out of range.
    if (end != text.data() + text.size()) return mismatch();
    long long low = 0;
    unsigned long long high = 0;
    IntegerRange(element_type, &low, &high);
    const auto out_of_range = [&]() {
      return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                              std::string(Trim(raw).substr(0, 64)) + " is outside the range of " +
                                  std::string(XmlTypeName(element_type)));
    };
    if (error == std::errc::result_out_of_range) return out_of_range();
    // Zero takes the other branch whatever its sign, so -0 is accepted for unsigned types too.
    if (negative && magnitude != 0) {
      // Negating low itself would overflow for the sint64 minimum, so one is added before and
      // after. For sint8, low -128 gives 127 + 1 = 128: -128 passes and -129 does not. At the
      // limit low is used directly for the same reason.
      const unsigned long long limit = static_cast<unsigned long long>(-(low + 1)) + 1;
      if (low == 0 || magnitude > limit) return out_of_range();
      const long long value = magnitude == limit ? low : -static_cast<long long>(magnitude);
      given = com::Variant(value);
    } else {
      if (magnitude > high) return out_of_range();
      given = com::Variant(magnitude);
    }
  } else if (element_type == CIM_BOOLEAN) {
    const std::string_view text = Trim(raw);
    if (EqualsAsciiIgnoreCase(text, "true")) {
      given = com::Variant(true);
    } else if (EqualsAsciiIgnoreCase(text, "false")) {
      given = com::Variant(false);
    } else {
      return mismatch();
    }
  } else if (element_type == CIM_REAL32 || element_type == CIM_REAL64) {
    const std::string_view text = Trim(raw);
    double value = 0;
    if (text == "NaN") {
      value = std::numeric_limits<double>::quiet_NaN();
    } else if (text == "INF" || text == "+INF") {
      value = std::numeric_limits<double>::infinity();
    } else if (text == "-INF") {
      value = -std::numeric_limits<double>::infinity();
    } else {
      std::string_view digits = text;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (digits.empty() || end != digits.data() + digits.size()) return mismatch();
      if (error == std::errc::result_out_of_range) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                                std::string(text.substr(0, 64)) + " is outside the range of " +
                                    std::string(XmlTypeName(element_type)));
      }
    }
    // The text was read as a double, so 1e39 gets this far and is refused for real32, whose
    // maximum is about 3.4e38. Infinity and NaN are let through.
    if (element_type == CIM_REAL32 && std::isfinite(value) &&
        std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
      return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                              std::string(text.substr(0, 64)) + " is outside the range of real32");
    }
    if (element_type == CIM_REAL32) {
      given = com::Variant(static_cast<float>(value));
    } else {
      given = com::Variant(value);
    }
  } else if (element_type == CIM_CHAR16) {
    // Not trimmed, since a single space is a valid character; strings below keep their blanks as
    // well.
    const std::wstring text = Wide(raw);
    // The upper limit matters where wchar_t has 32 bits, as a character beyond 0xFFFF is a single
    // element there.
    if (text.size() != 1 || static_cast<std::uint32_t>(text[0]) > 0xFFFF) return mismatch();
    given = com::Variant(std::wstring_view(text));
  } else if (element_type == CIM_STRING) {
    given = com::Variant(std::wstring_view(Wide(raw)));
  } else if (element_type == CIM_DATETIME) {
    const std::wstring text = Wide(Trim(raw));
    if (!wmi::IsDatetimeText(text)) return mismatch();
    given = com::Variant(std::wstring_view(text));
  } else {
    return CimStatus::Error(CIM_ERR_TYPE_MISMATCH, "no text form for this type");
  }
  com::Variant canonical;
  const HRESULT hr = wmi::CoerceToCim(&given, element_type, &canonical);
  if (FAILED(hr)) {
    // A mismatch found by the conversion is reported in the same words as one found above; other
    // failures are translated from the HRESULT.
    return hr == WBEM_E_TYPE_MISMATCH ? mismatch()
                                      : CimStatus::FromHresult(hr, "converting a value");
  }
  *out = std::move(canonical);
  return CimStatus::Ok();
}

}  // namespace zx::cimxml
