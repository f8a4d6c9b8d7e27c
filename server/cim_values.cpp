#include "server/cim_values.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "compat/com/bstr.h"
#include "compat/com/safearray.h"
#include "compat/win32/text.h"
#include "compat/wmi/cim_value.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/names.h"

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

// The range of an integer type.
void IntegerRange(CIMTYPE t, long long* low, unsigned long long* high) {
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

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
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

std::string FormatReal(double value, bool single) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  std::array<char, 64> buffer{};
  const auto result = single ? std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                                             static_cast<float>(value))
                             : std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

std::wstring BstrText(const VARIANT& v) {
  if (v.vt != VT_BSTR || v.bstrVal == nullptr) return {};
  return std::wstring(v.bstrVal, SysStringLen(v.bstrVal));
}

// Element `i` of a canonical array value as a canonical scalar.
bool ArrayElement(SAFEARRAY* array, LONG i, com::Variant* out) {
  VARTYPE vt = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(array, &vt))) return false;
  com::Variant element;
  switch (vt) {
    case VT_BSTR: {
      BSTR text = nullptr;
      if (FAILED(SafeArrayGetElement(array, &i, &text))) return false;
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
      element.Attach(&inner);
      break;
    }
    default:
      return false;
  }
  *out = std::move(element);
  return true;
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
  for (LONG i = low; i <= high; ++i) {
    com::Variant element;
    if (ArrayElement(value.parray, i, &element)) elements.push_back(std::move(element));
  }
  return elements;
}

bool IsNull(const VARIANT& v) { return v.vt == VT_NULL || v.vt == VT_EMPTY; }

void WriteQualifierValue(XmlWriter& w, const VARIANT& value) {
  const auto scalar = [&](const VARIANT& v) {
    switch (v.vt) {
      case VT_BOOL:
        return std::string(v.boolVal != VARIANT_FALSE ? "TRUE" : "FALSE");
      case VT_I4:
        return std::to_string(v.lVal);
      case VT_R8:
        return FormatReal(v.dblVal, false);
      case VT_BSTR:
        return Utf8(BstrText(v));
      default:
        return std::string();
    }
  };
  if ((value.vt & VT_ARRAY) != 0) {
    w.Start("VALUE.ARRAY");
    for (const com::Variant& element : ArrayElements(value)) w.Element("VALUE", scalar(element));
    w.End();
  } else {
    w.Element("VALUE", scalar(value));
  }
}

std::string_view QualifierTypeName(VARTYPE vt) {
  switch (vt & ~VT_ARRAY) {
    case VT_BOOL:
      return "boolean";
    case VT_I4:
      return "sint32";
    case VT_R8:
      return "real64";
    default:
      return "string";
  }
}

// Qualifiers WMI keeps for itself: parameter numbering, and the direction
// flags that the parameter elements restate with their own spelling.
bool IsInternalQualifier(std::wstring_view name) {
  return wmi::NamesEqual(name, L"ID") || wmi::NamesEqual(name, L"CIMTYPE");
}

void WriteQualifiers(XmlWriter& w, const wmi::QualifierList& qualifiers,
                     bool skip_direction = false) {
  for (const wmi::Qualifier& q : qualifiers.items()) {
    if (IsInternalQualifier(q.name)) continue;
    if (skip_direction && (wmi::NamesEqual(q.name, L"in") || wmi::NamesEqual(q.name, L"out"))) {
      continue;
    }
    const std::string name = Utf8(CanonicalQualifierName(q.name));
    w.Start("QUALIFIER").Attr("NAME", name).Attr("TYPE", QualifierTypeName(q.value.vt));
    WriteQualifierValue(w, q.value);
    w.End();
  }
}

void WriteTrueQualifier(XmlWriter& w, std::string_view name) {
  w.Start("QUALIFIER").Attr("NAME", name).Attr("TYPE", "boolean");
  w.Element("VALUE", "TRUE");
  w.End();
}

// The key's own kind decides: WMI paths write numbers and booleans bare and
// everything else quoted, and keys read from CIM-XML are typed by their
// class on the way in, so the kind always says what the value is.
std::string ValueTypeOfKey(const PathKey& key) {
  switch (key.kind) {
    case PathKeyKind::Boolean:
      return "boolean";
    case PathKeyKind::SignedInt:
    case PathKeyKind::UnsignedInt:
      return "numeric";
    default:
      return "string";
  }
}

std::shared_ptr<const ClassDefinition> Resolve(const PathContext& context,
                                               std::wstring_view name_space,
                                               std::wstring_view class_name) {
  if (!context.resolve || class_name.empty()) return nullptr;
  return context.resolve(name_space, class_name);
}

std::wstring PathNamespace(const ObjectPath& path, const PathContext& context) {
  return path.namespaces.empty() ? context.name_space : path.NamespaceText();
}

}  // namespace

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
  if (name == "reference") return CIM_REFERENCE;
  if (name == "object" || name == "instance") return CIM_OBJECT;
  return CIM_ILLEGAL;
}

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
      return std::to_string(value.vt == VT_I4 ? static_cast<std::uint32_t>(value.lVal) : 0u);
    case CIM_REAL32:
      return FormatReal(value.vt == VT_R4 ? value.fltVal : 0.0F, true);
    case CIM_REAL64:
      return FormatReal(value.vt == VT_R8 ? value.dblVal : 0.0, false);
    case CIM_CHAR16: {
      const wchar_t c =
          value.vt == VT_I2 ? static_cast<wchar_t>(static_cast<std::uint16_t>(value.iVal)) : L'\0';
      return Utf8(std::wstring_view(&c, 1));
    }
    default:
      return Utf8(BstrText(value));
  }
}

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
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      base = 16;
      text.remove_prefix(2);
    }
    unsigned long long magnitude = 0;
    if (text.empty()) return mismatch();
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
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
    if (negative && magnitude != 0) {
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
    const std::wstring text = Wide(raw);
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
    return hr == WBEM_E_TYPE_MISMATCH ? mismatch()
                                      : CimStatus::FromHresult(hr, "converting a value");
  }
  *out = std::move(canonical);
  return CimStatus::Ok();
}

