#include "cimom/object_query.h"

#include <cerrno>
#include <cmath>
#include <cwctype>
#include <limits>

#include "compat/com/bstr.h"
#include "compat/com/variant.h"
#include "compat/win32/text.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/names.h"
#include "compat/wmi/object_path_text.h"

namespace zx::cimom {

namespace {

using com::ComPtr;
using com::Variant;

constexpr const wchar_t* kSystemProperties[] = {
    L"__GENUS",          L"__CLASS",      L"__SUPERCLASS", L"__DYNASTY",   L"__RELPATH",
    L"__PROPERTY_COUNT", L"__DERIVATION", L"__SERVER",     L"__NAMESPACE", L"__PATH",
};

// The "no WQL value" of arrays and embedded objects: NaN is neither equal,
// unequal, smaller nor larger than anything, and is not NULL.
wmi::WqlValue Incomparable() { return std::numeric_limits<double>::quiet_NaN(); }

bool ParseDecimal(std::wstring_view text, bool want_signed, wmi::WqlValue* out) {
  if (text.empty() || text.size() > 32) return false;
  std::wstring copy(text);
  wchar_t* end = nullptr;
  errno = 0;
  if (want_signed) {
    const long long value = std::wcstoll(copy.c_str(), &end, 10);
    if (errno != 0 || end == copy.c_str() || *end != L'\0') return false;
    *out = static_cast<std::int64_t>(value);
  } else {
    if (copy[0] == L'-') return false;
    const unsigned long long value = std::wcstoull(copy.c_str(), &end, 10);
    if (errno != 0 || end == copy.c_str() || *end != L'\0') return false;
    *out = static_cast<std::uint64_t>(value);
  }
  return true;
}

std::wstring_view BstrText(const VARIANT& value) {
  return {value.bstrVal == nullptr ? L"" : value.bstrVal, SysStringLen(value.bstrVal)};
}

// By the VARIANT alone, for objects that give no CIM type.
wmi::WqlValue FromVariant(const VARIANT& value) {
  switch (value.vt) {
    case VT_I1:
      return static_cast<std::int64_t>(value.cVal);
    case VT_I2:
      return static_cast<std::int64_t>(value.iVal);
    case VT_I4:
    case VT_INT:
      return static_cast<std::int64_t>(value.lVal);
    case VT_I8:
      return static_cast<std::int64_t>(value.llVal);
    case VT_UI1:
      return static_cast<std::uint64_t>(value.bVal);
    case VT_UI2:
      return static_cast<std::uint64_t>(value.uiVal);
    case VT_UI4:
    case VT_UINT:
      return static_cast<std::uint64_t>(value.ulVal);
    case VT_UI8:
      return static_cast<std::uint64_t>(value.ullVal);
    case VT_R4:
      return static_cast<double>(value.fltVal);
    case VT_R8:
      return value.dblVal;
    case VT_BOOL:
      return value.boolVal != VARIANT_FALSE;
    case VT_BSTR:
      return std::wstring(BstrText(value));
    default:
      return Incomparable();
  }
}

wmi::WqlValue FromCim(const VARIANT& value, CIMTYPE type) {
  if (value.vt == VT_NULL || value.vt == VT_EMPTY) return std::monostate{};
  if (wmi::IsArrayType(type) || (value.vt & VT_ARRAY) != 0) return Incomparable();
  switch (type) {
    case CIM_SINT8:
    case CIM_SINT16:
    case CIM_SINT32:
      if (value.vt == VT_I4) return static_cast<std::int64_t>(value.lVal);
      break;
    case CIM_UINT8:
      if (value.vt == VT_UI1) return static_cast<std::uint64_t>(value.bVal);
      break;
    case CIM_UINT16:
    case CIM_UINT32:
      // WMI carries both in VT_I4: uint16 zero-extended, uint32 bit for bit.
      if (value.vt == VT_I4) return static_cast<std::uint64_t>(static_cast<ULONG>(value.lVal));
      break;
    case CIM_SINT64:
    case CIM_UINT64:
      if (value.vt == VT_BSTR) {
        wmi::WqlValue number;
        if (ParseDecimal(BstrText(value), type == CIM_SINT64, &number)) return number;
        return Incomparable();
      }
      break;
    case CIM_CHAR16:
      if (value.vt == VT_I2) {
        return std::wstring(1, static_cast<wchar_t>(static_cast<USHORT>(value.iVal)));
      }
      break;
    case CIM_OBJECT:
      return Incomparable();
    default:
      break;
  }
  return FromVariant(value);
}

}  // namespace

bool ObjectLookup::Get(std::wstring_view name, wmi::WqlValue* value) const {
  if (object_ == nullptr) return false;
  if (const std::size_t dot = name.find(L'.'); dot != std::wstring_view::npos) {
    // Embedded.Property: the property of the object the first one holds; a
    // NULL embedded object makes the property NULL.
    const std::wstring outer(name.substr(0, dot));
    Variant raw;
    if (FAILED(object_->Get(outer.c_str(), 0, &raw, nullptr, nullptr))) return false;
    if (raw.vt == VT_NULL || raw.vt == VT_EMPTY) {
      *value = std::monostate{};
      return true;
    }
    ComPtr<IWbemClassObject> embedded;
    if (raw.vt != VT_UNKNOWN || raw.punkVal == nullptr ||
        FAILED(raw.punkVal->QueryInterface(IID_IWbemClassObject, embedded.PutVoid()))) {
      return false;
    }
    return ObjectLookup(embedded.Get(), schema_).Get(name.substr(dot + 1), value);
  }
  const std::wstring key(name);
  Variant raw;
  CIMTYPE type = CIM_EMPTY;
  if (FAILED(object_->Get(key.c_str(), 0, &raw, &type, nullptr))) return false;
  *value = type == CIM_EMPTY
               ? (raw.vt == VT_NULL || raw.vt == VT_EMPTY ? wmi::WqlValue{} : FromVariant(raw))
               : FromCim(raw, type);
  return true;
}

bool ObjectLookup::IsA(std::wstring_view property, std::wstring_view class_name) const {
  if (object_ == nullptr) return false;
  auto object_is = [&](IWbemClassObject* object) {
    Variant own;
    if (SUCCEEDED(object->Get(L"__CLASS", 0, &own, nullptr, nullptr)) && own.vt == VT_BSTR &&
        wmi::NamesEqual(BstrText(own), class_name)) {
      return true;
    }
    const std::wstring ancestor(class_name);
    return object->InheritsFrom(ancestor.c_str()) == WBEM_S_NO_ERROR;
  };
  if (wmi::NamesEqual(property, L"__THIS")) return object_is(object_);
  const std::wstring key(property);
  Variant raw;
  CIMTYPE type = CIM_EMPTY;
  if (FAILED(object_->Get(key.c_str(), 0, &raw, &type, nullptr))) return false;
  if (raw.vt == VT_UNKNOWN && raw.punkVal != nullptr) {
    ComPtr<IWbemClassObject> embedded;
    if (FAILED(raw.punkVal->QueryInterface(IID_IWbemClassObject, embedded.PutVoid()))) {
      return false;
    }
    return object_is(embedded.Get());
  }
  if (type == CIM_REFERENCE && raw.vt == VT_BSTR && schema_ != nullptr) {
    wmi::ObjectPath path;
    if (FAILED(wmi::ParseObjectPath(BstrText(raw), &path))) return false;
    return schema_->IsA(path.class_name, class_name);
  }
  return false;
}

bool IsQueryableProperty(const wmi::ClassDefinition& definition, std::wstring_view name) {
  if (wmi::IsSystemName(name)) {
    for (const wchar_t* system : kSystemProperties) {
      if (wmi::NamesEqual(system, name)) return true;
    }
    return wmi::NamesEqual(name, L"__THIS");
  }
  return definition.FindProperty(name) != nullptr;
}

HRESULT Projection::Apply(IWbemClassObject* object, ComPtr<IWbemClassObject>* out) {
  const auto source = wmi::GetClassDefinition(object);
  if (!source) {
    *out = ComPtr<IWbemClassObject>(object);
    return S_OK;
  }
  ComPtr<IWbemClassObject> reduced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = classes_[FoldName(source->name())];
    if (!slot) {
      auto definition = std::make_shared<wmi::ClassDefinition>(source->name());
      definition->qualifiers() = source->qualifiers();
      for (const wmi::PropertyDefinition& property : source->properties()) {
        bool wanted = property.IsKey();
        for (const std::wstring& name : properties_) {
          wanted = wanted || wmi::NamesEqual(name, property.name);
        }
        if (!wanted) continue;
        wmi::PropertyDefinition copy = property;
        copy.default_value = Variant::Null();
        if (const HRESULT hr = definition->AddProperty(std::move(copy)); FAILED(hr)) return hr;
      }
      definition->SetLocation(source->server(), source->name_space());
      if (const HRESULT hr = wmi::CreateClassObject(definition, &slot); FAILED(hr)) return hr;
    }
    reduced = slot;
  }
  const auto reduced_definition = wmi::GetClassDefinition(reduced.Get());
  ComPtr<IWbemClassObject> copy;
  if (const HRESULT hr = reduced->SpawnInstance(0, &copy); FAILED(hr)) return hr;
  for (const wmi::PropertyDefinition& property : reduced_definition->properties()) {
    Variant value;
    if (FAILED(object->Get(property.name.c_str(), 0, &value, nullptr, nullptr)) ||
        value.vt == VT_NULL || value.vt == VT_EMPTY) {
      continue;
    }
    if (const HRESULT hr = copy->Put(property.name.c_str(), 0, &value, 0); FAILED(hr)) return hr;
  }
  // The copy lives where the instance lives.
  Variant server, name_space;
  object->Get(L"__SERVER", 0, &server, nullptr, nullptr);
  object->Get(L"__NAMESPACE", 0, &name_space, nullptr, nullptr);
  if (server.vt == VT_BSTR && name_space.vt == VT_BSTR) {
    wmi::SetObjectLocation(copy.Get(), BstrText(server), BstrText(name_space));
  }
  *out = std::move(copy);
  return S_OK;
}

