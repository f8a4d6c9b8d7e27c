// The class-definition model: what a CIM class declares (DMTF DSP0004),
// in plain C++ for the code that builds classes (the MOF-to-repository step,
// the object manager) and behind the class objects of class_object.h.
//
// Values (property defaults, qualifier values) are VARIANTs in the forms of
// cim_value.h. Names compare without regard to case.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compat/com/variant.h"
#include "compat/wmi/cim_types.h"

namespace zx::wmi {

// Qualifiers without an explicit flavour reach instances and subclasses and
// may be overridden (the DSP0004 defaults ToSubclass and EnableOverride,
// with ToInstance so that instances show their class's qualifiers).
inline constexpr LONG kDefaultQualifierFlavor =
    WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE | WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS;

struct Qualifier {
  std::wstring name;
  com::Variant value;  // VT_BOOL, VT_I4, VT_R8, VT_BSTR or a VT_ARRAY of one of them
  LONG flavor = kDefaultQualifierFlavor;  // propagation and permission bits only
  bool propagated = false;                // inherited from a superclass
};

class QualifierList {
 public:
  const Qualifier* Find(std::wstring_view name) const;
  // Adds the qualifier or replaces the value and flavour of the one of that
  // name. The value is normalised to a qualifier type: the integer forms
  // become VT_I4, VT_R4 becomes VT_R8; VT_NULL, VT_EMPTY and other types
  // give WBEM_E_TYPE_MISMATCH, a name that is not an identifier
  // WBEM_E_INVALID_PARAMETER.
  HRESULT Set(std::wstring_view name, const VARIANT& value, LONG flavor = kDefaultQualifierFlavor);
  // Shorthands for the common boolean and string qualifiers.
  HRESULT SetFlag(std::wstring_view name, bool value = true);
  HRESULT SetString(std::wstring_view name, std::wstring_view value);
  bool Remove(std::wstring_view name);

  // Present with a true boolean value (key, Association, dynamic, ...).
  bool IsTrue(std::wstring_view name) const;
  std::optional<std::wstring> GetString(std::wstring_view name) const;

  const std::vector<Qualifier>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

  // The qualifiers a subclass or an instance inherits: those whose flavour
  // carries `propagation_flag`, marked as propagated.
  QualifierList Propagated(LONG propagation_flag) const;
  // Every qualifier, marked as propagated.
  QualifierList AsPropagated() const;

 private:
  friend class ClassCodec;  // decodes stored lists as they were kept
  std::vector<Qualifier> items_;
};

struct PropertyDefinition {
  std::wstring name;
  CIMTYPE type = CIM_STRING;
  // The referenced class of a reference, or the class of an embedded
  // object; empty when any class is accepted.
  std::wstring class_ref;
  QualifierList qualifiers;
  com::Variant default_value = com::Variant::Null();  // canonical for `type`
  std::wstring origin;  // the class that declared it; set by AddProperty

  bool IsKey() const { return qualifiers.IsTrue(L"key"); }
};

struct ParameterDefinition {
  std::wstring name;
  CIMTYPE type = CIM_STRING;
  std::wstring class_ref;
  bool in = false;
  bool out = false;
  QualifierList qualifiers;
};

class ClassDefinition;

struct MethodDefinition {
  std::wstring name;
  QualifierList qualifiers;
  // Classes named "__PARAMETERS" whose properties are the parameters; null
  // when the method has no in-parameters (in) or neither out-parameters nor
  // a return value (out).
  std::shared_ptr<const ClassDefinition> in_signature;
  std::shared_ptr<const ClassDefinition> out_signature;
  std::wstring origin;
};

// The name of signature classes and of the out-parameter for the return
// value.
inline constexpr std::wstring_view kParametersClassName = L"__PARAMETERS";
inline constexpr std::wstring_view kReturnValueName = L"ReturnValue";

class ClassDefinition {
 public:
  explicit ClassDefinition(std::wstring name);
  // A class derived from `superclass`: it inherits the superclass's
  // properties (with their qualifiers and defaults), its methods, and the
  // class qualifiers whose flavour propagates to derived classes; its
  // location is the superclass's.
  ClassDefinition(std::wstring name, const ClassDefinition& superclass);