// ---------------------------------------------------------------------------
// Namespaces and paths

CimStatus ReadNamespace(const XmlElement& local_namespace_path, std::wstring* out) {
  std::wstring joined;
  std::size_t parts = 0;
  for (const XmlElement* ns : local_namespace_path.ChildrenNamed("NAMESPACE")) {
    const std::string* name = ns->Attribute("NAME");
    if (name == nullptr) {
      return CimStatus::Error(CIM_ERR_INVALID_NAMESPACE, "a NAMESPACE element without NAME");
    }
    std::wstring component = Wide(*name);
    std::replace(component.begin(), component.end(), L'/', L'\\');
    std::size_t start = 0;
    while (start <= component.size()) {
      const std::size_t slash = component.find(L'\\', start);
      const std::wstring_view piece = std::wstring_view(component).substr(
          start, slash == std::wstring::npos ? slash : slash - start);
      if (piece.empty()) {
        return CimStatus::Error(CIM_ERR_INVALID_NAMESPACE, "an empty namespace name");
      }
      if (!joined.empty()) joined.push_back(L'\\');
      joined.append(piece);
      ++parts;
      if (slash == std::wstring::npos) break;
      start = slash + 1;
    }
  }
  if (parts == 0) return CimStatus::Error(CIM_ERR_INVALID_NAMESPACE, "no namespace given");
  *out = std::move(joined);
  return CimStatus::Ok();
}

void WriteLocalNamespacePath(XmlWriter& w, std::wstring_view name_space) {
  w.Start("LOCALNAMESPACEPATH");
  std::size_t start = 0;
  while (start <= name_space.size()) {
    std::size_t end = name_space.find_first_of(L"\\/", start);
    if (end == std::wstring_view::npos) end = name_space.size();
    if (end > start) {
      w.Start("NAMESPACE").Attr("NAME", Utf8(name_space.substr(start, end - start))).End();
    }
    start = end + 1;
  }
  w.End();
}

namespace {

// One key's value from a KEYBINDING (or a bare KEYVALUE / VALUE.REFERENCE)
// typed by the key property when known.
CimStatus ReadKeyValue(const XmlElement& holder, std::wstring name,
                       const PropertyDefinition* property, const PathContext& context,
                       PathKey* out) {
  if (const XmlElement* ref = holder.Child("VALUE.REFERENCE")) {
    if (property != nullptr && wmi::ElementType(property->type) != CIM_REFERENCE) {
      return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                              "key " + Utf8(name) + " is not a reference");
    }
    const XmlElement* inner =
        ref->FirstChildOf({"INSTANCEPATH", "LOCALINSTANCEPATH", "INSTANCENAME"});
    if (inner == nullptr) {
      return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                              "reference key " + Utf8(name) + " holds no instance path");
    }
    ObjectPath target;
    if (CimStatus s = ReadAnyInstancePath(*inner, context, &target); !s.ok()) return s;
    *out = PathKey::Reference(std::move(name), wmi::FormatObjectPath(target));
    return CimStatus::Ok();
  }
  const XmlElement* key_value = holder.name == "KEYVALUE" ? &holder : holder.Child("KEYVALUE");
  if (key_value == nullptr) {
    return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "key " + Utf8(name) + " has no value");
  }
  const std::string& text = key_value->text;
  CIMTYPE type = CIM_ILLEGAL;
  if (property != nullptr) {
    type = wmi::ElementType(property->type);
  } else {
    const std::string* value_type = key_value->Attribute("VALUETYPE");
    const std::string* typed = key_value->Attribute("TYPE");
    if (typed != nullptr) type = CimTypeFromXmlName(*typed);
    if (type == CIM_ILLEGAL && value_type != nullptr) {
      if (*value_type == "boolean") type = CIM_BOOLEAN;
      if (*value_type == "numeric") {
        type = !Trim(text).empty() && Trim(text).front() == '-' ? CIM_SINT64 : CIM_UINT64;
      }
    }
    if (type == CIM_ILLEGAL) type = CIM_STRING;
  }
  if (type == CIM_REFERENCE) {
    // A reference written as path text.
    ObjectPath target;
    if (FAILED(wmi::ParseObjectPath(Wide(text), &target))) {
      return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                              "reference key " + Utf8(name) + " is no object path");
    }
    *out = PathKey::Reference(std::move(name), wmi::FormatObjectPath(target));
    return CimStatus::Ok();
  }
  if (type == CIM_BOOLEAN) {
    com::Variant v;
    if (CimStatus s = ParseScalar(text, CIM_BOOLEAN, &v); !s.ok()) {
      return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                              "key " + Utf8(name) + ": " + s.description);
    }
    *out = PathKey::Boolean(std::move(name), v.boolVal != VARIANT_FALSE);
    return CimStatus::Ok();
  }
  if (IsIntegerType(type)) {
    com::Variant v;
    if (CimStatus s = ParseScalar(text, type, &v); !s.ok()) {
      return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                              "key " + Utf8(name) + ": " + s.description);
    }
    const std::string_view digits = Trim(text);
    if (!digits.empty() && digits.front() == '-' && FormatScalar(v, type) != "0") {
      *out = PathKey::Signed(std::move(name), std::stoll(FormatScalar(v, type)));
    } else {
      *out = PathKey::Unsigned(std::move(name), std::stoull(FormatScalar(v, type)));
    }
    return CimStatus::Ok();
  }
  *out = PathKey::String(std::move(name), Wide(text));
  return CimStatus::Ok();
}

}  // namespace

