// Small helpers shared by the object-model tests: a readable rendering of
// VARIANTs (so expectations do not go through the code under test) and
// shorthands for building classes and reading properties.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "compat/com/bstr.h"
#include "compat/com/com_ptr.h"
#include "compat/com/safearray.h"
#include "compat/com/variant.h"
#include "compat/wmi/class_definition.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/interfaces.h"

namespace zx::wmi::test {

using com::ComPtr;
using com::Variant;

inline std::wstring DescribeScalar(VARTYPE vt, const void* data) {
  switch (vt) {
    case VT_I1:
      return L"I1:" + std::to_wstring(*static_cast<const CHAR*>(data));
    case VT_UI1:
      return L"UI1:" + std::to_wstring(*static_cast<const BYTE*>(data));
    case VT_I2:
      return L"I2:" + std::to_wstring(*static_cast<const SHORT*>(data));
    case VT_UI2:
      return L"UI2:" + std::to_wstring(*static_cast<const USHORT*>(data));
    case VT_I4:
      return L"I4:" + std::to_wstring(*static_cast<const LONG*>(data));
    case VT_UI4:
      return L"UI4:" + std::to_wstring(*static_cast<const ULONG*>(data));
    case VT_I8:
      return L"I8:" + std::to_wstring(*static_cast<const LONGLONG*>(data));
    case VT_UI8:
      return L"UI8:" + std::to_wstring(*static_cast<const ULONGLONG*>(data));
    case VT_R4:
      return L"R4:" + std::to_wstring(*static_cast<const float*>(data));
    case VT_R8:
      return L"R8:" + std::to_wstring(*static_cast<const double*>(data));
    case VT_BOOL:
      return L"BOOL:" + std::to_wstring(*static_cast<const VARIANT_BOOL*>(data));
    case VT_BSTR: {
      const BSTR text = *static_cast<const BSTR*>(data);
      return L"BSTR:" + std::wstring(text == nullptr ? L"" : text, SysStringLen(text));
    }
    case VT_UNKNOWN:
      return L"UNKNOWN";
    default:
      return L"VT" + std::to_wstring(vt);
  }
}

// "I4:65535", "BSTR:text", "NULL", "ARRAY(I4):[1,2]".
inline std::wstring Describe(const VARIANT& value);
inline std::wstring Describe(const VARIANT& value) {
  if (value.vt == VT_NULL) return L"NULL";
  if (value.vt == VT_EMPTY) return L"EMPTY";
  if ((value.vt & VT_ARRAY) != 0) {
    const VARTYPE element = value.vt & VT_TYPEMASK;
    Variant sample;  // a zero value of the element type, only for its name
    sample.vt = element == VT_BSTR || element == VT_UNKNOWN || element == VT_VARIANT
                    ? VARTYPE{VT_EMPTY}
                    : element;
    std::wstring element_name = element == VT_BSTR      ? L"BSTR"
                                : element == VT_UNKNOWN ? L"UNKNOWN"
                                : element == VT_VARIANT ? L"VARIANT"
                                                        : DescribeScalar(element, &sample.llVal);
    element_name = element_name.substr(0, element_name.find(L':'));
    std::wstring out = L"ARRAY(" + element_name + L"):[";
    LONG lower = 0;
    LONG upper = -1;
    SafeArrayGetLBound(value.parray, 1, &lower);
    SafeArrayGetUBound(value.parray, 1, &upper);
    for (LONG i = lower; i <= upper; ++i) {
      Variant item;
      LONG index = i;
      if (i > lower) out += L",";
      if (element == VT_VARIANT) {
        SafeArrayGetElement(value.parray, &index, &item);
        out += Describe(item);
        continue;
      }
      SafeArrayGetElement(value.parray, &index, &item.llVal);
      item.vt = element;
      const std::wstring text = DescribeScalar(element, &item.llVal);
      out += text.substr(text.find(L':') + 1);
    }
    return out + L"]";
  }
  return DescribeScalar(value.vt, &value.llVal);
}

inline std::string Narrow(const std::wstring& text) {
  std::string out;
  for (const wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

inline Variant Text(const wchar_t* text) { return Variant(text); }

inline Variant MakeArray(VARTYPE vt, std::initializer_list<Variant> items) {
  SAFEARRAY* array = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(items.size()));
  LONG index = 0;
  for (const Variant& item : items) {
    if (vt == VT_BSTR) {
      SafeArrayPutElement(array, &index, item.bstrVal);
    } else if (vt == VT_VARIANT) {
      SafeArrayPutElement(array, &index, const_cast<Variant*>(&item));
    } else {
      SafeArrayPutElement(array, &index, const_cast<LONGLONG*>(&item.llVal));
    }
    ++index;
  }
  return Variant::AdoptArray(array);
}

struct PropertySpec {
  const wchar_t* name;
  CIMTYPE type;
  bool key = false;
};

inline PropertyDefinition Property(const PropertySpec& spec) {
  PropertyDefinition property;
  property.name = spec.name;
  property.type = spec.type;
  if (spec.key) property.qualifiers.SetFlag(L"key");
  return property;
}

// A class in root\QRT on server SERVER1 with the given properties.
inline std::shared_ptr<ClassDefinition> MakeClass(const wchar_t* name,
                                                  std::initializer_list<PropertySpec> properties) {
  auto definition = std::make_shared<ClassDefinition>(name);
  definition->SetLocation(L"SERVER1", L"root\\QRT");
  for (const PropertySpec& spec : properties) definition->AddProperty(Property(spec));
  return definition;
}

inline ComPtr<IWbemClassObject> ClassObject(std::shared_ptr<const ClassDefinition> definition) {
  ComPtr<IWbemClassObject> object;
  CreateClassObject(std::move(definition), &object);
  return object;
}

inline ComPtr<IWbemClassObject> Spawn(IWbemClassObject* class_object) {
  ComPtr<IWbemClassObject> instance;
  class_object->SpawnInstance(0, &instance);
  return instance;
}

// The rendering of a property's value, or "error 0x..." when Get fails.
inline std::wstring GetText(IWbemClassObject* object, const wchar_t* name) {
  Variant value;
  const HRESULT hr = object->Get(name, 0, &value, nullptr, nullptr);
  if (FAILED(hr)) return L"error " + std::to_wstring(static_cast<std::uint32_t>(hr));
  return Describe(value);
}

inline HRESULT Put(IWbemClassObject* object, const wchar_t* name, Variant value) {
  return object->Put(name, 0, &value, 0);
}

}  // namespace zx::wmi::test