// --- ASSOCIATORS OF / REFERENCES OF -------------------------------------

namespace {

class AssociationParser {
 public:
  explicit AssociationParser(std::wstring_view text) : text_(text) {}

  bool Parse(AssociationQuery* out) {
    if (text_.size() > wmi::kMaxWqlLength) return Fail(L"the query is too long");
    AssociationQuery query;
    SkipBlanks();
    const std::wstring head = Word();
    if (wmi::NamesEqual(head, L"REFERENCES")) {
      query.references = true;
    } else if (!wmi::NamesEqual(head, L"ASSOCIATORS")) {
      return Fail(L"expected ASSOCIATORS OF or REFERENCES OF");
    }
    SkipBlanks();
    if (!wmi::NamesEqual(Word(), L"OF")) return Fail(L"expected OF after " + head);
    SkipBlanks();
    if (!Take(L'{')) return Fail(L"expected '{' before the object path");
    if (!ReadPath(&query.object_path)) return false;
    SkipBlanks();
    if (AtEnd()) {
      *out = std::move(query);
      return true;
    }
    if (!wmi::NamesEqual(Word(), L"WHERE")) return Fail(L"expected WHERE or the end of the query");
    bool any = false;
    for (;;) {
      SkipBlanks();
      if (AtEnd()) break;
      const std::wstring name = Word();
      if (name.empty()) return Fail(L"expected a keyword after WHERE");
      any = true;
      if (wmi::NamesEqual(name, L"KeysOnly")) {
        if (query.keys_only) return Fail(L"KeysOnly is given twice");
        query.keys_only = true;
        continue;
      }
      std::wstring* slot = nullptr;
      if (wmi::NamesEqual(name, L"ResultClass")) {
        slot = &query.result_class;
      } else if (wmi::NamesEqual(name, L"Role")) {
        slot = &query.role;
      } else if (!query.references && wmi::NamesEqual(name, L"AssocClass")) {
        slot = &query.assoc_class;
      } else if (!query.references && wmi::NamesEqual(name, L"ResultRole")) {
        slot = &query.result_role;
      } else {
        return Fail(name + L" is not served in " + head + L" OF queries");
      }
      SkipBlanks();
      if (!Take(L'=')) return Fail(L"expected '=' after " + name);
      SkipBlanks();
      const std::wstring value = Word();
      if (!wmi::IsIdentifier(value)) return Fail(L"expected a name after " + name + L" =");
      if (!slot->empty()) return Fail(name + L" is given twice");
      *slot = value;
    }
    if (!any) return Fail(L"expected a keyword after WHERE");
    *out = std::move(query);
    return true;
  }

