#include "tools/zxwmi/value_text.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "compat/com/bstr.h"
#include "compat/wmi/cim_value.h"

namespace zx::zxwmi {

namespace {

std::wstring_view TextOf(const VARIANT& value) {
  if (value.bstrVal == nullptr) return {};
  return {value.bstrVal, SysStringLen(value.bstrVal)};
}

template <class Number>
void AppendNumber(TextBuffer& out, Number value) {
  char* p = out.Room(24);
  out.Advance(std::to_chars(p, p + 24, value).ptr);
}

void AppendReal(TextBuffer& out, double value, int digits) {
  char text[64];
  const int length = std::snprintf(text, sizeof(text), "%.*g", digits, value);
  if (length > 0) out.Append(std::string_view(text, static_cast<std::size_t>(length)));
}

// `text` between `quote`s with the MOF escapes: \\ \n \t \r \b \f, the
// quote, and other control characters as \xNNNN.
void AppendMofString(TextBuffer& out, std::wstring_view text, char quote) {
  out.Append(quote);
  out.AppendEscaped(text, 6, {0x20, static_cast<wchar_t>(quote), L'\\'}, [quote](char c, char* p) {
    char letter = 0;
    switch (c) {
      case '\\':
        letter = '\\';
        break;
      case '\n':
        letter = 'n';
        break;
      case '\t':
        letter = 't';
        break;
      case '\r':
        letter = 'r';
        break;
      case '\b':
        letter = 'b';
        break;
      case '\f':
        letter = 'f';
        break;
      default:
        if (c == quote) {
          letter = c;
        } else if (static_cast<unsigned char>(c) < 0x20u) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          const auto code = static_cast<unsigned char>(c);
          *p++ = '\\';
          *p++ = 'x';
          *p++ = '0';
          *p++ = '0';
          *p++ = kHex[code >> 4];
          *p++ = kHex[code & 0xFu];
          return p;
        } else {
          *p = c;
          return p + 1;
        }
    }
    *p++ = '\\';
    *p++ = letter;
    return p;
  });
  out.Append(quote);
}

// Integers, booleans and reals of their canonical forms; false for any
// other value.
bool AppendPlainScalar(TextBuffer& out, const VARIANT& value, CIMTYPE element) {
  switch (element) {
    case CIM_UINT32:
      if (value.vt != VT_I4) return false;
      AppendNumber(out, static_cast<std::uint32_t>(value.lVal));
      return true;
    case CIM_SINT8:
    case CIM_SINT16:
    case CIM_UINT16:
    case CIM_SINT32:
      if (value.vt != VT_I4) return false;
      AppendNumber(out, value.lVal);
      return true;
    case CIM_UINT8:
      if (value.vt != VT_UI1) return false;
      AppendNumber(out, static_cast<unsigned>(value.bVal));
      return true;
    case CIM_SINT64:
    case CIM_UINT64:
      if (value.vt != VT_BSTR) return false;
      out.AppendUtf8(TextOf(value));
      return true;
    case CIM_BOOLEAN:
      if (value.vt != VT_BOOL) return false;
      out.Append(value.boolVal != VARIANT_FALSE ? std::string_view("TRUE")
                                                : std::string_view("FALSE"));
      return true;
    case CIM_REAL32:
      if (value.vt != VT_R4) return false;
      AppendReal(out, static_cast<double>(value.fltVal), 9);
      return true;
    case CIM_REAL64:
      if (value.vt != VT_R8) return false;
      AppendReal(out, value.dblVal, 17);
      return true;
    default:
      return false;
  }
}

// An embedded object's MOF text, from the object itself; its length in
// wide characters.
std::size_t AppendObjectText(TextBuffer& out, const VARIANT& value, CIMTYPE element) {
  const std::wstring text = wmi::FormatMofValue(value, element);
  out.AppendUtf8(text);
  return text.size();
}

// A scalar's MOF value. The width in wide characters is the bytes written
// but for an embedded object's text (*width is set then).
void AppendMofScalar(TextBuffer& out, const VARIANT& value, CIMTYPE element,
                     std::size_t* width = nullptr) {
  if (value.vt == VT_NULL || value.vt == VT_EMPTY) {
    out.Append("NULL");
    return;
  }
  if (AppendPlainScalar(out, value, element)) return;
  if (value.vt == VT_BSTR) {
    AppendMofString(out, TextOf(value), '"');
  } else if (element == CIM_CHAR16 && value.vt == VT_I2) {
    const wchar_t c = static_cast<wchar_t>(static_cast<USHORT>(value.iVal));
    AppendMofString(out, std::wstring_view(&c, 1), '\'');
  } else if (value.vt == VT_UNKNOWN && value.punkVal != nullptr) {
    const std::size_t length = AppendObjectText(out, value, element);
    if (width != nullptr) *width = length;
  }
}

std::size_t AppendScalarCell(TextBuffer& out, const VARIANT& value, CIMTYPE element) {
  if (value.vt == VT_NULL || value.vt == VT_EMPTY) return 0;
  if (value.vt == VT_BSTR) {
    const std::wstring_view text = TextOf(value);
    out.AppendUtf8(text);
    return text.size();
  }
  if (element == CIM_CHAR16 && value.vt == VT_I2) {
    const wchar_t c = static_cast<wchar_t>(static_cast<USHORT>(value.iVal));
    out.AppendUtf8(std::wstring_view(&c, 1));
    return 1;
  }
  const std::size_t start = out.size();
  std::size_t width = static_cast<std::size_t>(-1);
  AppendMofScalar(out, value, element, &width);
  return width != static_cast<std::size_t>(-1) ? width : out.size() - start;
}

}  // namespace

void AppendMofValue(TextBuffer& out, const VARIANT& value, CIMTYPE type) {
  const CIMTYPE element = wmi::ElementType(type);
  if ((value.vt & VT_ARRAY) == 0 || value.parray == nullptr) {
    AppendMofScalar(out, value, element);
    return;
  }
  if (SafeArrayGetDim(value.parray) != 1) {
    out.Append("NULL");
    return;
  }
  const ArrayElements elements(value);
  out.Append('{');
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.Append(", ");
    AppendMofScalar(out, elements[i], element);
  }
  out.Append('}');
}

std::size_t AppendCell(TextBuffer& out, const VARIANT& value, CIMTYPE type) {
  const CIMTYPE element = wmi::ElementType(type);
  if ((value.vt & VT_ARRAY) == 0) return AppendScalarCell(out, value, element);
  const ArrayElements elements(value);
  out.Append('{');
  std::size_t width = 2;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) {
      out.Append(", ");
      width += 2;
    }
    width += AppendScalarCell(out, elements[i], element);
  }
  out.Append('}');
  return width;
}

}  // namespace zx::zxwmi
