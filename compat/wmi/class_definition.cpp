#include "compat/wmi/class_definition.h"

#include <algorithm>
#include <utility>

#include "compat/com/bstr.h"
#include "compat/com/safearray.h"
#include "compat/wmi/cim_value.h"
#include "compat/wmi/names.h"

namespace zx::wmi {

namespace {

// Normalises a qualifier value to one of the qualifier types of DSP0004
// that WMI keeps: boolean, sint32, real64, string, or arrays of them.
HRESULT NormaliseQualifierValue(const VARIANT& value, com::Variant* out) {
  VARTYPE element = value.vt & VT_TYPEMASK;
  const bool is_array = (value.vt & VT_ARRAY) != 0;
  if ((value.vt & VT_BYREF) != 0) return WBEM_E_TYPE_MISMATCH;
  if (is_array) {
    if (value.parray == nullptr || FAILED(SafeArrayGetVartype(value.parray, &element))) {
      return WBEM_E_TYPE_MISMATCH;
    }
  }
  CIMTYPE type = CIM_ILLEGAL;
  switch (element) {
    case VT_BOOL:
      type = CIM_BOOLEAN;
      break;
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_INT:
      type = CIM_SINT32;
      break;
    case VT_R4:
    case VT_R8:
      type = CIM_REAL64;
      break;
    case VT_BSTR:
      type = CIM_STRING;
      break;
    default:
      return WBEM_E_TYPE_MISMATCH;
  }
  if (is_array) type |= CIM_FLAG_ARRAY;
  com::Variant result;
  if (const HRESULT hr = CoerceToCim(&value, type, &result); FAILED(hr)) return hr;
  if (result.vt == VT_NULL) return WBEM_E_TYPE_MISMATCH;
  *out = std::move(result);
  return S_OK;
}

bool IsPropertyName(std::wstring_view name) { return IsIdentifier(name) && !IsSystemName(name); }

template <class Item>
auto FindByName(std::vector<Item>& items, std::wstring_view name) {
  return std::find_if(items.begin(), items.end(),
                      [name](const Item& item) { return NamesEqual(item.name, name); });
}

template <class Item>
auto FindByName(const std::vector<Item>& items, std::wstring_view name) {
  return std::find_if(items.begin(), items.end(),
                      [name](const Item& item) { return NamesEqual(item.name, name); });
}

// Parameter properties carry their direction and position as qualifiers.
HRESULT AddParameter(ClassDefinition& signature, const ParameterDefinition& parameter,
                     bool direction_in, LONG id) {
  PropertyDefinition property;
  property.name = parameter.name;
  property.type = parameter.type;
  property.class_ref = parameter.class_ref;
  property.qualifiers = parameter.qualifiers;
  if (const HRESULT hr = property.qualifiers.SetFlag(direction_in ? L"in" : L"out"); FAILED(hr)) {
    return hr;
  }
  if (id >= 0) {
    com::Variant id_value(static_cast<int>(id));
    if (const HRESULT hr = property.qualifiers.Set(L"ID", id_value); FAILED(hr)) return hr;
  }
  return signature.AddProperty(std::move(property));
}

}  // namespace

// ---------------------------------------------------------------------------
// QualifierList

const Qualifier* QualifierList::Find(std::wstring_view name) const {
  const auto it = FindByName(items_, name);
  return it == items_.end() ? nullptr : &*it;
}

HRESULT QualifierList::Set(std::wstring_view name, const VARIANT& value, LONG flavor) {
  if (!IsIdentifier(name)) return WBEM_E_INVALID_PARAMETER;
  com::Variant normalised;
  if (const HRESULT hr = NormaliseQualifierValue(value, &normalised); FAILED(hr)) return hr;
  flavor &= WBEM_FLAVOR_MASK_PROPAGATION | WBEM_FLAVOR_MASK_PERMISSIONS | WBEM_FLAVOR_AMENDED;
  if (auto it = FindByName(items_, name); it != items_.end()) {
    it->value = std::move(normalised);
    it->flavor = flavor;
    it->propagated = false;
    return S_OK;
  }
  items_.push_back(Qualifier{std::wstring(name), std::move(normalised), flavor, false});
  return S_OK;
}

HRESULT QualifierList::SetFlag(std::wstring_view name, bool value) {
  const com::Variant flag(value);
  return Set(name, flag);
}

HRESULT QualifierList::SetString(std::wstring_view name, std::wstring_view value) {
  const com::Variant text(value);
  if (text.vt != VT_BSTR) return WBEM_E_OUT_OF_MEMORY;
  return Set(name, text);
}

bool QualifierList::Remove(std::wstring_view name) {
  const auto it = FindByName(items_, name);
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

bool QualifierList::IsTrue(std::wstring_view name) const {
  const Qualifier* qualifier = Find(name);
  return qualifier != nullptr && qualifier->value.vt == VT_BOOL &&
         qualifier->value.boolVal != VARIANT_FALSE;
}

std::optional<std::wstring> QualifierList::GetString(std::wstring_view name) const {
  const Qualifier* qualifier = Find(name);
  if (qualifier == nullptr || qualifier->value.vt != VT_BSTR) return std::nullopt;
  const BSTR text = qualifier->value.bstrVal;
  return std::wstring(text == nullptr ? L"" : text, SysStringLen(text));
}

QualifierList QualifierList::Propagated(LONG propagation_flag) const {
  QualifierList result;
  for (const Qualifier& qualifier : items_) {
    if ((qualifier.flavor & propagation_flag) == 0) continue;
    Qualifier copy{qualifier.name, qualifier.value, qualifier.flavor, true};
    result.items_.push_back(std::move(copy));
  }
  return result;
}

QualifierList QualifierList::AsPropagated() const {
  QualifierList result = *this;
  for (Qualifier& qualifier : result.items_) qualifier.propagated = true;
  return result;
}

// ---------------------------------------------------------------------------
// ClassDefinition

ClassDefinition::ClassDefinition(std::wstring name) : name_(std::move(name)) {}

ClassDefinition::ClassDefinition(std::wstring name, const ClassDefinition& superclass)
    : name_(std::move(name)),
      superclass_(superclass.name_),
      server_(superclass.server_),
      namespace_(superclass.namespace_),
      qualifiers_(superclass.qualifiers_.Propagated(WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS)),
      properties_(superclass.properties_),
      methods_(superclass.methods_) {
  derivation_.reserve(superclass.derivation_.size() + 1);
  derivation_.push_back(superclass.name_);
  derivation_.insert(derivation_.end(), superclass.derivation_.begin(),
                     superclass.derivation_.end());
  // Member qualifiers follow the same rule as class qualifiers.
  for (PropertyDefinition& property : properties_) {
    property.qualifiers =
        property.qualifiers.Propagated(WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS);
  }
  for (MethodDefinition& method : methods_) {
    method.qualifiers = method.qualifiers.Propagated(WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS);
  }
  IndexProperties();
}

void ClassDefinition::set_name(std::wstring name) {
  // Members declared here follow the class to its new name.
  for (PropertyDefinition& property : properties_) {
    if (NamesEqual(property.origin, name_)) property.origin = name;
  }
  for (MethodDefinition& method : methods_) {
    if (NamesEqual(method.origin, name_)) method.origin = name;
  }
  name_ = std::move(name);
}

bool ClassDefinition::InheritsFrom(std::wstring_view ancestor) const {
  return std::any_of(derivation_.begin(), derivation_.end(),
                     [ancestor](const std::wstring& name) { return NamesEqual(name, ancestor); });
}

void ClassDefinition::SetLocation(std::wstring server, std::wstring name_space) {
  server_ = std::move(server);
  namespace_ = std::move(name_space);
}

const PropertyDefinition* ClassDefinition::FindProperty(std::wstring_view name) const {
  const auto index = PropertyIndex(name);
  return index ? &properties_[*index] : nullptr;
}

PropertyDefinition* ClassDefinition::FindProperty(std::wstring_view name) {
  const auto index = PropertyIndex(name);
  return index ? &properties_[*index] : nullptr;
}

std::optional<std::size_t> ClassDefinition::PropertyIndex(std::wstring_view name) const {
  if (indexed_properties_ != properties_.size() || property_slots_.empty()) {
    const auto it = FindByName(properties_, name);
    if (it == properties_.end()) return std::nullopt;
    return static_cast<std::size_t>(it - properties_.begin());
  }
  const std::size_t mask = property_slots_.size() - 1;
  for (std::size_t slot = FoldedNameHash(name) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = property_slots_[slot];
    if (entry == 0) return std::nullopt;
    const std::wstring& candidate = properties_[entry - 1].name;
    if (candidate == name || NamesEqual(candidate, name)) return entry - 1;
  }
}

void ClassDefinition::IndexProperties() {
  property_slots_.clear();
  indexed_properties_ = 0;
  if (properties_.empty()) return;
  // At most half full, so that a probe for a missing name ends soon.
  std::size_t size = 4;
  while (size < properties_.size() * 2) size *= 2;
  property_slots_.assign(size, 0);
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < properties_.size(); ++i) {
    std::size_t slot = FoldedNameHash(properties_[i].name) & mask;
    while (property_slots_[slot] != 0) slot = (slot + 1) & mask;
    property_slots_[slot] = static_cast<std::uint32_t>(i + 1);
  }
  indexed_properties_ = properties_.size();
}

std::vector<const PropertyDefinition*> ClassDefinition::KeyProperties() const {
  std::vector<const PropertyDefinition*> keys;
  for (const PropertyDefinition& property : properties_) {
    if (property.IsKey()) keys.push_back(&property);
  }
  return keys;
}

HRESULT ClassDefinition::AddProperty(PropertyDefinition property) {
  if (!IsPropertyName(property.name)) return WBEM_E_INVALID_PARAMETER;
  PropertyDefinition* existing = FindProperty(property.name);
  if (existing != nullptr && NamesEqual(existing->origin, name_)) return WBEM_E_ALREADY_EXISTS;
  if (existing != nullptr) {
    if (property.type != existing->type) return WBEM_E_TYPE_MISMATCH;
  } else if (!IsValidCimType(property.type)) {
    return WBEM_E_INVALID_CIM_TYPE;
  }
  com::Variant default_value;
  if (const HRESULT hr = CoerceToCim(&property.default_value, property.type, &default_value);
      FAILED(hr)) {
    return hr;
  }
  if (existing == nullptr) {
    property.default_value = std::move(default_value);
    property.origin = name_;
    properties_.push_back(std::move(property));
    IndexProperties();
    return S_OK;
  }
  // An override: the new qualifiers win, the inherited ones stay otherwise.
  QualifierList merged = existing->qualifiers;
  for (const Qualifier& qualifier : property.qualifiers.items()) {
    if (const HRESULT hr = merged.Set(qualifier.name, qualifier.value, qualifier.flavor);
        FAILED(hr)) {
      return hr;
    }
  }
  existing->qualifiers = std::move(merged);
  existing->default_value = std::move(default_value);
  if (!property.class_ref.empty()) existing->class_ref = std::move(property.class_ref);
  return S_OK;
}

HRESULT ClassDefinition::RemoveProperty(std::wstring_view name) {
  const auto it = FindByName(properties_, name);
  if (it == properties_.end()) return WBEM_E_NOT_FOUND;
  if (!NamesEqual(it->origin, name_)) return WBEM_E_PROPAGATED_PROPERTY;
  properties_.erase(it);
  IndexProperties();
  return S_OK;
}

const MethodDefinition* ClassDefinition::FindMethod(std::wstring_view name) const {
  const auto it = FindByName(methods_, name);
  return it == methods_.end() ? nullptr : &*it;
}

MethodDefinition* ClassDefinition::FindMethod(std::wstring_view name) {
  const auto it = FindByName(methods_, name);
  return it == methods_.end() ? nullptr : &*it;
}

HRESULT ClassDefinition::AddMethod(std::wstring name, CIMTYPE return_type,
                                   std::vector<ParameterDefinition> parameters,
                                   QualifierList qualifiers) {
  if (!IsPropertyName(name)) return WBEM_E_INVALID_PARAMETER;
  if (return_type != CIM_EMPTY && !IsValidCimType(return_type)) return WBEM_E_INVALID_CIM_TYPE;
  auto in = std::make_shared<ClassDefinition>(std::wstring(kParametersClassName));
  auto out = std::make_shared<ClassDefinition>(std::wstring(kParametersClassName));
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const ParameterDefinition& parameter = parameters[i];
    if (!parameter.in && !parameter.out) return WBEM_E_INVALID_PARAMETER;
    if (NamesEqual(parameter.name, kReturnValueName) && return_type != CIM_EMPTY) {
      return WBEM_E_ALREADY_EXISTS;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (NamesEqual(parameters[j].name, parameter.name)) return WBEM_E_ALREADY_EXISTS;
    }
    const auto id = static_cast<LONG>(i);
    if (parameter.in) {
      if (const HRESULT hr = AddParameter(*in, parameter, true, id); FAILED(hr)) return hr;
    }
    if (parameter.out) {
      if (const HRESULT hr = AddParameter(*out, parameter, false, id); FAILED(hr)) return hr;
    }
  }
  if (return_type != CIM_EMPTY) {
    ParameterDefinition result;
    result.name = std::wstring(kReturnValueName);
    result.type = return_type;
    if (const HRESULT hr = AddParameter(*out, result, false, -1); FAILED(hr)) return hr;
  }
  MethodDefinition method;
  method.name = std::move(name);
  method.qualifiers = std::move(qualifiers);
  if (!in->properties().empty()) method.in_signature = std::move(in);
  if (!out->properties().empty()) method.out_signature = std::move(out);
  return PutMethod(std::move(method));
}

HRESULT ClassDefinition::PutMethod(MethodDefinition method) {
  if (!IsPropertyName(method.name)) return WBEM_E_INVALID_PARAMETER;
  method.origin = name_;
  if (auto it = FindByName(methods_, method.name); it != methods_.end()) {
    // An override keeps the inherited qualifiers it does not restate.
    QualifierList merged = it->qualifiers;
    for (const Qualifier& qualifier : method.qualifiers.items()) {
      if (const HRESULT hr = merged.Set(qualifier.name, qualifier.value, qualifier.flavor);
          FAILED(hr)) {
        return hr;
      }
    }
    if (!NamesEqual(it->origin, name_)) method.origin = it->origin;
    method.qualifiers = std::move(merged);
    *it = std::move(method);
    return S_OK;
  }
  methods_.push_back(std::move(method));
  return S_OK;
}

HRESULT ClassDefinition::RemoveMethod(std::wstring_view name) {
  const auto it = FindByName(methods_, name);
  if (it == methods_.end()) return WBEM_E_NOT_FOUND;
  if (!NamesEqual(it->origin, name_)) return WBEM_E_PROPAGATED_METHOD;
  methods_.erase(it);
  return S_OK;
}

}  // namespace zx::wmi
