#include "cimom/repository.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "cimom/repository_image.h"
#include "cimom/system_classes.h"
#include "compat/com/bstr.h"
#include "compat/com/safearray.h"
#include "compat/com/variant.h"
#include "compat/win32/text.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/mof/mof_parser.h"
#include "compat/wmi/names.h"
#include "compat/wmi/object_path_text.h"

namespace zx::cimom {

std::wstring FoldName(std::wstring_view name) { return text::ToLower(name); }

namespace {

using com::ComPtr;
using com::Variant;
namespace mof = wmi::mof;

// The folded key of a namespace given as components.
std::wstring NamespaceKey(const std::vector<std::wstring>& components) {
  std::wstring key;
  for (const std::wstring& part : components) {
    if (!key.empty()) key += L'\\';
    key += FoldName(part);
  }
  return key;
}

std::wstring Join(const std::vector<std::wstring>& components) {
  std::wstring text;
  for (const std::wstring& part : components) {
    if (!text.empty()) text += L'\\';
    text += part;
  }
  return text;
}

std::wstring Where(const mof::SourceLocation& location) {
  std::wstring text = text::FromUtf8(location.file);
  if (location.line > 0) text += L":" + std::to_wstring(location.line);
  return text.empty() ? std::wstring() : text + L": ";
}

std::wstring CodeText(HRESULT hr) { return text::FromUtf8(HresultName(hr)); }

// Qualifier flavours as DSP0004 names them.
LONG FlavorOf(const std::vector<std::wstring>& flavors) {
  LONG flavor = wmi::kDefaultQualifierFlavor;
  for (const std::wstring& name : flavors) {
    if (wmi::NamesEqual(name, L"ToSubclass")) {
      flavor |= WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS;
    } else if (wmi::NamesEqual(name, L"Restricted")) {
      flavor &= ~WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS;
    } else if (wmi::NamesEqual(name, L"ToInstance")) {
      flavor |= WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE;
    } else if (wmi::NamesEqual(name, L"DisableOverride")) {
      flavor |= WBEM_FLAVOR_NOT_OVERRIDABLE;
    } else if (wmi::NamesEqual(name, L"EnableOverride")) {
      flavor &= ~WBEM_FLAVOR_NOT_OVERRIDABLE;
    }
    // Amended and Translatable concern localisation, which is not kept.
  }
  return flavor;
}

bool FitsInt32(const mof::Value& value) {
  std::int64_t number = 0;
  return value.ToInt64(&number) && number >= std::numeric_limits<std::int32_t>::min() &&
         number <= std::numeric_limits<std::int32_t>::max();
}

double RealOf(const mof::Value& value) {
  if (value.kind == mof::ValueKind::Real) return value.real;
  const auto magnitude = static_cast<double>(value.magnitude);
  return value.negative ? -magnitude : magnitude;
}

// A qualifier value in one of the qualifier types (boolean, sint32, real64,
// string, or a homogeneous array of one of them).
HRESULT QualifierValue(const mof::Qualifier& qualifier, Variant* out) {
  if (!qualifier.has_value) {
    *out = Variant(true);
    return S_OK;
  }
  const mof::Value& value = qualifier.value;
  switch (value.kind) {
    case mof::ValueKind::Boolean:
      *out = Variant(value.boolean);
      return S_OK;
    case mof::ValueKind::Integer:
      if (FitsInt32(value)) {
        std::int64_t number = 0;
        value.ToInt64(&number);
        *out = Variant(static_cast<int>(number));
      } else {
        *out = Variant(RealOf(value));
      }
      return S_OK;
    case mof::ValueKind::Real:
      *out = Variant(value.real);
      return S_OK;
    case mof::ValueKind::String:
    case mof::ValueKind::Char16:
      *out = Variant(std::wstring_view(value.text));
      return out->vt == VT_BSTR ? S_OK : E_OUTOFMEMORY;
    case mof::ValueKind::Array:
      break;
    default:
      return WBEM_E_TYPE_MISMATCH;
  }
  bool all_text = true, all_bool = true, all_int = true, all_number = true;
  for (const mof::Value& element : value.elements) {
    const bool text =
        element.kind == mof::ValueKind::String || element.kind == mof::ValueKind::Char16;
    all_text = all_text && text;
    all_bool = all_bool && element.kind == mof::ValueKind::Boolean;
    all_int = all_int && element.kind == mof::ValueKind::Integer && FitsInt32(element);
    all_number = all_number &&
                 (element.kind == mof::ValueKind::Integer || element.kind == mof::ValueKind::Real);
  }
  VARTYPE vt = VT_BSTR;
  if (value.elements.empty() || all_text) {
    vt = VT_BSTR;
  } else if (all_bool) {
    vt = VT_BOOL;
  } else if (all_int) {
    vt = VT_I4;
  } else if (all_number) {
    vt = VT_R8;
  } else {
    return WBEM_E_TYPE_MISMATCH;
  }
  com::SafeArray array(SafeArrayCreateVector(vt, 0, static_cast<ULONG>(value.elements.size())));
  if (!array) return E_OUTOFMEMORY;
  for (std::size_t i = 0; i < value.elements.size(); ++i) {
    const mof::Value& element = value.elements[i];
    LONG index = static_cast<LONG>(i);
    HRESULT hr = S_OK;
    if (vt == VT_BSTR) {
      com::Bstr text(std::wstring_view(element.text));
      if (!text) return E_OUTOFMEMORY;
      hr = SafeArrayPutElement(array.Get(), &index, text.Get());
    } else if (vt == VT_BOOL) {
      VARIANT_BOOL flag = element.boolean ? VARIANT_TRUE : VARIANT_FALSE;
      hr = SafeArrayPutElement(array.Get(), &index, &flag);
    } else if (vt == VT_I4) {
      std::int64_t number = 0;
      element.ToInt64(&number);
      LONG narrow = static_cast<LONG>(number);
      hr = SafeArrayPutElement(array.Get(), &index, &narrow);
    } else {
      double real = RealOf(element);
      hr = SafeArrayPutElement(array.Get(), &index, &real);
    }
    if (FAILED(hr)) return hr;
  }
  *out = Variant::AdoptArray(array.Detach());
  return S_OK;
}

HRESULT ConvertQualifiers(const std::vector<mof::Qualifier>& qualifiers, wmi::QualifierList* out,
                          std::wstring* error) {
  for (const mof::Qualifier& qualifier : qualifiers) {
    // A qualifier given as NULL says nothing.
    if (qualifier.has_value && qualifier.value.kind == mof::ValueKind::Null) continue;
    Variant value;
    HRESULT hr = QualifierValue(qualifier, &value);
    if (SUCCEEDED(hr)) hr = out->Set(qualifier.name, value, FlavorOf(qualifier.flavors));
    if (FAILED(hr)) {
      *error = Where(qualifier.location) + L"qualifier " + qualifier.name + L" cannot be kept (" +
               CodeText(hr) + L")";
      return hr;
    }
  }
  return S_OK;
}

using AliasMap = std::map<std::wstring, std::wstring>;  // folded alias -> relative path

// A literal as a VARIANT that CoerceToCim turns into the property's type.
HRESULT ValueToVariant(const mof::Value& value, const AliasMap& aliases, Variant* out,
                       std::wstring* why) {
  switch (value.kind) {
    case mof::ValueKind::Null:
      *out = Variant::Null();
      return S_OK;
    case mof::ValueKind::Boolean:
      *out = Variant(value.boolean);
      return S_OK;
    case mof::ValueKind::Integer: {
      std::int64_t number = 0;
      if (value.ToInt64(&number)) {
        *out = Variant(static_cast<long long>(number));
      } else {
        std::uint64_t unsigned_number = 0;
        if (!value.ToUint64(&unsigned_number)) {
          *why = L"the integer does not fit 64 bits";
          return WBEM_E_TYPE_MISMATCH;
        }
        *out = Variant(static_cast<unsigned long long>(unsigned_number));
      }
      return S_OK;
    }
    case mof::ValueKind::Real:
      *out = Variant(value.real);
      return S_OK;
    case mof::ValueKind::String:
    case mof::ValueKind::Char16:
      *out = Variant(std::wstring_view(value.text));
      return out->vt == VT_BSTR ? S_OK : E_OUTOFMEMORY;
    case mof::ValueKind::Alias: {
      const auto found = aliases.find(FoldName(value.text));
      if (found == aliases.end()) {
        *why = L"the alias $" + value.text + L" names no instance";
        return WBEM_E_NOT_FOUND;
      }
      *out = Variant(std::wstring_view(found->second));
      return out->vt == VT_BSTR ? S_OK : E_OUTOFMEMORY;
    }
    case mof::ValueKind::Array: {
      com::SafeArray array(
          SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(value.elements.size())));
      if (!array) return E_OUTOFMEMORY;
      for (std::size_t i = 0; i < value.elements.size(); ++i) {
        Variant element;
        if (const HRESULT hr = ValueToVariant(value.elements[i], aliases, &element, why);
            FAILED(hr)) {
          return hr;
        }
        LONG index = static_cast<LONG>(i);
        if (const HRESULT hr = SafeArrayPutElement(array.Get(), &index, &element); FAILED(hr)) {
          return hr;
        }
      }
      *out = Variant::AdoptArray(array.Detach());
      return S_OK;
    }
  }
  return WBEM_E_TYPE_MISMATCH;
}

// Alias names a value refers to, arrays included.
void CollectAliases(const mof::Value& value, std::vector<std::wstring>* out) {
  if (value.kind == mof::ValueKind::Alias) out->push_back(FoldName(value.text));
  for (const mof::Value& element : value.elements) CollectAliases(element, out);
}

CIMTYPE TypeOf(const mof::TypeRef& type) {
  auto cim = static_cast<CIMTYPE>(type.cim_type);
  if (type.is_array) cim |= CIM_FLAG_ARRAY;
  return cim;
}

bool FlagQualifier(const std::vector<mof::Qualifier>& qualifiers, std::wstring_view name) {
  const mof::Qualifier* found = mof::FindQualifier(qualifiers, name);
  if (found == nullptr) return false;
  return !found->has_value ||
         (found->value.kind == mof::ValueKind::Boolean && found->value.boolean);
}

bool ReadBool(IWbemClassObject* object, const wchar_t* name) {
  Variant value;
  if (FAILED(object->Get(name, 0, &value, nullptr, nullptr))) return false;
  return value.vt == VT_BOOL && value.boolVal != VARIANT_FALSE;
}

std::wstring ReadText(IWbemClassObject* object, const wchar_t* name) {
  Variant value;
  if (FAILED(object->Get(name, 0, &value, nullptr, nullptr)) || value.vt != VT_BSTR) return {};
  return std::wstring(value.bstrVal, SysStringLen(value.bstrVal));
}

}  // namespace

