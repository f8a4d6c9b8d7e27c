#include "tools/zxwmi/output.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>

#include "compat/com/bstr.h"
#include "compat/com/safearray.h"
#include "compat/com/variant.h"
#include "compat/win32/text.h"
#include "compat/wmi/cim_value.h"
#include "compat/wmi/names.h"

namespace zx::zxwmi {

namespace {

using com::Variant;
using Json = nlohmann::ordered_json;

struct Property {
  std::wstring name;
  Variant value;
  CIMTYPE type = CIM_EMPTY;
};

std::string Utf8(std::wstring_view text) { return zx::text::ToUtf8(text); }

std::wstring BstrText(const VARIANT& value) {
  return value.bstrVal == nullptr ? std::wstring()
                                  : std::wstring(value.bstrVal, SysStringLen(value.bstrVal));
}

bool IsNull(const VARIANT& value) { return value.vt == VT_NULL || value.vt == VT_EMPTY; }

// Every non-system property, in the class's order.
std::vector<Property> AllProperties(IWbemClassObject* object) {
  std::vector<Property> out;
  if (FAILED(object->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY))) return out;
  for (;;) {
    com::Bstr name;
    Property property;
    if (object->Next(0, name.ReleaseAndGetAddressOf(), &property.value, &property.type, nullptr) !=
        WBEM_S_NO_ERROR) {
      break;
    }
    property.name = name.Str();
    out.push_back(std::move(property));
  }
  object->EndEnumeration();
  return out;
}

std::vector<std::wstring> KeyNames(IWbemClassObject* object) {
  std::vector<std::wstring> out;
  if (FAILED(object->BeginEnumeration(WBEM_FLAG_KEYS_ONLY))) return out;
  for (;;) {
    com::Bstr name;
    if (object->Next(0, name.ReleaseAndGetAddressOf(), nullptr, nullptr, nullptr) !=
        WBEM_S_NO_ERROR) {
      break;
    }
    out.push_back(name.Str());
  }
  object->EndEnumeration();
  return out;
}

std::wstring ClassName(IWbemClassObject* object) {
  Variant value;
  object->Get(L"__CLASS", 0, &value, nullptr, nullptr);
  return value.vt == VT_BSTR ? BstrText(value) : std::wstring();
}

// The properties to print: all of them, or those named (system properties
// included), in the order named.
std::vector<Property> Selected(IWbemClassObject* object, const std::vector<std::wstring>& names) {
  if (names.empty()) return AllProperties(object);
  std::vector<Property> out;
  for (const std::wstring& name : names) {
    Property property;
    property.name = name;
    if (FAILED(object->Get(name.c_str(), 0, &property.value, &property.type, nullptr))) {
      throw FormatError(Utf8(ClassName(object)) + " has no property " + Utf8(name));
    }
    out.push_back(std::move(property));
  }
  return out;
}

// The elements of an array value, each as a VARIANT of the element type.
std::vector<Variant> Elements(const VARIANT& value) {
  std::vector<Variant> out;
  if ((value.vt & VT_ARRAY) == 0 || value.parray == nullptr) return out;
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(value.parray, 1, &lower);
  SafeArrayGetUBound(value.parray, 1, &upper);
  const VARTYPE element = value.vt & VT_TYPEMASK;
  for (LONG i = lower; i <= upper; ++i) {
    Variant item;
    if (element == VT_VARIANT) {
      SafeArrayGetElement(value.parray, &i, &item);
    } else if (element == VT_BSTR || element == VT_UNKNOWN) {
      void* slot = nullptr;
      if (SUCCEEDED(SafeArrayGetElement(value.parray, &i, &slot))) {
        item.vt = element;
        if (element == VT_BSTR) {
          item.bstrVal = static_cast<BSTR>(slot);
        } else {
          item.punkVal = static_cast<IUnknown*>(slot);
        }
      }
    } else {
      item.vt = element;
      SafeArrayGetElement(value.parray, &i, &item.llVal);
    }
    out.push_back(std::move(item));
  }
  return out;
}

// --- text ------------------------------------------------------------------

void PrintText(IWbemClassObject* object, const std::vector<std::wstring>& names,
               std::ostream& out) {
  Variant path;
  object->Get(L"__PATH", 0, &path, nullptr, nullptr);
  if (IsNull(path)) object->Get(L"__RELPATH", 0, path.ReleaseAndGetAddressOf(), nullptr, nullptr);
  if (path.vt == VT_BSTR) out << "// " << Utf8(BstrText(path)) << "\n";
  Variant genus;
  object->Get(L"__GENUS", 0, &genus, nullptr, nullptr);
  if (genus.vt == VT_I4 && genus.lVal == WBEM_GENUS_CLASS && names.empty()) {
    com::Bstr text;
    if (SUCCEEDED(object->GetObjectText(0, text.ReleaseAndGetAddressOf()))) {
      std::wstring body = text.Str();
      while (!body.empty() && body.front() == L'\n') body.erase(body.begin());
      while (!body.empty() && body.back() == L'\n') body.pop_back();
      out << Utf8(body) << "\n\n";
      return;
    }
  }
  out << "instance of " << Utf8(ClassName(object)) << "\n{\n";
  for (const Property& property : Selected(object, names)) {
    if (IsNull(property.value)) continue;
    out << "\t" << Utf8(property.name) << " = "
        << Utf8(wmi::FormatMofValue(property.value, property.type)) << ";\n";
  }
  out << "};\n\n";
}

// --- json ------------------------------------------------------------------

Json ToJson(const VARIANT& value, CIMTYPE type);

Json ObjectToJson(IWbemClassObject* object, const std::vector<std::wstring>& names,
                  bool with_system) {
  Json json = Json::object();
  if (with_system) {
    for (const wchar_t* system : {L"__CLASS", L"__RELPATH", L"__PATH"}) {
      Variant value;
      object->Get(system, 0, &value, nullptr, nullptr);
      json[Utf8(system)] = value.vt == VT_BSTR ? Json(Utf8(BstrText(value))) : Json(nullptr);
    }
  }
  for (const Property& property : Selected(object, names)) {
    json[Utf8(property.name)] = ToJson(property.value, property.type);
  }
  return json;
}

Json ScalarToJson(const VARIANT& value, CIMTYPE element) {
  if (IsNull(value)) return nullptr;
  switch (value.vt) {
    case VT_BOOL:
      return value.boolVal != VARIANT_FALSE;
    case VT_UI1:
      return static_cast<unsigned>(value.bVal);
    case VT_I2:
      if (element == CIM_CHAR16) {
        const wchar_t c = static_cast<wchar_t>(static_cast<USHORT>(value.iVal));
        return Utf8(std::wstring_view(&c, 1));
      }
      return value.iVal;
    case VT_I4:
      // uint32 travels in VT_I4 bit for bit.
      if (element == CIM_UINT32) return static_cast<std::uint32_t>(value.lVal);
      return value.lVal;
    case VT_UI4:
      return value.ulVal;
    case VT_I8:
      return value.llVal;
    case VT_UI8:
      return value.ullVal;
    case VT_R4:
      return std::isfinite(value.fltVal) ? Json(value.fltVal) : Json(nullptr);
    case VT_R8:
      return std::isfinite(value.dblVal) ? Json(value.dblVal) : Json(nullptr);
    case VT_BSTR: {
      const std::wstring text = BstrText(value);
      // The 64-bit integers travel as decimal text; JSON gets the number.
      if (element == CIM_UINT64 || element == CIM_SINT64) {
        try {
          std::size_t used = 0;
          if (element == CIM_UINT64 && !text.empty() && text[0] != L'-') {
            const unsigned long long number = std::stoull(text, &used);
            if (used == text.size()) return number;
          } else if (element == CIM_SINT64) {
            const long long number = std::stoll(text, &used);
            if (used == text.size()) return number;
          }
        } catch (const std::exception&) {
        }
      }
      return Utf8(text);
    }
    case VT_UNKNOWN: {
      com::ComPtr<IWbemClassObject> embedded;
      if (value.punkVal != nullptr &&
          SUCCEEDED(value.punkVal->QueryInterface(IID_IWbemClassObject, embedded.PutVoid()))) {
        return ObjectToJson(embedded.Get(), {}, true);
      }
      return nullptr;
    }
    default:
      return nullptr;
  }
}

Json ToJson(const VARIANT& value, CIMTYPE type) {
  if ((value.vt & VT_ARRAY) == 0) return ScalarToJson(value, wmi::ElementType(type));
  Json array = Json::array();
  for (const Variant& element : Elements(value)) {
    array.push_back(ScalarToJson(element, wmi::ElementType(type)));
  }
  return array;
}

void PrintJson(const Json& json, std::ostream& out) {
  out << json.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

// --- table -----------------------------------------------------------------

std::wstring ScalarCell(const VARIANT& value, CIMTYPE element) {
  if (IsNull(value)) return {};
  if (value.vt == VT_BSTR) return BstrText(value);
  if (element == CIM_CHAR16 && value.vt == VT_I2) {
    return std::wstring(1, static_cast<wchar_t>(static_cast<USHORT>(value.iVal)));
  }
  return wmi::FormatMofValue(value, element);
}

std::wstring Cell(const VARIANT& value, CIMTYPE type) {
  if ((value.vt & VT_ARRAY) == 0) return ScalarCell(value, wmi::ElementType(type));
  std::wstring cell = L"{";
  bool first = true;
  for (const Variant& element : Elements(value)) {
    if (!first) cell += L", ";
    first = false;
    cell += ScalarCell(element, wmi::ElementType(type));
  }
  return cell + L"}";
}

void PrintTable(const Objects& objects, const std::vector<std::wstring>& names, std::ostream& out) {
  if (objects.empty()) {
    if (names.empty()) return;
  }
  std::vector<std::wstring> columns = names;
  if (columns.empty()) {
    columns = KeyNames(objects.front().Get());
    if (columns.empty()) {
      for (const Property& property : AllProperties(objects.front().Get())) {
        columns.push_back(property.name);
      }
    }
  }
  std::vector<std::vector<std::wstring>> rows;
  rows.push_back(columns);
  for (const auto& object : objects) {
    std::vector<std::wstring> row;
    for (const Property& property : Selected(object.Get(), columns)) {
      row.push_back(Cell(property.value, property.type));
    }
    rows.push_back(std::move(row));
  }
  std::vector<std::size_t> widths(columns.size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::wstring line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::wstring(widths[i] - row[i].size() + 2, L' ');
    }
    while (!line.empty() && line.back() == L' ') line.pop_back();
    out << Utf8(line) << "\n";
  }
}

}  // namespace

