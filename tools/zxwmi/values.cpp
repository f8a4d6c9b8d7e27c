#include "tools/zxwmi/values.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cwchar>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "compat/com/safearray.h"
#include "compat/win32/text.h"
#include "compat/wmi/cim_value.h"
#include "compat/wmi/object_path_text.h"

namespace zx::zxwmi {

namespace {

constexpr std::size_t kMaxArrayElements = 65536;

std::wstring_view Trim(std::wstring_view text) {
  while (!text.empty() && (text.front() == L' ' || text.front() == L'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\t')) text.remove_suffix(1);
  return text;
}

bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b) {
  return zx::text::EqualsIgnoreCase(a, b);
}

// A whole integer: optional minus, then decimal digits or 0x and hex digits.
bool ParseInteger(std::wstring_view text, bool* negative, std::uint64_t* magnitude) {
  text = Trim(text);
  *negative = !text.empty() && text.front() == L'-';
  if (*negative) text.remove_prefix(1);
  int base = 10;
  if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t value = 0;
  for (const wchar_t c : text) {
    int digit = -1;
    if (c >= L'0' && c <= L'9') digit = c - L'0';
    if (base == 16 && c >= L'a' && c <= L'f') digit = c - L'a' + 10;
    if (base == 16 && c >= L'A' && c <= L'F') digit = c - L'A' + 10;
    if (digit < 0) return false;
    const auto b = static_cast<std::uint64_t>(base);
    if (value >
        (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(digit)) / b) {
      return false;
    }
    value = value * b + static_cast<std::uint64_t>(digit);
  }
  *magnitude = value;
  return true;
}

struct IntegerRange {
  bool is_signed;
  std::uint64_t max;  // largest magnitude above zero
};

IntegerRange RangeOf(CIMTYPE element) {
  switch (element) {
    case CIM_SINT8:
      return {true, 127};
    case CIM_UINT8:
      return {false, 255};
    case CIM_SINT16:
      return {true, 32767};
    case CIM_UINT16:
      return {false, 65535};
    case CIM_SINT32:
      return {true, 2147483647};
    case CIM_UINT32:
      return {false, 4294967295u};
    case CIM_SINT64:
      return {true, 9223372036854775807ull};
    default:
      return {false, std::numeric_limits<std::uint64_t>::max()};
  }
}

HRESULT Mismatch(std::wstring* why, std::wstring reason) {
  *why = std::move(reason);
  return WBEM_E_TYPE_MISMATCH;
}

HRESULT ParseScalar(std::wstring_view text, CIMTYPE element, com::Variant* out, std::wstring* why) {
  const std::wstring type_name(wmi::CimTypeName(element));
  switch (element) {
    case CIM_STRING:
      *out = com::Variant(text);
      return S_OK;
    case CIM_CHAR16:
      if (text.size() != 1) return Mismatch(why, L"a char16 is one character");
      // wchar_t holds any code point; a char16 only those up to U+FFFF.
      if (static_cast<std::uint32_t>(text.front()) > 0xFFFFu) {
        return Mismatch(why, L"a char16 is a character from U+0000 to U+FFFF");
      }
      *out = com::Variant(text);
      return S_OK;
    case CIM_BOOLEAN: {
      const std::wstring_view word = Trim(text);
      if (EqualsIgnoreCase(word, L"true")) {
        *out = com::Variant(true);
      } else if (EqualsIgnoreCase(word, L"false")) {
        *out = com::Variant(false);
      } else {
        return Mismatch(why, L"a boolean is true or false");
      }
      return S_OK;
    }
    case CIM_SINT8:
    case CIM_UINT8:
    case CIM_SINT16:
    case CIM_UINT16:
    case CIM_SINT32:
    case CIM_UINT32:
    case CIM_SINT64:
    case CIM_UINT64: {
      bool negative = false;
      std::uint64_t magnitude = 0;
      if (!ParseInteger(text, &negative, &magnitude)) {
        return Mismatch(why, L"not an integer");
      }
      const IntegerRange range = RangeOf(element);
      if (negative && magnitude == 0) negative = false;
      if (negative && !range.is_signed)
        return Mismatch(why, L"a " + type_name + L" is not negative");
      if (magnitude > range.max + (negative ? 1 : 0)) {
        return Mismatch(why, L"out of the range of " + type_name);
      }
      if (negative) {
        *out = com::Variant(static_cast<long long>(0 - magnitude));
      } else if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
        *out = com::Variant(static_cast<unsigned long long>(magnitude));
      } else {
        *out = com::Variant(static_cast<long long>(magnitude));
      }
      return S_OK;
    }
    case CIM_REAL32:
    case CIM_REAL64: {
      const std::wstring copy(Trim(text));
      wchar_t* end = nullptr;
      errno = 0;
      const double value = std::wcstod(copy.c_str(), &end);
      if (copy.empty() || end == nullptr || *end != L'\0' || errno == ERANGE ||
          !std::isfinite(value)) {
        return Mismatch(why, L"not a number");
      }
      if (element == CIM_REAL32 && std::fabs(value) > std::numeric_limits<float>::max()) {
        return Mismatch(why, L"out of the range of real32");
      }
      *out = com::Variant(value);
      return S_OK;
    }
    case CIM_DATETIME:
      if (!wmi::IsDatetimeText(text)) {
        return Mismatch(why, L"a datetime is written yyyymmddHHMMSS.mmmmmmsUUU");
      }
      *out = com::Variant(text);
      return S_OK;
    case CIM_REFERENCE: {
      wmi::ObjectPath path;
      if (FAILED(wmi::ParseObjectPath(text, &path)) || !path.IsInstancePath()) {
        return Mismatch(why, L"a reference is the object path of an instance");
      }
      *out = com::Variant(text);
      return S_OK;
    }
    default:
      return Mismatch(why, L"values of type " + type_name + L" cannot be given as text");
  }
}