  const std::wstring& error() const { return error_; }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  void SkipBlanks() {
    while (!AtEnd() && std::iswspace(static_cast<wint_t>(text_[pos_]))) ++pos_;
  }
  bool Take(wchar_t c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  std::wstring Word() {
    const std::size_t start = pos_;
    while (!AtEnd() && (std::iswalnum(static_cast<wint_t>(text_[pos_])) || text_[pos_] == L'_')) {
      ++pos_;
    }
    return std::wstring(text_.substr(start, pos_ - start));
  }
  // Up to the closing brace that is not inside a quoted key value.
  bool ReadPath(std::wstring* out) {
    const std::size_t start = pos_;
    wchar_t quote = 0;
    while (!AtEnd()) {
      const wchar_t c = text_[pos_];
      if (quote != 0) {
        if (c == L'\\') {
          ++pos_;
        } else if (c == quote) {
          quote = 0;
        }
      } else if (c == L'"' || c == L'\'') {
        quote = c;
      } else if (c == L'}') {
        std::wstring path(text_.substr(start, pos_ - start));
        ++pos_;
        const auto first = path.find_first_not_of(L" \t\r\n");
        const auto last = path.find_last_not_of(L" \t\r\n");
        if (first == std::wstring::npos) return Fail(L"the object path is empty");
        *out = path.substr(first, last - first + 1);
        return true;
      }
      ++pos_;
    }
    return Fail(L"expected '}' after the object path");
  }
  bool Fail(std::wstring message) {
    error_ = std::move(message);
    return false;
  }

  std::wstring_view text_;
  std::size_t pos_ = 0;
  std::wstring error_;
};

}  // namespace

bool IsAssociationQuery(std::wstring_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && std::iswspace(static_cast<wint_t>(text[pos]))) ++pos;
  std::size_t end = pos;
  while (end < text.size() && std::iswalpha(static_cast<wint_t>(text[end]))) ++end;
  const std::wstring_view word = text.substr(pos, end - pos);
  return wmi::NamesEqual(word, L"ASSOCIATORS") || wmi::NamesEqual(word, L"REFERENCES");
}

HRESULT ParseAssociationQuery(std::wstring_view text, AssociationQuery* out, std::wstring* error) {
  if (out == nullptr) return E_POINTER;
  try {
    AssociationParser parser(text);
    if (parser.Parse(out)) {
      if (error != nullptr) error->clear();
      return S_OK;
    }
    if (error != nullptr) *error = parser.error();
    return WBEM_E_INVALID_QUERY;
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  }
}

std::wstring FormatAssociationQuery(const AssociationQuery& query) {
  std::wstring text = query.references ? L"REFERENCES OF {" : L"ASSOCIATORS OF {";
  text += query.object_path + L"}";
  std::wstring where;
  auto add = [&](const wchar_t* name, const std::wstring& value) {
    if (!value.empty()) where += L" " + std::wstring(name) + L" = " + value;
  };
  add(L"AssocClass", query.assoc_class);
  add(L"ResultClass", query.result_class);
  add(L"Role", query.role);
  add(L"ResultRole", query.result_role);
  if (query.keys_only) where += L" KeysOnly";
  if (!where.empty()) text += L" WHERE" + where;
  return text;
}

}  // namespace zx::cimom