void PrintObjects(const Objects& objects, Format format,
                  const std::vector<std::wstring>& properties, std::ostream& out) {
  switch (format) {
    case Format::kText:
      for (const auto& object : objects) PrintText(object.Get(), properties, out);
      return;
    case Format::kJson: {
      Json array = Json::array();
      for (const auto& object : objects)
        array.push_back(ObjectToJson(object.Get(), properties, true));
      PrintJson(array, out);
      return;
    }
    case Format::kTable:
      PrintTable(objects, properties, out);
      return;
  }
}

void PrintObject(IWbemClassObject* object, Format format,
                 const std::vector<std::wstring>& properties, std::ostream& out) {
  if (format == Format::kJson) {
    PrintJson(ObjectToJson(object, properties, true), out);
    return;
  }
  PrintObjects({com::ComPtr<IWbemClassObject>(object)}, format, properties, out);
}

void PrintOutParameters(IWbemClassObject* parameters, Format format,
                        const std::vector<std::wstring>& properties, std::ostream& out) {
  if (format == Format::kJson) {
    PrintJson(parameters == nullptr ? Json::object() : ObjectToJson(parameters, properties, false),
              out);
    return;
  }
  if (parameters != nullptr) {
    PrintObjects({com::ComPtr<IWbemClassObject>(parameters)}, format, properties, out);
  }
}