// --- NamespaceSchema -----------------------------------------------------

void NamespaceSchema::Materialize() const {
  if (!pending_) return;
  // Filled once, before any reader sees the members; the object itself was
  // made non-const by whoever attached the filler.
  std::call_once(pending_->once, [this] { pending_->fill(const_cast<NamespaceSchema&>(*this)); });
}

const wmi::ClassDefinition* NamespaceSchema::FindClass(std::wstring_view name) const {
  Materialize();
  const auto found = class_index_.find(FoldName(name));
  return found == class_index_.end() ? nullptr : classes_[found->second].get();
}

std::shared_ptr<const wmi::ClassDefinition> NamespaceSchema::FindClassShared(
    std::wstring_view name) const {
  Materialize();
  const auto found = class_index_.find(FoldName(name));
  return found == class_index_.end() ? nullptr : classes_[found->second];
}

std::vector<const wmi::ClassDefinition*> NamespaceSchema::Descendants(
    std::wstring_view name) const {
  Materialize();
  std::vector<const wmi::ClassDefinition*> out;
  for (const auto& definition : classes_) {
    if (!wmi::NamesEqual(definition->name(), name) && definition->InheritsFrom(name)) {
      out.push_back(definition.get());
    }
  }
  return out;
}

bool NamespaceSchema::IsA(std::wstring_view name, std::wstring_view ancestor) const {
  if (wmi::NamesEqual(name, ancestor)) return FindClass(name) != nullptr;
  const wmi::ClassDefinition* definition = FindClass(name);
  return definition != nullptr && definition->InheritsFrom(ancestor);
}

