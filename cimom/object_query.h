// Query evaluation over objects: WQL conditions tested on IWbemClassObject
// values, the projection of SELECT lists, and the ASSOCIATORS OF and
// REFERENCES OF query forms.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cimom/repository.h"
#include "compat/com/com_ptr.h"
#include "compat/wmi/interfaces.h"
#include "compat/wmi/wql.h"

namespace zx::cimom {

// WQL property values of an object. Values keep their CIM meaning: the
// unsigned types compare as unsigned numbers, 64-bit integers are read from
// their decimal text, datetimes and references compare as text. A non-NULL
// array or embedded object has no WQL value: every comparison with it is
// false, IS NOT NULL true. A dotted name (TargetInstance.Size) reads the
// property of an embedded object.
class ObjectLookup final : public wmi::PropertyLookup {
 public:
  // `schema` answers ISA for classes the object does not describe itself
  // (the class of a reference); it may be null.
  ObjectLookup(IWbemClassObject* object, const NamespaceSchema* schema)
      : object_(object), schema_(schema) {}

  bool Get(std::wstring_view name, wmi::WqlValue* value) const override;
  bool IsA(std::wstring_view property, std::wstring_view class_name) const override;

 private:
  IWbemClassObject* object_;
  const NamespaceSchema* schema_;
};

// Whether `name` names a property a query may use on instances of
// `definition`: one of its properties or a system property.
bool IsQueryableProperty(const wmi::ClassDefinition& definition, std::wstring_view name);

// The objects a SELECT list yields: copies of the instances holding only the
// properties named, together with the class's keys so that every result
// still has its path. Copies share one reduced class per source class.
// Safe to use from several threads at once.
class Projection {
 public:
  explicit Projection(std::vector<std::wstring> properties) : properties_(std::move(properties)) {}
  // *out is `object` itself for objects this system did not make.
  HRESULT Apply(IWbemClassObject* object, com::ComPtr<IWbemClassObject>* out);

 private:
  std::vector<std::wstring> properties_;
  std::mutex mutex_;
  std::map<std::wstring, com::ComPtr<IWbemClassObject>> classes_;  // folded class name
};

// ASSOCIATORS OF {path} [WHERE AssocClass = C ResultClass = C Role = R
// ResultRole = R KeysOnly] and REFERENCES OF {path} [WHERE ResultClass = C
// Role = R KeysOnly] (the WQL forms; keywords ignore case, the path is
// taken as written between the braces, quotes respected).
struct AssociationQuery {
  bool references = false;
  std::wstring object_path;
  std::wstring assoc_class;
  std::wstring result_class;
  std::wstring role;
  std::wstring result_role;
  bool keys_only = false;  // the objects carry their keys only
};

// Whether the text begins with ASSOCIATORS OF or REFERENCES OF.
bool IsAssociationQuery(std::wstring_view text);
// WBEM_E_INVALID_QUERY with a reason for text that is not such a query, or
// that asks for something not served (ClassDefsOnly, SchemaOnly,
// RequiredQualifier, RequiredAssocQualifier).
HRESULT ParseAssociationQuery(std::wstring_view text, AssociationQuery* out,
                              std::wstring* error = nullptr);
std::wstring FormatAssociationQuery(const AssociationQuery& query);

}  // namespace zx::cimom