void PrintEvent(IWbemClassObject* event, Format format, const std::vector<std::wstring>& properties,
                bool first, std::ostream& out) {
  switch (format) {
    case Format::kText:
      PrintText(event, properties, out);
      break;
    case Format::kJson:
      out << ObjectToJson(event, properties, true)
                 .dump(-1, ' ', false, Json::error_handler_t::replace)
          << "\n";
      break;
    case Format::kTable: {
      // The header once, then one row per event as it comes; the columns
      // cannot be padded to events not yet seen, so they are separated by
      // two blanks.
      std::vector<std::wstring> columns = properties;
      if (columns.empty()) {
        columns.push_back(L"__CLASS");
        for (const Property& property : AllProperties(event)) columns.push_back(property.name);
      }
      auto print_row = [&](const std::vector<std::wstring>& row) {
        std::wstring line;
        for (std::size_t i = 0; i < row.size(); ++i) {
          if (i) line += L"  ";
          line += row[i];
        }
        out << Utf8(line) << "\n";
      };
      if (first) print_row(columns);
      std::vector<std::wstring> row;
      for (const std::wstring& column : columns) {
        Variant value;
        CIMTYPE type = CIM_EMPTY;
        if (FAILED(event->Get(column.c_str(), 0, &value, &type, nullptr))) {
          throw FormatError("no property " + Utf8(column) + " in the event");
        }
        row.push_back(Cell(value, type));
      }
      print_row(row);
      break;
    }
  }
  out.flush();
}

void PrintClassNames(const std::vector<std::wstring>& names, Format format, std::ostream& out) {
  if (format == Format::kJson) {
    Json array = Json::array();
    for (const std::wstring& name : names) array.push_back(Utf8(name));
    PrintJson(array, out);
    return;
  }
  if (format == Format::kTable) out << "Class\n";
  for (const std::wstring& name : names) out << Utf8(name) << "\n";
}

}  // namespace zx::zxwmi