const std::vector<ComPtr<IWbemClassObject>>& NamespaceSchema::StaticInstances(
    std::wstring_view class_name) const {
  static const std::vector<ComPtr<IWbemClassObject>> kNone;
  Materialize();
  const auto found = statics_.find(FoldName(class_name));
  return found == statics_.end() ? kNone : found->second;
}

const ProviderRegistration* NamespaceSchema::FindProvider(std::wstring_view name) const {
  Materialize();
  const auto found = provider_index_.find(FoldName(name));
  return found == provider_index_.end() ? nullptr : &providers_[found->second];
}

HRESULT NamespaceSchema::InstanceProviderOf(const wmi::ClassDefinition& definition,
                                            const ProviderRegistration** out) const {
  *out = nullptr;
  if (!definition.qualifiers().IsTrue(L"dynamic")) return S_FALSE;
  return MethodProviderOf(definition, out) == S_OK ? S_OK : WBEM_E_PROVIDER_NOT_FOUND;
}

HRESULT NamespaceSchema::MethodProviderOf(const wmi::ClassDefinition& definition,
                                          const ProviderRegistration** out) const {
  *out = nullptr;
  const auto name = definition.qualifiers().GetString(L"provider");
  if (!name) return S_FALSE;
  *out = FindProvider(*name);
  return *out == nullptr ? WBEM_E_PROVIDER_NOT_FOUND : S_OK;
}