CimStatus ReadInstanceName(const XmlElement& instance_name, std::wstring_view name_space,
                           const ClassDefinition* definition, const PathContext& context,
                           ObjectPath* out) {
  const std::string* class_attr = instance_name.Attribute("CLASSNAME");
  if (class_attr == nullptr || class_attr->empty()) {
    return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "INSTANCENAME without CLASSNAME");
  }
  if (!wmi::IsIdentifier(Wide(*class_attr))) {
    return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, *class_attr + " is no class name");
  }
  ObjectPath path;
  path.server = context.server;
  if (!wmi::SplitNamespace(name_space, &path.namespaces)) {
    return CimStatus::Error(CIM_ERR_INVALID_NAMESPACE, "bad namespace " + Utf8(name_space));
  }
  path.class_name = definition != nullptr ? definition->name() : Wide(*class_attr);

  const auto key_property = [&](std::wstring_view name) -> const PropertyDefinition* {
    if (definition == nullptr) return nullptr;
    const PropertyDefinition* p = definition->FindProperty(name);
    return (p != nullptr && p->IsKey()) ? p : nullptr;
  };

  // The one-key form without a name stands alone: beside named keys it
  // would make a path that names no key.
  bool unnamed_key = false;
  for (const XmlElement& child : instance_name.children) {
    if (child.name == "KEYBINDING") {
      if (unnamed_key) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "an unnamed key among others");
      }
      const std::string* key_name = child.Attribute("NAME");
      if (key_name == nullptr || key_name->empty()) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "KEYBINDING without NAME");
      }
      std::wstring name = Wide(*key_name);
      if (!wmi::IsIdentifier(name)) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, *key_name + " is no key name");
      }
      const PropertyDefinition* property = key_property(name);
      if (definition != nullptr && property == nullptr) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                                *key_name + " is not a key of " + Utf8(definition->name()));
      }
      if (property != nullptr) name = property->name;
      for (const PathKey& seen : path.keys) {
        if (wmi::NamesEqual(seen.name, name)) {
          return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "key " + *key_name + " given twice");
        }
      }
      PathKey key;
      if (CimStatus s = ReadKeyValue(child, std::move(name), property, context, &key); !s.ok()) {
        return s;
      }
      path.keys.push_back(std::move(key));
    } else if (child.name == "KEYVALUE" || child.name == "VALUE.REFERENCE") {
      // The one-key form without a name.
      const std::vector<const PropertyDefinition*> keys =
          definition != nullptr ? definition->KeyProperties()
                                : std::vector<const PropertyDefinition*>{};
      if (definition != nullptr && keys.size() != 1) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                                "an unnamed key for a class without exactly one key");
      }
      if (!path.keys.empty()) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "an unnamed key among others");
      }
      const PropertyDefinition* property = keys.empty() ? nullptr : keys.front();
      PathKey key;
      XmlElement holder;
      const XmlElement* source = &child;
      if (child.name == "VALUE.REFERENCE") {
        holder.name = "KEYBINDING";
        holder.children.push_back(child);
        source = &holder;
      }
      if (CimStatus s = ReadKeyValue(*source, property != nullptr ? property->name : L"", property,
                                     context, &key);
          !s.ok()) {
        return s;
      }
      path.keys.push_back(std::move(key));
      unnamed_key = true;
    }
  }
  if (definition != nullptr) {
    const std::vector<const PropertyDefinition*> keys = definition->KeyProperties();
    if (keys.empty()) {
      if (!path.keys.empty()) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                                Utf8(definition->name()) + " has no keys");
      }
      if (!definition->IsSingleton()) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                                Utf8(definition->name()) + " has no keys to name an instance by");
      }
      path.singleton = true;
    } else {
      for (const PropertyDefinition* key : keys) {
        const bool given = std::any_of(path.keys.begin(), path.keys.end(), [&](const PathKey& k) {
          return wmi::NamesEqual(k.name, key->name);
        });
        if (!given) {
          return CimStatus::Error(
              CIM_ERR_INVALID_PARAMETER,
              "key " + Utf8(key->name) + " of " + Utf8(definition->name()) + " is missing");
        }
      }
    }
  } else if (path.keys.empty()) {
    path.singleton = true;
  }
  *out = std::move(path);
  return CimStatus::Ok();
}

CimStatus ReadAnyInstancePath(const XmlElement& element, const PathContext& context,
                              ObjectPath* out) {
  std::wstring name_space = context.name_space;
  const XmlElement* instance_name = nullptr;
  if (element.name == "INSTANCEPATH") {
    const XmlElement* nsp = element.Child("NAMESPACEPATH");
    const XmlElement* local = nsp != nullptr ? nsp->Child("LOCALNAMESPACEPATH") : nullptr;
    if (local == nullptr) {
      return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "INSTANCEPATH without namespace");
    }
    if (CimStatus s = ReadNamespace(*local, &name_space); !s.ok()) return s;
    instance_name = element.Child("INSTANCENAME");
  } else if (element.name == "LOCALINSTANCEPATH") {
    const XmlElement* local = element.Child("LOCALNAMESPACEPATH");
    if (local == nullptr) {
      return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "LOCALINSTANCEPATH without namespace");
    }
    if (CimStatus s = ReadNamespace(*local, &name_space); !s.ok()) return s;
    instance_name = element.Child("INSTANCENAME");
  } else if (element.name == "INSTANCENAME") {
    instance_name = &element;
  }
  if (instance_name == nullptr) {
    return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "no INSTANCENAME in " + element.name);
  }
  const std::string* class_attr = instance_name->Attribute("CLASSNAME");
  const auto definition =
      Resolve(context, name_space, class_attr != nullptr ? Wide(*class_attr) : L"");
  return ReadInstanceName(*instance_name, name_space, definition.get(), context, out);
}