// The JSON element as the text ParseScalar reads: strings as they are,
// numbers and booleans as JSON writes them.
bool JsonElementText(const nlohmann::json& element, std::wstring* out) {
  if (element.is_string()) {
    *out = zx::text::FromUtf8(element.get<std::string>());
    return true;
  }
  if (element.is_number() || element.is_boolean()) {
    *out = zx::text::FromUtf8(element.dump());
    return true;
  }
  return false;
}

}  // namespace

HRESULT ParseValue(std::wstring_view text, CIMTYPE type, com::Variant* out, std::wstring* why) {
  try {
    if (EqualsIgnoreCase(Trim(text), L"null")) {
      *out = com::Variant::Null();
      return S_OK;
    }
    const CIMTYPE element = wmi::ElementType(type);
    const bool array = wmi::IsArrayType(type);
    const std::wstring_view trimmed = Trim(text);
    // A JSON string literal stands for exactly its text.
    if (!array && trimmed.size() >= 2 && trimmed.front() == L'"') {
      const auto parsed = nlohmann::json::parse(zx::text::ToUtf8(trimmed), nullptr, false);
      if (parsed.is_string()) {
        return ParseScalar(zx::text::FromUtf8(parsed.get<std::string>()), element, out, why);
      }
    }
    if (!array) return ParseScalar(text, element, out, why);

    std::vector<std::wstring> items;
    if (!trimmed.empty() && trimmed.front() == L'[') {
      const auto parsed = nlohmann::json::parse(zx::text::ToUtf8(trimmed), nullptr, false);
      if (!parsed.is_array()) return Mismatch(why, L"not a JSON array");
      for (const auto& element_value : parsed) {
        std::wstring item;
        if (!JsonElementText(element_value, &item)) {
          return Mismatch(why, L"array elements are strings, numbers or booleans");
        }
        items.push_back(std::move(item));
      }
    } else if (!trimmed.empty()) {
      std::size_t start = 0;
      for (;;) {
        const std::size_t comma = trimmed.find(L',', start);
        items.emplace_back(Trim(trimmed.substr(start, comma - start)));
        if (comma == std::wstring_view::npos) break;
        start = comma + 1;
      }
    }
    if (items.size() > kMaxArrayElements) return Mismatch(why, L"too many array elements");
    com::SafeArray safe(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size())));
    if (!safe) return WBEM_E_OUT_OF_MEMORY;
    for (std::size_t i = 0; i < items.size(); ++i) {
      com::Variant value;
      std::wstring reason;
      if (const HRESULT hr = ParseScalar(items[i], element, &value, &reason); FAILED(hr)) {
        return Mismatch(why, L"element " + std::to_wstring(i + 1) + L": " + reason);
      }
      LONG index = static_cast<LONG>(i);
      if (const HRESULT hr = SafeArrayPutElement(safe.Get(), &index, &value); FAILED(hr)) {
        return hr;
      }
    }
    *out = com::Variant::AdoptArray(safe.Detach());
    return S_OK;
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  }
}

}  // namespace zx::zxwmi
