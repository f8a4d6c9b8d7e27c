// Values, instances and classes written as CIM-XML.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>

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

}  // namespace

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
    if (element != CIM_REFERENCE && element != CIM_OBJECT) {
      WriteScalarArray(w, value, element);
      return;
    }
    const std::vector<com::Variant> elements = ArrayElements(value);
    if (element == CIM_REFERENCE) {
      w.Start("VALUE.REFARRAY");
      for (const com::Variant& e : elements) WriteReference(w, BstrText(e), context);
      w.End();
      return;
    }
    w.Start("VALUE.ARRAY");
    for (const com::Variant& e : elements) WriteEmbeddedText(w, e, context);
    w.End();
    return;
  }
  if (element == CIM_REFERENCE) {
    WriteReference(w, BstrText(value), context);
  } else if (element == CIM_OBJECT) {
    WriteEmbeddedText(w, value, context);
  } else {
    WriteScalar(w, value, element);
  }
}

namespace {

void WriteProperty(XmlWriter& w, const PropertyDefinition& property, const VARIANT* value,
                   const ObjectFilter& filter, const PathContext& context,
                   const wmi::QualifierList* qualifiers) {
  const CIMTYPE element = wmi::ElementType(property.type);
  const bool array = wmi::IsArrayType(property.type);
  const std::wstring_view name = property.name;
  if (element == CIM_REFERENCE && !array) {
    w.Start("PROPERTY.REFERENCE").Attr("NAME", name);
    if (!property.class_ref.empty())
      w.Attr("REFERENCECLASS", std::wstring_view(property.class_ref));
  } else {
    w.Start(array ? "PROPERTY.ARRAY" : "PROPERTY").Attr("NAME", name);
    w.Attr("TYPE",
           element == CIM_REFERENCE || element == CIM_OBJECT ? "string" : XmlTypeName(element));
  }
  if (filter.include_class_origin && !property.origin.empty()) {
    w.Attr("CLASSORIGIN", std::wstring_view(property.origin));
  }
  if (element == CIM_OBJECT) w.Attr("EmbeddedObject", "object");
  if (filter.include_qualifiers && qualifiers != nullptr) WriteQualifiers(w, *qualifiers);
  if (value != nullptr) WriteValue(w, *value, property.type, context);
  w.End();
}

}  // namespace

namespace {

void WriteInstanceElement(XmlWriter& w, const ClassDefinition& definition,
                          std::span<const com::Variant> values, const ObjectFilter& filter,
                          const PathContext& context) {
  w.Start("INSTANCE").Attr("CLASSNAME", std::wstring_view(definition.name()));
  const auto& properties = definition.properties();
  for (std::size_t i = 0; i < properties.size(); ++i) {
    const PropertyDefinition& property = properties[i];
    if (!filter.Wants(property, definition.name())) continue;
    const VARIANT* value = i < values.size() ? &values[i] : nullptr;
    WriteProperty(w, property, value, filter, context, &property.qualifiers);
  }
  w.End();
}

}  // namespace

InstanceLayouts::Layout& InstanceLayouts::For(
    const std::shared_ptr<const ClassDefinition>& definition, const ObjectFilter& filter,
    const PathContext& context) {
  for (const auto& layout : layouts_) {
    if (layout->definition == definition) return *layout;
  }
  auto layout = std::make_unique<Layout>();
  layout->definition = definition;
  XmlWriter(&layout->open)
      .Start("INSTANCE")
      .Attr("CLASSNAME", std::wstring_view(definition->name()));
  layout->open.push_back('>');
  for (const PropertyDefinition& property : definition->properties()) {
    Property& tags = layout->properties.emplace_back();
    tags.wanted = filter.Wants(property, definition->name());
    if (!tags.wanted) continue;
    // The property written without a value: what stands before its end tag
    // is what stands before any value.
    std::string empty;
    XmlWriter writer(&empty);
    WriteProperty(writer, property, nullptr, filter, context, &property.qualifiers);
    const std::size_t end_tag = empty.rfind("</");
    tags.open = empty.substr(0, end_tag);
    tags.close = empty.substr(end_tag);
  }
  layouts_.push_back(std::move(layout));
  return *layouts_.back();
}

namespace {

// A value of a laid-out property: a text equal to the one the property had
// in the instance before is copied as it was written then. The last text is
// remembered for as long as it repeats often enough to pay for keeping it.
void WriteLaidOutValue(XmlWriter& w, InstanceLayouts::Property& property, const VARIANT& value,
                       CIMTYPE type, const PathContext& context) {
  if ((type != CIM_STRING && type != CIM_DATETIME) || value.vt != VT_BSTR ||
      value.bstrVal == nullptr) {
    WriteValue(w, value, type, context);
    return;
  }
  const std::wstring_view text(value.bstrVal, SysStringLen(value.bstrVal));
  if (property.has_last && text == property.last_text) {
    ++property.repeats;
    w.Raw(property.last_value);
    return;
  }
  ++property.changes;
  const XmlWriter::Mark mark = w.Here();
  WriteValue(w, value, type, context);
  constexpr std::uint32_t kTrial = 8;
  property.has_last = property.changes <= kTrial || property.repeats >= property.changes;
  if (property.has_last) {
    property.last_text.assign(text);
    property.last_value.assign(w.WrittenSince(mark));
  }
}

}  // namespace

CimStatus WriteInstance(XmlWriter& w, IWbemClassObject* instance, const ObjectFilter& filter,
                        const PathContext& context, InstanceLayouts::Layout* layout) {
  // An instance is written from its values where they lie; a class object
  // given as an instance (its defaults) from a copy.
  bool is_class = false;
  const HRESULT read = wmi::ReadObjectValues(instance, false, [&](const wmi::ObjectValues& object) {
    if (object.is_class) {
      is_class = true;
      return;
    }
    const ClassDefinition& definition = *object.definition;
    const std::span<const com::Variant> values(object.values, definition.properties().size());
    if (layout == nullptr || layout->definition.get() != &definition) {
      WriteInstanceElement(w, definition, values, filter, context);
      return;
    }
    w.Raw(layout->open);
    const auto& properties = definition.properties();
    for (std::size_t i = 0; i < layout->properties.size(); ++i) {
      InstanceLayouts::Property& property = layout->properties[i];
      if (!property.wanted) continue;
      w.Raw(property.open);
      if (i < values.size()) WriteLaidOutValue(w, property, values[i], properties[i].type, context);
      w.Raw(property.close);
    }
    w.Raw("</INSTANCE>");
  });
  if (FAILED(read)) return CimStatus::FromHresult(read, "reading an instance");
  if (!is_class) return CimStatus::Ok();
  wmi::ObjectSnapshot snapshot;
  const HRESULT hr = wmi::SnapshotObject(instance, &snapshot);
  if (FAILED(hr) || !snapshot.definition) {
    return CimStatus::FromHresult(FAILED(hr) ? hr : WBEM_E_INVALID_OBJECT, "reading an instance");
  }
  WriteInstanceElement(w, *snapshot.definition, snapshot.values, filter, context);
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

}  // namespace zx::cimxml