void WriteInstanceName(XmlWriter& w, const ObjectPath& path, const ClassDefinition* definition,
                       const PathContext& context) {
  w.Start("INSTANCENAME").Attr("CLASSNAME", Utf8(path.class_name));
  for (const PathKey& key : path.keys) {
    const PropertyDefinition* property = nullptr;
    if (definition != nullptr) {
      property = definition->FindProperty(key.name);
      // The unnamed form Class="v" names the class's only key.
      const auto keys = definition->KeyProperties();
      if (property == nullptr && key.name.empty() && keys.size() == 1) property = keys.front();
    }
    const bool is_reference =
        key.kind == PathKeyKind::Reference ||
        (property != nullptr && wmi::ElementType(property->type) == CIM_REFERENCE);
    const std::wstring& name = property != nullptr ? property->name : key.name;
    // A key without a name goes out in DSP0201's one-key form: the value
    // right inside INSTANCENAME.
    if (!name.empty()) w.Start("KEYBINDING").Attr("NAME", Utf8(name));
    if (is_reference) {
      WriteReference(w, key.text, context);
    } else {
      w.Start("KEYVALUE").Attr("VALUETYPE", ValueTypeOfKey(key));
      w.Text(Utf8(key.text));
      w.End();
    }
    if (!name.empty()) w.End();
  }
  w.End();
}

void WriteLocalInstancePath(XmlWriter& w, const ObjectPath& path, const ClassDefinition* definition,
                            const PathContext& context) {
  w.Start("LOCALINSTANCEPATH");
  WriteLocalNamespacePath(w, PathNamespace(path, context));
  WriteInstanceName(w, path, definition, context);
  w.End();
}

void WriteInstancePath(XmlWriter& w, const ObjectPath& path, const ClassDefinition* definition,
                       const PathContext& context) {
  w.Start("INSTANCEPATH");
  w.Start("NAMESPACEPATH");
  w.Element("HOST", context.host);
  WriteLocalNamespacePath(w, PathNamespace(path, context));
  w.End();
  WriteInstanceName(w, path, definition, context);
  w.End();
}

void WriteReference(XmlWriter& w, std::wstring_view wmi_path, const PathContext& context) {
  w.Start("VALUE.REFERENCE");
  ObjectPath target;
  if (SUCCEEDED(wmi::ParseObjectPath(wmi_path, &target)) && !target.class_name.empty()) {
    const auto definition = Resolve(context, PathNamespace(target, context), target.class_name);
    WriteLocalInstancePath(w, target, definition.get(), context);
  } else {
    w.Start("INSTANCENAME").Attr("CLASSNAME", "").End();
  }
  w.End();
}

// ---------------------------------------------------------------------------
// Values, instances and classes

bool ObjectFilter::Wants(const PropertyDefinition& property, std::wstring_view class_name) const {
  if (wmi::IsSystemName(property.name)) return false;
  if (local_only && !property.origin.empty() && !wmi::NamesEqual(property.origin, class_name)) {
    return false;
  }
  if (shallow_class && shallow_class->FindProperty(property.name) == nullptr) return false;
  if (has_property_list) {
    return std::any_of(property_list.begin(), property_list.end(),
                       [&](const std::wstring& n) { return wmi::NamesEqual(n, property.name); });
  }
  return true;
}

namespace {

void WriteEmbeddedText(XmlWriter& w, const VARIANT& value, const PathContext& context) {
  std::string inner;
  if (value.vt == VT_UNKNOWN && value.punkVal != nullptr) {
    com::ComPtr<IWbemClassObject> object;
    if (SUCCEEDED(value.punkVal->QueryInterface(IID_IWbemClassObject, object.PutVoid()))) {
      XmlWriter nested(&inner);
      ObjectFilter all;
      wmi::ObjectSnapshot snapshot;
      if (SUCCEEDED(wmi::SnapshotObject(object.Get(), &snapshot)) && snapshot.is_class) {
        WriteClass(nested, *snapshot.definition, all, context);
      } else {
        (void)WriteInstance(nested, object.Get(), all, context);
      }
    }
  }
  w.Element("VALUE", inner);
}

}  // namespace

void WriteValue(XmlWriter& w, const VARIANT& value, CIMTYPE type, const PathContext& context) {
  if (IsNull(value)) return;
  const CIMTYPE element = wmi::ElementType(type);
  if (wmi::IsArrayType(type)) {
    const std::vector<com::Variant> elements = ArrayElements(value);
    if (element == CIM_REFERENCE) {
      w.Start("VALUE.REFARRAY");
      for (const com::Variant& e : elements) WriteReference(w, BstrText(e), context);
      w.End();
      return;
    }
    w.Start("VALUE.ARRAY");
    for (const com::Variant& e : elements) {
      if (element == CIM_OBJECT) {
        WriteEmbeddedText(w, e, context);
      } else {
        w.Element("VALUE", FormatScalar(e, element));
      }
    }
    w.End();
    return;
  }
  if (element == CIM_REFERENCE) {
    WriteReference(w, BstrText(value), context);
  } else if (element == CIM_OBJECT) {
    WriteEmbeddedText(w, value, context);
  } else {
    w.Element("VALUE", FormatScalar(value, element));
  }
}