// --- Repository ------------------------------------------------------------

const NamespaceSchema* Repository::FindNamespace(std::wstring_view name) const {
  std::vector<std::wstring> components;
  if (!wmi::SplitNamespace(name, &components)) return nullptr;
  const std::wstring key = NamespaceKey(components);
  for (const auto& schema : namespaces_) {
    if (NamespaceKey(schema->components()) == key) return schema.get();
  }
  return nullptr;
}

class RepositoryBuilder {
 public:
  RepositoryBuilder(std::wstring_view server, std::wstring* error) : error_(error) {
    repository_ = std::unique_ptr<Repository>(new Repository());
    repository_->server_ = server;
  }

  HRESULT Build(const std::vector<mof::Document>& documents, std::unique_ptr<Repository>* out) {
    for (const wchar_t* name : kFixedNamespaces) {
      if (Namespace(name) == nullptr) return Fail(WBEM_E_FAILED, L"bad namespace name");
    }
    for (const mof::Document& document : documents) {
      for (const mof::NamespaceDecls& decls : document.namespaces) {
        if (Namespace(decls.name) == nullptr) {
          return Fail(WBEM_E_INVALID_NAMESPACE, L"bad namespace name " + decls.name);
        }
      }
    }
    const auto system = mof::ParseMof(SystemClassesMof(), "system classes");
    if (!system) return Fail(WBEM_E_FAILED, text::FromUtf8(system.error.ToString()));
    for (auto& schema : repository_->namespaces_) {
      if (const HRESULT hr = BuildClasses(*schema, system.document, documents); FAILED(hr)) {
        return hr;
      }
    }
    for (const mof::Document& document : documents) {
      for (const mof::NamespaceDecls& decls : document.namespaces) {
        if (const HRESULT hr = BuildInstances(*Namespace(decls.name), decls); FAILED(hr)) return hr;
      }
    }
    AddNamespaceInstances();
    for (auto& schema : repository_->namespaces_) {
      if (const HRESULT hr = ReadRegistrations(*schema); FAILED(hr)) return hr;
    }
    *out = std::move(repository_);
    return S_OK;
  }

 private:
  HRESULT Fail(HRESULT hr, std::wstring message) {
    if (error_ != nullptr) *error_ = std::move(message);
    return hr;
  }

  // The namespace of that name, made (with its parents) when missing.
  NamespaceSchema* Namespace(std::wstring_view name) {
    std::vector<std::wstring> components;
    if (!wmi::SplitNamespace(name, &components)) return nullptr;
    NamespaceSchema* found = nullptr;
    for (std::size_t depth = 1; depth <= components.size(); ++depth) {
      std::vector<std::wstring> prefix(components.begin(),
                                       components.begin() + static_cast<std::ptrdiff_t>(depth));
      const std::wstring key = NamespaceKey(prefix);
      found = nullptr;
      for (auto& schema : repository_->namespaces_) {
        if (NamespaceKey(schema->components_) == key) found = schema.get();
      }
      if (found == nullptr) {
        auto schema = std::make_unique<NamespaceSchema>(Join(prefix));
        schema->components_ = std::move(prefix);
        found = schema.get();
        repository_->namespaces_.push_back(std::move(schema));
      }
    }
    return found;
  }

  struct PendingClass {
    const mof::ClassDecl* decl = nullptr;
    bool system = false;
    enum class State { kWaiting, kBuilding, kDone } state = State::kWaiting;
  };