  const std::wstring& name() const { return name_; }
  // Renames the class; the members it declares follow.
  void set_name(std::wstring name);
  // Empty for a class without superclass.
  const std::wstring& superclass() const { return superclass_; }
  // Every ancestor, the superclass first.
  const std::vector<std::wstring>& derivation() const { return derivation_; }
  // The topmost ancestor, or the class itself.
  const std::wstring& dynasty() const { return derivation_.empty() ? name_ : derivation_.back(); }
  bool InheritsFrom(std::wstring_view ancestor) const;

  // The namespace ("root\QRT") and the server (the computer's NetBIOS name)
  // the class lives in; set by whoever stores it in a repository. Empty when
  // the class belongs to none; its objects then have no __PATH.
  const std::wstring& server() const { return server_; }
  const std::wstring& name_space() const { return namespace_; }
  void SetLocation(std::wstring server, std::wstring name_space);

  QualifierList& qualifiers() { return qualifiers_; }
  const QualifierList& qualifiers() const { return qualifiers_; }
  bool IsSingleton() const { return qualifiers_.IsTrue(L"singleton"); }
  bool IsAssociation() const { return qualifiers_.IsTrue(L"Association"); }

  // Properties in declaration order, inherited ones first.
  const std::vector<PropertyDefinition>& properties() const { return properties_; }
  const PropertyDefinition* FindProperty(std::wstring_view name) const;
  PropertyDefinition* FindProperty(std::wstring_view name);
  std::optional<std::size_t> PropertyIndex(std::wstring_view name) const;
  std::vector<const PropertyDefinition*> KeyProperties() const;

  // Declares a property, or overrides an inherited one of the same name:
  // the override keeps the inherited type, takes the new qualifiers over the
  // inherited ones and replaces the default. The default is converted to the
  // property's type (CoerceToCim). Errors: a name that is not an identifier
  // or starts with "__" WBEM_E_INVALID_PARAMETER; an invalid type
  // WBEM_E_INVALID_CIM_TYPE; an override with another type or a default that
  // does not fit WBEM_E_TYPE_MISMATCH; a second declaration in this class
  // WBEM_E_ALREADY_EXISTS. Nothing changes on failure.
  HRESULT AddProperty(PropertyDefinition property);
  // Only properties declared here can go: WBEM_E_NOT_FOUND for unknown ones,
  // WBEM_E_PROPAGATED_PROPERTY for inherited ones.
  HRESULT RemoveProperty(std::wstring_view name);

  const std::vector<MethodDefinition>& methods() const { return methods_; }
  const MethodDefinition* FindMethod(std::wstring_view name) const;
  MethodDefinition* FindMethod(std::wstring_view name);
  // Declares a method (or replaces an inherited one): builds the in- and
  // out-signature classes from the parameters, numbering them with the "ID"
  // qualifier in order and marking them "in"/"out"; a return type other
  // than CIM_EMPTY adds the out-parameter ReturnValue. Errors as for
  // AddProperty; a parameter named twice WBEM_E_ALREADY_EXISTS, a parameter
  // neither in nor out WBEM_E_INVALID_PARAMETER.
  HRESULT AddMethod(std::wstring name, CIMTYPE return_type,
                    std::vector<ParameterDefinition> parameters, QualifierList qualifiers = {});
  // Adds or replaces a method from ready signature classes (PutMethod).
  HRESULT PutMethod(MethodDefinition method);
  // WBEM_E_NOT_FOUND, or WBEM_E_PROPAGATED_METHOD for an inherited method.
  HRESULT RemoveMethod(std::wstring_view name);

 private:
  friend class ClassCodec;  // decodes stored definitions as they were kept
  std::wstring name_;
  std::wstring superclass_;
  std::vector<std::wstring> derivation_;
  std::wstring server_;
  std::wstring namespace_;
  QualifierList qualifiers_;
  std::vector<PropertyDefinition> properties_;
  std::vector<MethodDefinition> methods_;

  // Finds a property by name without walking the list: an open-addressed
  // table over properties_ keyed by a hash of the case-folded name, each
  // slot holding a position + 1 (0 empty); hits are confirmed with
  // NamesEqual. Rebuilt whenever the list changes; a list of another length
  // than the one indexed is searched in order.
  void IndexProperties();
  std::vector<std::uint32_t> property_slots_;
  std::size_t indexed_properties_ = 0;
};

}  // namespace zx::wmi