namespace {

void WriteProperty(XmlWriter& w, const PropertyDefinition& property, const VARIANT* value,
                   const ObjectFilter& filter, const PathContext& context,
                   const wmi::QualifierList* qualifiers) {
  const CIMTYPE element = wmi::ElementType(property.type);
  const bool array = wmi::IsArrayType(property.type);
  const std::string name = Utf8(property.name);
  if (element == CIM_REFERENCE && !array) {
    w.Start("PROPERTY.REFERENCE").Attr("NAME", name);
    if (!property.class_ref.empty()) w.Attr("REFERENCECLASS", Utf8(property.class_ref));
  } else {
    w.Start(array ? "PROPERTY.ARRAY" : "PROPERTY").Attr("NAME", name);
    w.Attr("TYPE",
           element == CIM_REFERENCE || element == CIM_OBJECT ? "string" : XmlTypeName(element));
  }
  if (filter.include_class_origin && !property.origin.empty()) {
    w.Attr("CLASSORIGIN", Utf8(property.origin));
  }
  if (element == CIM_OBJECT) w.Attr("EmbeddedObject", "object");
  if (filter.include_qualifiers && qualifiers != nullptr) WriteQualifiers(w, *qualifiers);
  if (value != nullptr) WriteValue(w, *value, property.type, context);
  w.End();
}

}  // namespace

CimStatus WriteInstance(XmlWriter& w, IWbemClassObject* instance, const ObjectFilter& filter,
                        const PathContext& context) {
  wmi::ObjectSnapshot snapshot;
  const HRESULT hr = wmi::SnapshotObject(instance, &snapshot);
  if (FAILED(hr) || !snapshot.definition) {
    return CimStatus::FromHresult(FAILED(hr) ? hr : WBEM_E_INVALID_OBJECT, "reading an instance");
  }
  const ClassDefinition& definition = *snapshot.definition;
  w.Start("INSTANCE").Attr("CLASSNAME", Utf8(definition.name()));
  const auto& properties = definition.properties();
  for (std::size_t i = 0; i < properties.size(); ++i) {
    const PropertyDefinition& property = properties[i];
    if (!filter.Wants(property, definition.name())) continue;
    const VARIANT* value = i < snapshot.values.size() ? &snapshot.values[i] : nullptr;
    WriteProperty(w, property, value, filter, context, &property.qualifiers);
  }
  w.End();
  return CimStatus::Ok();
}

bool InstancePathOf(IWbemClassObject* instance, ObjectPath* out) {
  return SUCCEEDED(wmi::GetObjectPath(instance, out));
}

bool WriteInstanceNameOf(XmlWriter& w, IWbemClassObject* instance, const PathContext& context) {
  ObjectPath path;
  if (!InstancePathOf(instance, &path)) return false;
  const auto definition = wmi::GetClassDefinition(instance);
  WriteInstanceName(w, path, definition.get(), context);
  return true;
}

std::wstring CanonicalQualifierName(std::wstring_view name) {
  static constexpr std::array<std::wstring_view, 40> kStandard = {
      L"Abstract",
      L"Aggregate",
      L"Aggregation",
      L"ArrayType",
      L"Association",
      L"BitMap",
      L"BitValues",
      L"Composition",
      L"Counter",
      L"Deprecated",
      L"Description",
      L"DisplayName",
      L"EmbeddedInstance",
      L"EmbeddedObject",
      L"Exception",
      L"Experimental",
      L"Gauge",
      L"In",
      L"Indication",
      L"Key",
      L"MappingStrings",
      L"Max",
      L"MaxLen",
      L"MaxValue",
      L"Min",
      L"MinLen",
      L"MinValue",
      L"ModelCorrespondence",
      L"OctetString",
      L"Out",
      L"Override",
      L"Propagated",
      L"Read",
      L"Required",
      L"Static",
      L"Terminal",
      L"Units",
      L"ValueMap",
      L"Values",
      L"Write",
  };
  for (std::wstring_view standard : kStandard) {
    if (wmi::NamesEqual(standard, name)) return std::wstring(standard);
  }
  return std::wstring(name);
}

std::vector<MethodParameter> MethodParameters(const wmi::MethodDefinition& method) {
  struct Ordered {
    LONG id;
    MethodParameter parameter;
  };
  std::vector<Ordered> ordered;
  const auto id_of = [](const PropertyDefinition& p) -> LONG {
    const wmi::Qualifier* q = p.qualifiers.Find(L"ID");
    return (q != nullptr && q->value.vt == VT_I4) ? q->value.lVal
                                                  : std::numeric_limits<LONG>::max();
  };
  const auto add = [&](const ClassDefinition* signature, bool in) {
    if (signature == nullptr) return;
    for (const PropertyDefinition& p : signature->properties()) {
      if (!in && wmi::NamesEqual(p.name, wmi::kReturnValueName)) continue;
      auto it = std::find_if(ordered.begin(), ordered.end(), [&](const Ordered& o) {
        return wmi::NamesEqual(o.parameter.name, p.name);
      });
      if (it == ordered.end()) {
        Ordered o{id_of(p), {}};
        o.parameter.name = p.name;
        o.parameter.type = p.type;
        o.parameter.class_ref = p.class_ref;
        o.parameter.qualifiers = &p.qualifiers;
        ordered.push_back(std::move(o));
        it = std::prev(ordered.end());
      }
      (in ? it->parameter.in : it->parameter.out) = true;
    }
  };
  add(method.in_signature.get(), true);
  add(method.out_signature.get(), false);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Ordered& a, const Ordered& b) { return a.id < b.id; });
  std::vector<MethodParameter> result;
  result.reserve(ordered.size());
  for (Ordered& o : ordered) result.push_back(std::move(o.parameter));
  return result;
}

