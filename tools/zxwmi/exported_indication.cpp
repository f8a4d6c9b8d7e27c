#include "tools/zxwmi/exported_indication.h"

#include "compat/com/bstr.h"
#include "compat/com/hresult.h"
#include "compat/com/variant.h"
#include "compat/wmi/class_object.h"
#include "server/cim_status.h"
#include "server/cim_values.h"

namespace zx::zxwmi {

namespace {

using com::Bstr;
using com::ComPtr;
using com::Variant;

// Embedded objects inside embedded objects, at most this deep.
constexpr int kMaxDepth = 8;

}  // namespace

ExportedIndicationReader::ExportedIndicationReader(ComPtr<IWbemServices> services)
    : services_(std::move(services)) {}

HRESULT ExportedIndicationReader::Read(const cimxml::XmlElement& instance, IWbemClassObject** out,
                                       std::string* why) {
  *out = nullptr;
  why->clear();
  return Build(instance, 0, out, why);
}

HRESULT ExportedIndicationReader::ClassNamed(const std::wstring& name,
                                             ComPtr<IWbemClassObject>& out) {
  if (const auto found = classes_.find(name); found != classes_.end()) {
    out = found->second;
    return S_OK;
  }
  Bstr path(name);
  ComPtr<IWbemClassObject> klass;
  const HRESULT hr = services_->GetObject(path.Get(), 0, nullptr, &klass, nullptr);
  if (FAILED(hr)) return hr;
  classes_[name] = klass;
  out = klass;
  return S_OK;
}

HRESULT ExportedIndicationReader::Build(const cimxml::XmlElement& instance, int depth,
                                        IWbemClassObject** out, std::string* why) {
  const std::string* class_name = instance.Attribute("CLASSNAME");
  if (instance.name != "INSTANCE" || class_name == nullptr || depth > kMaxDepth) {
    *why = "no INSTANCE with a CLASSNAME";
    return WBEM_E_INVALID_PARAMETER;
  }
  ComPtr<IWbemClassObject> klass;
  if (const HRESULT hr = ClassNamed(cimxml::Wide(*class_name), klass); FAILED(hr)) {
    *why = "the class " + *class_name + " cannot be read";
    return hr;
  }
  const auto definition = wmi::GetClassDefinition(klass.Get());
  if (!definition) return WBEM_E_FAILED;

  // The embedded objects are read here, by their own classes; every other
  // property by the class, as any instance a server sends.
  cimxml::XmlElement plain;
  plain.name = instance.name;
  plain.attributes = instance.attributes;
  std::vector<std::pair<std::wstring, const cimxml::XmlElement*>> embedded;
  for (const cimxml::XmlElement& child : instance.children) {
    const std::string* name = child.Attribute("NAME");
    const auto index =
        name != nullptr ? definition->PropertyIndex(cimxml::Wide(*name)) : std::nullopt;
    if (index && wmi::ElementType(definition->properties()[*index].type) == CIM_OBJECT) {
      if (!wmi::IsArrayType(definition->properties()[*index].type)) {
        embedded.emplace_back(definition->properties()[*index].name, &child);
      }
      continue;
    }
    plain.children.push_back(child);
  }
  cimxml::PathContext context;
  context.name_space = definition->name_space();
  context.server = definition->server();
  std::vector<cimxml::PropertyValue> values;
  if (const cimxml::CimStatus s =
          cimxml::ReadInstanceProperties(plain, *definition, context, &values);
      !s.ok()) {
    *why = s.description;
    return cimxml::HresultFromCimStatus(s.code);
  }
  ComPtr<IWbemClassObject> built;
  if (const HRESULT hr = klass->SpawnInstance(0, &built); FAILED(hr)) return hr;
  for (cimxml::PropertyValue& pv : values) {
    const std::wstring& name = definition->properties()[pv.index].name;
    if (const HRESULT hr = built->Put(name.c_str(), 0, &pv.value, 0); FAILED(hr)) {
      *why = "property " + cimxml::Utf8(name);
      return hr;
    }
  }
  for (const auto& [name, holder] : embedded) {
    const cimxml::XmlElement* value = holder->Child("VALUE");
    if (value == nullptr) continue;  // NULL
    cimxml::XmlElement inner;
    if (!cimxml::ParseXml(value->text, cimxml::XmlLimits{}, &inner).ok()) {
      *why = "property " + cimxml::Utf8(name) + " holds no object";
      return WBEM_E_INVALID_PARAMETER;
    }
    ComPtr<IWbemClassObject> object;
    if (const HRESULT hr = Build(inner, depth + 1, &object, why); FAILED(hr)) return hr;
    Variant holder_value;
    holder_value.vt = VT_UNKNOWN;
    holder_value.punkVal = object.Detach();
    if (const HRESULT hr = built->Put(name.c_str(), 0, &holder_value, 0); FAILED(hr)) {
      *why = "property " + cimxml::Utf8(name);
      return hr;
    }
  }
  *out = built.Detach();
  return S_OK;
}

}  // namespace zx::zxwmi