  HRESULT BuildClasses(NamespaceSchema& schema, const mof::Document& system,
                       const std::vector<mof::Document>& documents) {
    std::map<std::wstring, PendingClass> pending;
    std::vector<std::wstring> order;
    auto add = [&](const mof::ClassDecl& decl, bool is_system) -> HRESULT {
      const std::wstring key = FoldName(decl.name);
      if (const auto found = pending.find(key); found != pending.end()) {
        const std::wstring first = found->second.system
                                       ? std::wstring(L"a system class")
                                       : Where(found->second.decl->location) + L"declared first";
        return Fail(WBEM_E_ALREADY_EXISTS, Where(decl.location) + L"class " + decl.name +
                                               L" is declared twice in " + schema.name() + L" (" +
                                               first + L")");
      }
      pending[key] = PendingClass{&decl, is_system};
      order.push_back(key);
      return S_OK;
    };
    for (const mof::NamespaceDecls& decls : system.namespaces) {
      for (const mof::ClassDecl& decl : decls.classes) {
        if (const HRESULT hr = add(decl, true); FAILED(hr)) return hr;
      }
    }
    const std::wstring key = NamespaceKey(schema.components_);
    for (const mof::Document& document : documents) {
      for (const mof::NamespaceDecls& decls : document.namespaces) {
        std::vector<std::wstring> components;
        if (!wmi::SplitNamespace(decls.name, &components) || NamespaceKey(components) != key) {
          continue;
        }
        for (const mof::ClassDecl& decl : decls.classes) {
          if (const HRESULT hr = add(decl, false); FAILED(hr)) return hr;
        }
      }
    }
    std::function<HRESULT(const std::wstring&)> build = [&](const std::wstring& name) -> HRESULT {
      PendingClass& entry = pending.at(name);
      if (entry.state == PendingClass::State::kDone) return S_OK;
      if (entry.state == PendingClass::State::kBuilding) {
        return Fail(WBEM_E_INVALID_CLASS, Where(entry.decl->location) + L"class " +
                                              entry.decl->name + L" derives from itself");
      }
      entry.state = PendingClass::State::kBuilding;
      const mof::ClassDecl& decl = *entry.decl;
      std::shared_ptr<wmi::ClassDefinition> definition;
      if (!decl.superclass.empty()) {
        const std::wstring super_key = FoldName(decl.superclass);
        if (pending.find(super_key) == pending.end()) {
          return Fail(WBEM_E_INVALID_CLASS, Where(decl.location) + L"class " + decl.name +
                                                L" derives from " + decl.superclass + L", which " +
                                                schema.name() + L" does not hold");
        }
        if (const HRESULT hr = build(super_key); FAILED(hr)) return hr;
        definition =
            std::make_shared<wmi::ClassDefinition>(decl.name, *schema.FindClass(decl.superclass));
      } else {
        definition = std::make_shared<wmi::ClassDefinition>(decl.name);
      }
      if (const HRESULT hr = FillClass(decl, *definition); FAILED(hr)) return hr;
      definition->SetLocation(repository_->server_, schema.name());
      schema.class_index_[name] = schema.classes_.size();
      schema.classes_.push_back(std::move(definition));
      entry.state = PendingClass::State::kDone;
      return S_OK;
    };
    for (const std::wstring& name : order) {
      if (const HRESULT hr = build(name); FAILED(hr)) return hr;
    }
    return CheckReferences(schema, pending);
  }