CIMTYPE MethodReturnType(const wmi::MethodDefinition& method) {
  if (!method.out_signature) return CIM_EMPTY;
  const PropertyDefinition* result = method.out_signature->FindProperty(wmi::kReturnValueName);
  return result == nullptr ? CIM_EMPTY : result->type;
}

void WriteClass(XmlWriter& w, const ClassDefinition& definition, const ObjectFilter& filter,
                const PathContext& context) {
  w.Start("CLASS").Attr("NAME", Utf8(definition.name()));
  if (!definition.superclass().empty()) w.Attr("SUPERCLASS", Utf8(definition.superclass()));
  if (filter.include_qualifiers) {
    wmi::QualifierList own;
    for (const wmi::Qualifier& q : definition.qualifiers().items()) {
      if (!filter.local_only || !q.propagated) (void)own.Set(q.name, q.value, q.flavor);
    }
    WriteQualifiers(w, own);
  }
  for (const PropertyDefinition& property : definition.properties()) {
    if (!filter.Wants(property, definition.name())) continue;
    WriteProperty(w, property, &property.default_value, filter, context, &property.qualifiers);
  }
  for (const wmi::MethodDefinition& method : definition.methods()) {
    if (filter.local_only && !method.origin.empty() &&
        !wmi::NamesEqual(method.origin, definition.name())) {
      continue;
    }
    w.Start("METHOD").Attr("NAME", Utf8(method.name));
    const CIMTYPE return_type = MethodReturnType(method);
    if (return_type != CIM_EMPTY) w.Attr("TYPE", XmlTypeName(wmi::ElementType(return_type)));
    if (filter.include_class_origin && !method.origin.empty()) {
      w.Attr("CLASSORIGIN", Utf8(method.origin));
    }
    if (filter.include_qualifiers) WriteQualifiers(w, method.qualifiers);
    for (const MethodParameter& p : MethodParameters(method)) {
      const CIMTYPE element = wmi::ElementType(p.type);
      const bool array = wmi::IsArrayType(p.type);
      const std::string name = Utf8(p.name);
      if (element == CIM_REFERENCE) {
        w.Start(array ? "PARAMETER.REFARRAY" : "PARAMETER.REFERENCE").Attr("NAME", name);
        if (!p.class_ref.empty()) w.Attr("REFERENCECLASS", Utf8(p.class_ref));
      } else {
        w.Start(array ? "PARAMETER.ARRAY" : "PARAMETER").Attr("NAME", name);
        w.Attr("TYPE", element == CIM_OBJECT ? "string" : XmlTypeName(element));
      }
      if (filter.include_qualifiers) {
        if (p.in) WriteTrueQualifier(w, "In");
        if (p.out) WriteTrueQualifier(w, "Out");
        if (p.qualifiers != nullptr) WriteQualifiers(w, *p.qualifiers, true);
      }
      w.End();
    }
    w.End();
  }
  w.End();
}

// ---------------------------------------------------------------------------
// Reading values and instances

namespace {

CimStatus ReadReferenceText(const XmlElement& value_reference, const PathContext& context,
                            std::wstring* out) {
  const XmlElement* inner =
      value_reference.FirstChildOf({"INSTANCEPATH", "LOCALINSTANCEPATH", "INSTANCENAME"});
  if (inner == nullptr) {
    return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "a reference without an instance path");
  }
  ObjectPath path;
  if (CimStatus s = ReadAnyInstancePath(*inner, context, &path); !s.ok()) return s;
  *out = wmi::FormatObjectPath(path);
  return CimStatus::Ok();
}

// A reference written as WMI path text is checked and typed as one written
// as VALUE.REFERENCE is: through the same INSTANCENAME reading, so that both
// forms accept the same paths.
CimStatus ReadReferencePathText(std::string_view text, const PathContext& context,
                                std::wstring* out) {
  ObjectPath path;
  if (FAILED(wmi::ParseObjectPath(Wide(text), &path)) || path.class_name.empty()) {
    return CimStatus::Error(CIM_ERR_TYPE_MISMATCH, "a reference value is no object path");
  }
  std::string element;
  XmlWriter w(&element);
  const auto definition = Resolve(context, PathNamespace(path, context), path.class_name);
  WriteLocalInstancePath(w, path, definition.get(), context);
  XmlElement parsed;
  if (!ParseXml(element, XmlLimits{}, &parsed).ok()) {
    return CimStatus::Error(CIM_ERR_TYPE_MISMATCH, "a reference value is no object path");
  }
  ObjectPath typed;
  if (CimStatus s = ReadAnyInstancePath(parsed, context, &typed); !s.ok()) return s;
  *out = wmi::FormatObjectPath(typed);
  return CimStatus::Ok();
}

// Embedded objects as input would need their class from the text itself;
// no class of ours takes one, so they are refused plainly.
CimStatus RefuseEmbedded() {
  return CimStatus::Error(CIM_ERR_NOT_SUPPORTED, "embedded objects are not accepted as input");
}

}  // namespace

