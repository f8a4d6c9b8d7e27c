// Values, instances and classes read from CIM-XML.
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
#include "server/cim_values.h"
#include "server/cim_values_internal.h"

namespace zx::cimxml {

using wmi::ClassDefinition;
using wmi::ObjectPath;
using wmi::PathKey;
using wmi::PathKeyKind;
using wmi::PropertyDefinition;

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