  HRESULT FillClass(const mof::ClassDecl& decl, wmi::ClassDefinition& definition) {
    std::wstring message;
    if (FAILED(ConvertQualifiers(decl.qualifiers, &definition.qualifiers(), &message))) {
      return Fail(WBEM_E_TYPE_MISMATCH, message);
    }
    for (const mof::PropertyDecl& property : decl.properties) {
      wmi::PropertyDefinition converted;
      converted.name = property.name;
      converted.type = TypeOf(property.type);
      converted.class_ref = property.type.ref_class;
      if (FAILED(ConvertQualifiers(property.qualifiers, &converted.qualifiers, &message))) {
        return Fail(WBEM_E_TYPE_MISMATCH, message);
      }
      if (property.has_default) {
        std::wstring why;
        Variant value;
        if (const HRESULT hr = ValueToVariant(property.default_value, {}, &value, &why);
            FAILED(hr)) {
          return Fail(hr, Where(property.location) + L"default of " + decl.name + L"." +
                              property.name + L": " + why);
        }
        converted.default_value = std::move(value);
      }
      if (const HRESULT hr = definition.AddProperty(std::move(converted)); FAILED(hr)) {
        return Fail(hr, Where(property.location) + L"property " + decl.name + L"." + property.name +
                            L" cannot be declared (" + CodeText(hr) + L")");
      }
    }
    for (const mof::MethodDecl& method : decl.methods) {
      std::vector<wmi::ParameterDefinition> parameters;
      for (const mof::ParameterDecl& parameter : method.parameters) {
        wmi::ParameterDefinition converted;
        converted.name = parameter.name;
        converted.type = TypeOf(parameter.type);
        converted.class_ref = parameter.type.ref_class;
        converted.in = FlagQualifier(parameter.qualifiers, L"in");
        converted.out = FlagQualifier(parameter.qualifiers, L"out");
        // DSP0004: a parameter without a direction is an input.
        if (!converted.in && !converted.out) converted.in = true;
        std::vector<mof::Qualifier> rest;
        for (const mof::Qualifier& qualifier : parameter.qualifiers) {
          if (!wmi::NamesEqual(qualifier.name, L"in") && !wmi::NamesEqual(qualifier.name, L"out")) {
            rest.push_back(qualifier);
          }
        }
        if (FAILED(ConvertQualifiers(rest, &converted.qualifiers, &message))) {
          return Fail(WBEM_E_TYPE_MISMATCH, message);
        }
        parameters.push_back(std::move(converted));
      }
      wmi::QualifierList qualifiers;
      if (FAILED(ConvertQualifiers(method.qualifiers, &qualifiers, &message))) {
        return Fail(WBEM_E_TYPE_MISMATCH, message);
      }
      const CIMTYPE result =
          method.return_type.cim_type == mof::kCimEmpty ? CIM_EMPTY : TypeOf(method.return_type);
      if (const HRESULT hr = definition.AddMethod(method.name, result, std::move(parameters),
                                                  std::move(qualifiers));
          FAILED(hr)) {
        return Fail(hr, Where(method.location) + L"method " + decl.name + L"." + method.name +
                            L" cannot be declared (" + CodeText(hr) + L")");
      }
    }
    return S_OK;
  }

  // REF and embedded-object classes may be declared in any file of the
  // namespace; now that every file is read, each must exist.
  HRESULT CheckReferences(const NamespaceSchema& schema,
                          const std::map<std::wstring, PendingClass>& pending) {
    auto check = [&](const wmi::ClassDefinition& owner, const wmi::PropertyDefinition& property,
                     std::wstring_view member) -> HRESULT {
      const CIMTYPE element = wmi::ElementType(property.type);
      if ((element != CIM_REFERENCE && element != CIM_OBJECT) || property.class_ref.empty()) {
        return S_OK;
      }
      if (schema.FindClass(property.class_ref) != nullptr) return S_OK;
      const auto entry = pending.find(FoldName(owner.name()));
      const std::wstring where =
          entry == pending.end() ? std::wstring() : Where(entry->second.decl->location);
      return Fail(WBEM_E_INVALID_CLASS, where + L"class " + owner.name() + L": " +
                                            std::wstring(member) + L" refers to the class " +
                                            property.class_ref + L", which " + schema.name() +
                                            L" does not hold");
    };
    for (const auto& definition : schema.classes_) {
      for (const wmi::PropertyDefinition& property : definition->properties()) {
        if (const HRESULT hr = check(*definition, property, property.name); FAILED(hr)) return hr;
      }
      for (const wmi::MethodDefinition& method : definition->methods()) {
        for (const auto& signature : {method.in_signature, method.out_signature}) {
          if (!signature) continue;
          for (const wmi::PropertyDefinition& parameter : signature->properties()) {
            if (const HRESULT hr =
                    check(*definition, parameter, method.name + L"(" + parameter.name + L")");
                FAILED(hr)) {
              return hr;
            }
          }
        }
      }
    }
    return S_OK;
  }