CimStatus ReadValue(const XmlElement& holder, CIMTYPE type, const PathContext& context,
                    com::Variant* out) {
  const CIMTYPE element = wmi::ElementType(type);
  const XmlElement* value = holder.FirstChildOf(
      {"VALUE", "VALUE.ARRAY", "VALUE.REFERENCE", "VALUE.REFARRAY", "VALUE.NULL"});
  if (value == nullptr || value->name == "VALUE.NULL") {
    *out = com::Variant::Null();
    return CimStatus::Ok();
  }
  if (!wmi::IsArrayType(type)) {
    if (element == CIM_REFERENCE) {
      std::wstring text;
      if (value->name == "VALUE.REFERENCE") {
        if (CimStatus s = ReadReferenceText(*value, context, &text); !s.ok()) return s;
      } else if (value->name == "VALUE") {
        if (CimStatus s = ReadReferencePathText(value->text, context, &text); !s.ok()) return s;
      } else {
        return CimStatus::Error(CIM_ERR_TYPE_MISMATCH, "an array where a reference belongs");
      }
      *out = com::Variant(std::wstring_view(text));
      return CimStatus::Ok();
    }
    if (value->name != "VALUE") {
      return CimStatus::Error(CIM_ERR_TYPE_MISMATCH, value->name + " where a single value belongs");
    }
    if (element == CIM_OBJECT) return RefuseEmbedded();
    return ParseScalar(value->text, element, out);
  }
  // Arrays.
  if (value->name != "VALUE.ARRAY" && value->name != "VALUE.REFARRAY") {
    return CimStatus::Error(CIM_ERR_TYPE_MISMATCH, value->name + " where an array belongs");
  }
  std::vector<com::Variant> elements;
  for (const XmlElement& item : value->children) {
    com::Variant v;
    if (item.name == "VALUE.NULL") {
      return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "arrays cannot hold NULL elements");
    }
    if (element == CIM_REFERENCE) {
      std::wstring text;
      if (item.name != "VALUE.REFERENCE") continue;
      if (CimStatus s = ReadReferenceText(item, context, &text); !s.ok()) return s;
      v = com::Variant(std::wstring_view(text));
    } else {
      if (item.name != "VALUE") continue;
      if (element == CIM_OBJECT) return RefuseEmbedded();
      if (CimStatus s = ParseScalar(item.text, element, &v); !s.ok()) return s;
    }
    elements.push_back(std::move(v));
  }
  com::SafeArray array(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(elements.size())));
  if (!array) return CimStatus::Error(CIM_ERR_FAILED, "out of memory");
  for (LONG i = 0; i < static_cast<LONG>(elements.size()); ++i) {
    if (FAILED(SafeArrayPutElement(array.Get(), &i, &elements[static_cast<std::size_t>(i)]))) {
      return CimStatus::Error(CIM_ERR_FAILED, "out of memory");
    }
  }
  com::Variant given = com::Variant::AdoptArray(array.Detach());
  com::Variant canonical;
  const HRESULT hr = wmi::CoerceToCim(&given, type, &canonical);
  if (FAILED(hr)) return CimStatus::FromHresult(hr, "converting an array");
  *out = std::move(canonical);
  return CimStatus::Ok();
}

CimStatus ReadInstanceProperties(const XmlElement& instance, const ClassDefinition& definition,
                                 const PathContext& context, std::vector<PropertyValue>* out) {
  std::vector<PropertyValue> values;
  for (const XmlElement& child : instance.children) {
    const bool scalar = child.name == "PROPERTY";
    const bool array = child.name == "PROPERTY.ARRAY";
    const bool reference = child.name == "PROPERTY.REFERENCE";
    if (!scalar && !array && !reference) continue;
    const std::string* name = child.Attribute("NAME");
    if (name == nullptr)
      return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "a property without NAME");
    const std::optional<std::size_t> index = definition.PropertyIndex(Wide(*name));
    if (!index || wmi::IsSystemName(Wide(*name))) {
      return CimStatus::Error(CIM_ERR_NO_SUCH_PROPERTY,
                              Utf8(definition.name()) + " has no property " + *name);
    }
    const PropertyDefinition& property = definition.properties()[*index];
    const CIMTYPE element = wmi::ElementType(property.type);
    const bool want_array = wmi::IsArrayType(property.type);
    const bool want_reference = element == CIM_REFERENCE && !want_array;
    if (want_array != array || want_reference != reference) {
      return CimStatus::Error(CIM_ERR_TYPE_MISMATCH, "property " + *name + " is sent as " +
                                                         child.name + " but is of another kind");
    }
    if (const std::string* type = child.Attribute("TYPE"); type != nullptr && !reference) {
      const CIMTYPE sent = CimTypeFromXmlName(*type);
      const bool embedded_as_string = element == CIM_OBJECT && sent == CIM_STRING;
      if (sent != element && !embedded_as_string) {
        return CimStatus::Error(
            CIM_ERR_TYPE_MISMATCH,
            "property " + *name + " is " + std::string(XmlTypeName(element)) + ", not " + *type);
      }
    }
    for (const PropertyValue& seen : values) {
      if (seen.index == *index) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "property " + *name + " given twice");
      }
    }
    PropertyValue pv;
    pv.index = *index;
    if (CimStatus s = ReadValue(child, property.type, context, &pv.value); !s.ok()) {
      return CimStatus::Error(s.code, "property " + *name + ": " + s.description);
    }
    values.push_back(std::move(pv));
  }
  *out = std::move(values);
  return CimStatus::Ok();
}