  HRESULT BuildInstances(NamespaceSchema& schema, const mof::NamespaceDecls& decls) {
    AliasMap aliases;
    std::vector<const mof::InstanceDecl*> waiting;
    for (const mof::InstanceDecl& decl : decls.instances) waiting.push_back(&decl);
    // Instances may name aliases declared further down: build those whose
    // aliases are known until nothing moves.
    while (!waiting.empty()) {
      std::vector<const mof::InstanceDecl*> still;
      for (const mof::InstanceDecl* decl : waiting) {
        std::vector<std::wstring> needed;
        for (const mof::PropertyValue& value : decl->values) CollectAliases(value.value, &needed);
        const bool ready = std::all_of(needed.begin(), needed.end(), [&](const std::wstring& a) {
          return aliases.count(a) != 0;
        });
        if (!ready) {
          still.push_back(decl);
          continue;
        }
        if (const HRESULT hr = BuildInstance(schema, *decl, &aliases); FAILED(hr)) return hr;
      }
      if (still.size() == waiting.size()) {
        const mof::InstanceDecl& stuck = *still.front();
        return Fail(WBEM_E_NOT_FOUND, Where(stuck.location) + L"instance of " + stuck.class_name +
                                          L" names an alias that no instance of the file "
                                          L"declares, or aliases that refer to each other");
      }
      waiting = std::move(still);
    }
    return S_OK;
  }

  HRESULT BuildInstance(NamespaceSchema& schema, const mof::InstanceDecl& decl, AliasMap* aliases) {
    const auto definition = schema.FindClassShared(decl.class_name);
    if (!definition) {
      return Fail(WBEM_E_INVALID_CLASS, Where(decl.location) + L"instance of " + decl.class_name +
                                            L", which " + schema.name() + L" does not hold");
    }
    ComPtr<IWbemClassObject> class_object;
    ComPtr<IWbemClassObject> instance;
    if (const HRESULT hr = wmi::CreateClassObject(definition, &class_object); FAILED(hr)) {
      return Fail(hr, L"out of memory");
    }
    if (const HRESULT hr = class_object->SpawnInstance(0, &instance); FAILED(hr)) {
      return Fail(hr, Where(decl.location) + L"cannot make an instance of " + decl.class_name);
    }
    for (const mof::PropertyValue& value : decl.values) {
      std::wstring why;
      Variant converted;
      HRESULT hr = ValueToVariant(value.value, *aliases, &converted, &why);
      if (SUCCEEDED(hr) && definition->FindProperty(value.name) == nullptr) {
        hr = WBEM_E_NOT_FOUND;
        why = L"the class has no such property";
      }
      if (SUCCEEDED(hr)) {
        hr = instance->Put(value.name.c_str(), 0, &converted, 0);
        if (FAILED(hr)) why = L"the value does not fit the property (" + CodeText(hr) + L")";
      }
      if (FAILED(hr)) {
        return Fail(hr, Where(value.location) + decl.class_name + L"." + value.name + L": " + why);
      }
    }
    wmi::ObjectPath path;
    if (const HRESULT hr = wmi::GetObjectPath(instance.Get(), &path); FAILED(hr)) {
      return Fail(hr, Where(decl.location) + L"instance of " + decl.class_name +
                          L" lacks a value for one of its keys");
    }
    wmi::ObjectPath relative = path;
    relative.server.clear();
    relative.namespaces.clear();
    if (!decl.alias.empty()) (*aliases)[FoldName(decl.alias)] = wmi::FormatRelativePath(relative);
    auto& list = schema.statics_[FoldName(definition->name())];
    for (auto& existing : list) {
      wmi::ObjectPath existing_path;
      if (SUCCEEDED(wmi::GetObjectPath(existing.Get(), &existing_path)) &&
          wmi::SameObjectPath(existing_path, path)) {
        existing = instance;  // a later declaration replaces the earlier one
        return S_OK;
      }
    }
    list.push_back(instance);
    return S_OK;
  }

  void AddNamespaceInstances() {
    for (auto& parent : repository_->namespaces_) {
      const auto definition = parent->FindClassShared(kNamespaceClass);
      ComPtr<IWbemClassObject> class_object;
      if (!definition || FAILED(wmi::CreateClassObject(definition, &class_object))) continue;
      for (const auto& child : repository_->namespaces_) {
        const auto& components = child->components_;
        if (components.size() != parent->components_.size() + 1) continue;
        std::vector<std::wstring> prefix(components.begin(), components.end() - 1);
        if (NamespaceKey(prefix) != NamespaceKey(parent->components_)) continue;
        ComPtr<IWbemClassObject> instance;
        if (FAILED(class_object->SpawnInstance(0, &instance))) continue;
        Variant name(std::wstring_view(components.back()));
        if (FAILED(instance->Put(L"Name", 0, &name, 0))) continue;
        parent->statics_[FoldName(kNamespaceClass)].push_back(instance);
      }
    }
  }