namespace {

CimStatus ReadQualifiers(const XmlElement& holder, wmi::QualifierList* out, bool* in = nullptr,
                         bool* out_dir = nullptr) {
  for (const XmlElement* q : holder.ChildrenNamed("QUALIFIER")) {
    const std::string* name = q->Attribute("NAME");
    const std::string* type = q->Attribute("TYPE");
    if (name == nullptr || type == nullptr) continue;
    CIMTYPE t = CimTypeFromXmlName(*type);
    if (t == CIM_ILLEGAL || t == CIM_REFERENCE || t == CIM_OBJECT) continue;
    // Qualifier values are kept as boolean, sint32, real64 or string.
    if (IsIntegerType(t)) t = CIM_SINT64;
    if (t == CIM_REAL32) t = CIM_REAL64;
    if (t == CIM_DATETIME || t == CIM_CHAR16) t = CIM_STRING;
    const bool is_array = q->Child("VALUE.ARRAY") != nullptr;
    com::Variant value;
    if (CimStatus s = ReadValue(*q, is_array ? (t | CIM_FLAG_ARRAY) : t, PathContext{}, &value);
        !s.ok()) {
      continue;
    }
    if (IsNull(value)) continue;
    if (value.vt == VT_BSTR && t == CIM_SINT64) {
      // 64-bit text: qualifiers hold 32-bit integers.
      com::Variant narrowed;
      const long long n = std::stoll(BstrText(value));
      narrowed = com::Variant(static_cast<int>(std::clamp<long long>(
          n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max())));
      value = std::move(narrowed);
    }
    const std::wstring qname = Wide(*name);
    if (in != nullptr && wmi::NamesEqual(qname, L"In")) {
      *in = value.vt == VT_BOOL && value.boolVal != VARIANT_FALSE;
      continue;
    }
    if (out_dir != nullptr && wmi::NamesEqual(qname, L"Out")) {
      *out_dir = value.vt == VT_BOOL && value.boolVal != VARIANT_FALSE;
      continue;
    }
    (void)out->Set(qname, value);
  }
  return CimStatus::Ok();
}

}  // namespace

CimStatus ReadClass(const XmlElement& class_element, const ClassDefinition* superclass,
                    std::wstring_view name_space, std::wstring_view server,
                    const PathContext& context, std::shared_ptr<ClassDefinition>* out) {
  const std::string* name = class_element.Attribute("NAME");
  if (name == nullptr || name->empty()) {
    return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "CLASS without NAME");
  }
  auto definition = superclass != nullptr
                        ? std::make_shared<ClassDefinition>(Wide(*name), *superclass)
                        : std::make_shared<ClassDefinition>(Wide(*name));
  ReadQualifiers(class_element, &definition->qualifiers());
  for (const XmlElement& child : class_element.children) {
    const bool scalar = child.name == "PROPERTY";
    const bool array = child.name == "PROPERTY.ARRAY";
    const bool reference = child.name == "PROPERTY.REFERENCE";
    if (!scalar && !array && !reference) continue;
    const std::string* pname = child.Attribute("NAME");
    if (pname == nullptr) continue;
    PropertyDefinition property;
    property.name = Wide(*pname);
    if (reference) {
      property.type = CIM_REFERENCE;
      if (const std::string* rc = child.Attribute("REFERENCECLASS")) property.class_ref = Wide(*rc);
    } else {
      const std::string* type = child.Attribute("TYPE");
      CIMTYPE t = type != nullptr ? CimTypeFromXmlName(*type) : CIM_ILLEGAL;
      if (const std::string* eo = child.Attribute("EmbeddedObject"); eo != nullptr) t = CIM_OBJECT;
      if (t == CIM_ILLEGAL) continue;
      property.type = array ? (t | CIM_FLAG_ARRAY) : t;
    }
    ReadQualifiers(child, &property.qualifiers);
    if (wmi::ElementType(property.type) != CIM_OBJECT) {
      com::Variant value;
      if (ReadValue(child, property.type, context, &value).ok()) property.default_value = value;
    }
    if (const PropertyDefinition* inherited = definition->FindProperty(property.name)) {
      property.type = inherited->type;
    }
    (void)definition->AddProperty(std::move(property));
  }
  for (const XmlElement* method : class_element.ChildrenNamed("METHOD")) {
    const std::string* mname = method->Attribute("NAME");
    if (mname == nullptr) continue;
    CIMTYPE return_type = CIM_EMPTY;
    if (const std::string* type = method->Attribute("TYPE")) {
      return_type = CimTypeFromXmlName(*type);
      if (return_type == CIM_ILLEGAL) return_type = CIM_EMPTY;
    }
    std::vector<wmi::ParameterDefinition> parameters;
    for (const XmlElement& p : method->children) {
      const bool plain = p.name == "PARAMETER";
      const bool parray = p.name == "PARAMETER.ARRAY";
      const bool pref = p.name == "PARAMETER.REFERENCE";
      const bool prefarray = p.name == "PARAMETER.REFARRAY";
      if (!plain && !parray && !pref && !prefarray) continue;
      const std::string* pname = p.Attribute("NAME");
      if (pname == nullptr) continue;
      wmi::ParameterDefinition parameter;
      parameter.name = Wide(*pname);
      if (pref || prefarray) {
        parameter.type = CIM_REFERENCE;
        if (const std::string* rc = p.Attribute("REFERENCECLASS")) parameter.class_ref = Wide(*rc);
      } else {
        const std::string* type = p.Attribute("TYPE");
        const CIMTYPE t = type != nullptr ? CimTypeFromXmlName(*type) : CIM_ILLEGAL;
        if (t == CIM_ILLEGAL) continue;
        parameter.type = t;
      }
      if (parray || prefarray) parameter.type |= CIM_FLAG_ARRAY;
      bool in = false;
      bool out_dir = false;
      ReadQualifiers(p, &parameter.qualifiers, &in, &out_dir);
      // Without direction qualifiers a parameter is an in-parameter
      // (DSP0004: In defaults to true).
      parameter.in = in || !out_dir;
      parameter.out = out_dir;
      parameters.push_back(std::move(parameter));
    }
    wmi::QualifierList qualifiers;
    ReadQualifiers(*method, &qualifiers);
    (void)definition->AddMethod(Wide(*mname), return_type, std::move(parameters),
                                std::move(qualifiers));
  }
  definition->SetLocation(std::wstring(server), std::wstring(name_space));
  *out = std::move(definition);
  return CimStatus::Ok();
}

}  // namespace zx::cimxml