  HRESULT ReadRegistrations(NamespaceSchema& schema) {
    for (const auto& instance : schema.StaticInstances(kWin32ProviderClass)) {
      ProviderRegistration registration;
      registration.name = ReadText(instance.Get(), L"Name");
      const std::wstring clsid = ReadText(instance.Get(), L"CLSID");
      const auto parsed = com::ParseGuid(std::wstring_view(clsid));
      if (!parsed) {
        return Fail(WBEM_E_INVALID_PROVIDER_REGISTRATION,
                    L"the provider " + registration.name + L" in " + schema.name() +
                        L" has no valid CLSID (\"" + clsid + L"\")");
      }
      registration.clsid = *parsed;
      schema.provider_index_[FoldName(registration.name)] = schema.providers_.size();
      schema.providers_.push_back(std::move(registration));
    }
    for (const std::wstring_view class_name :
         {kInstanceRegistrationClass, kMethodRegistrationClass}) {
      const bool instance_kind = class_name == kInstanceRegistrationClass;
      for (const auto& instance : schema.StaticInstances(class_name)) {
        const std::wstring reference = ReadText(instance.Get(), L"Provider");
        wmi::ObjectPath path;
        std::wstring name;
        if (SUCCEEDED(wmi::ParseObjectPath(reference, &path))) {
          for (const wmi::PathKey& key : path.keys) {
            if (key.kind == wmi::PathKeyKind::String &&
                (key.name.empty() || wmi::NamesEqual(key.name, L"Name"))) {
              name = key.text;
            }
          }
        }
        const auto found = schema.provider_index_.find(FoldName(name));
        if (name.empty() || found == schema.provider_index_.end()) {
          return Fail(WBEM_E_INVALID_PROVIDER_REGISTRATION,
                      std::wstring(class_name) + L" in " + schema.name() +
                          L" names no registered provider (\"" + reference + L"\")");
        }
        ProviderRegistration& registration = schema.providers_[found->second];
        if (instance_kind) {
          registration.instance_provider = true;
          registration.supports_get = ReadBool(instance.Get(), L"SupportsGet");
          registration.supports_put = ReadBool(instance.Get(), L"SupportsPut");
          registration.supports_delete = ReadBool(instance.Get(), L"SupportsDelete");
          registration.supports_enumeration = ReadBool(instance.Get(), L"SupportsEnumeration");
        } else {
          registration.method_provider = true;
        }
      }
    }
    return S_OK;
  }

  std::unique_ptr<Repository> repository_;
  std::wstring* error_;
};

HRESULT Repository::LoadDocuments(const std::vector<mof::Document>& documents,
                                  std::wstring_view server, std::unique_ptr<Repository>* out,
                                  std::wstring* error) {
  if (out == nullptr) return E_POINTER;
  try {
    RepositoryBuilder builder(server, error);
    return builder.Build(documents, out);
  } catch (const std::bad_alloc&) {
    if (error != nullptr) *error = L"out of memory";
    return WBEM_E_OUT_OF_MEMORY;
  }
}

HRESULT Repository::Load(const std::vector<std::filesystem::path>& folders,
                         std::wstring_view server, std::unique_ptr<Repository>* out,
                         std::wstring* error) {
  if (out == nullptr) return E_POINTER;
  try {
    std::vector<std::vector<std::filesystem::path>> sources;
    if (const HRESULT hr = RepositoryImage::ListSources(folders, &sources, error); FAILED(hr)) {
      return hr;
    }
    if (!folders.empty()) {
      if (auto precompiled =
              RepositoryImage::Read(folders.front() / kRepositoryImageName, sources, server)) {
        *out = std::move(precompiled);
        return S_OK;
      }
    }
    std::vector<mof::Document> documents;
    for (const auto& folder : sources) {
      for (const std::filesystem::path& file : folder) {
        auto parsed = mof::ParseMofFile(file);
        if (!parsed) {
          if (error != nullptr) *error = text::FromUtf8(parsed.error.ToString());
          return WBEM_E_INVALID_SYNTAX;
        }
        documents.push_back(std::move(parsed.document));
      }
    }
    return LoadDocuments(documents, server, out, error);
  } catch (const std::bad_alloc&) {
    if (error != nullptr) *error = L"out of memory";
    return WBEM_E_OUT_OF_MEMORY;
  }
}

}  // namespace zx::cimom
