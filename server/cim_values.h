// Conversion between CIM-XML (DMTF DSP0201) and the WMI object model:
// typed values, object paths, instances and classes, in both directions.
//
// Values travel in their DSP0201 text forms: decimal integers (uint64 in
// full), TRUE/FALSE, reals in shortest round-trip form, datetimes as their
// 25-character text, strings as UTF-8. References go out as VALUE.REFERENCE
// holding a LOCALINSTANCEPATH built from the WMI path the provider gave, and
// come in from any of INSTANCEPATH, LOCALINSTANCEPATH or INSTANCENAME; the
// host a client names in a reference is not compared, as the references
// point at objects of this server.
//
// Everything read here comes from a client: bad text gives a CimStatus with
// a reason, never an exception or a crash.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compat/com/com_ptr.h"
#include "compat/com/variant.h"
#include "compat/wmi/class_definition.h"
#include "compat/wmi/interfaces.h"
#include "compat/wmi/object_path_text.h"
#include "server/cim_status.h"
#include "server/xml_reader.h"
#include "server/xml_writer.h"

namespace zx::cimxml {

std::string Utf8(std::wstring_view text);
std::wstring Wide(std::string_view text);

// The DSP0201 TYPE name of an element type ("uint16", "datetime"); empty
// for references, embedded objects and invalid types.
std::string_view XmlTypeName(CIMTYPE element_type);
// The element type of a TYPE or PARAMTYPE attribute ("reference" included);
// CIM_ILLEGAL when unknown.
CIMTYPE CimTypeFromXmlName(std::string_view name);

// One scalar in its VALUE text. `value` holds the canonical form of
// `element_type` (compat/wmi/cim_value.h).
std::string FormatScalar(const VARIANT& value, CIMTYPE element_type);
// VALUE text into the canonical form of `element_type` (not a reference or
// an embedded object). Text that is no value of the type gives
// CIM_ERR_TYPE_MISMATCH; a number outside the type's range
// CIM_ERR_INVALID_PARAMETER.
CimStatus ParseScalar(std::string_view text, CIMTYPE element_type, com::Variant* out);

// Looks up class definitions: (namespace, class) -> definition or null.
using ClassResolver = std::function<std::shared_ptr<const wmi::ClassDefinition>(
    std::wstring_view name_space, std::wstring_view class_name)>;

// Where paths are written and read.
struct PathContext {
  std::wstring name_space;  // the request's namespace, "root\QRT"
  std::string host;         // HOST of INSTANCEPATH: the host:port the client used
  std::wstring server;      // the server name WMI paths carry for this machine
  ClassResolver resolve;    // may be empty: keys are then typed by their text
};

// "root\QRT" from a LOCALNAMESPACEPATH. A NAMESPACE element that holds a
// backslash is split there (a client that typed root\QRT sends one
// element). CIM_ERR_INVALID_NAMESPACE for an empty path or component.
CimStatus ReadNamespace(const XmlElement& local_namespace_path, std::wstring* out);
void WriteLocalNamespacePath(XmlWriter& w, std::wstring_view name_space);

// INSTANCENAME <-> object path. Reading types each key by the class's own
// key property (a client's VALUETYPE says how the user typed the value, not
// the key's type), spells the names as the class does, and refuses a key
// the class does not have, a key given twice, and a missing key
// (CIM_ERR_INVALID_PARAMETER). Without a definition the keys keep the type
// their VALUETYPE says. The path's namespace is `name_space`.
CimStatus ReadInstanceName(const XmlElement& instance_name, std::wstring_view name_space,
                           const wmi::ClassDefinition* definition, const PathContext& context,
                           wmi::ObjectPath* out);
// INSTANCEPATH, LOCALINSTANCEPATH or INSTANCENAME (in the context's
// namespace) into a path.
CimStatus ReadAnyInstancePath(const XmlElement& element, const PathContext& context,
                              wmi::ObjectPath* out);
// A path's keys as KEYBINDINGs; `definition` (may be null) tells reference
// keys and key types.
void WriteInstanceName(XmlWriter& w, const wmi::ObjectPath& path,
                       const wmi::ClassDefinition* definition, const PathContext& context);
// The markup around the key values of the INSTANCENAMEs of one answer's
// instances of one class, made for the first path of a shape (class name,
// key names and kinds) and used while the paths keep that shape.
struct InstanceNameMarkup {
  bool ready = false;
  std::wstring class_name;
  std::vector<std::pair<std::wstring, wmi::PathKeyKind>> keys;
  std::string open;                   // the INSTANCENAME start tag
  std::vector<std::string> key_open;  // up to each key's value
};
// WriteInstanceName through `markup` (paths with reference or unnamed keys
// are written in full).
void WriteInstanceName(XmlWriter& w, const wmi::ObjectPath& path,
                       const wmi::ClassDefinition* definition, const PathContext& context,
                       InstanceNameMarkup& markup);
// LOCALINSTANCEPATH (the path's own namespace, else the context's).
void WriteLocalInstancePath(XmlWriter& w, const wmi::ObjectPath& path,
                            const wmi::ClassDefinition* definition, const PathContext& context);
// INSTANCEPATH with NAMESPACEPATH/HOST = context.host.
void WriteInstancePath(XmlWriter& w, const wmi::ObjectPath& path,
                       const wmi::ClassDefinition* definition, const PathContext& context);
// VALUE.REFERENCE for WMI path text; text that is no path goes out as the
// bare INSTANCENAME of nothing (an empty CLASSNAME), so that the answer
// stays valid.
void WriteReference(XmlWriter& w, std::wstring_view wmi_path, const PathContext& context);

// What to put in INSTANCE and CLASS elements.
struct ObjectFilter {
  bool include_qualifiers = false;
  bool include_class_origin = false;
  bool local_only = false;  // classes: only members the class itself declares
  bool has_property_list = false;
  std::vector<std::wstring> property_list;  // names, when has_property_list
  // EnumerateInstances with DeepInheritance FALSE: only properties of the
  // class that was asked for.
  std::shared_ptr<const wmi::ClassDefinition> shallow_class;

  bool Wants(const wmi::PropertyDefinition& property, std::wstring_view class_name) const;
};

// A value of `type` (canonical) as VALUE, VALUE.ARRAY or VALUE.REFERENCE.
// NULL writes nothing.
void WriteValue(XmlWriter& w, const VARIANT& value, CIMTYPE type, const PathContext& context);

// The markup that every instance of a class carries around its values under
// one filter (the start tags of INSTANCE and of each property with its
// attributes and qualifiers, and their end tags), made once per class for
// the instances of one answer.
class InstanceLayouts {
 public:
  struct Property {
    bool wanted = false;
    std::string open;   // up to the property's value
    std::string close;  // after it
    // The last text a string or datetime value of this property had, and
    // the VALUE element written for it: the instances of one answer often
    // share a text, which is then copied instead of escaped again. Kept
    // while it pays (see WriteInstance).
    bool has_last = false;
    std::wstring last_text;
    std::string last_value;
    std::uint32_t repeats = 0;
    std::uint32_t changes = 0;
  };
  struct Layout {
    std::shared_ptr<const wmi::ClassDefinition> definition;
    std::string open;  // the INSTANCE start tag
    std::vector<Property> properties;
    InstanceNameMarkup name;
  };
  // The layout of `definition` under `filter`, made on first use.
  Layout& For(const std::shared_ptr<const wmi::ClassDefinition>& definition,
              const ObjectFilter& filter, const PathContext& context);

 private:
  std::vector<std::unique_ptr<Layout>> layouts_;
};

// INSTANCE with every property the filter lets through, NULLs as empty
// PROPERTY elements (clients need each property present). `layout`, when
// given, is the markup of the instance's class under the same filter and
// context (used when the instance is of that very class definition).
CimStatus WriteInstance(XmlWriter& w, IWbemClassObject* instance, const ObjectFilter& filter,
                        const PathContext& context, InstanceLayouts::Layout* layout = nullptr);
// The instance's path (from its keys) as INSTANCENAME; false when the
// instance has no path.
bool WriteInstanceNameOf(XmlWriter& w, IWbemClassObject* instance, const PathContext& context);
bool InstancePathOf(IWbemClassObject* instance, wmi::ObjectPath* out);

// CLASS with properties, their defaults, methods with their parameters and,
// when asked, qualifiers (Key, In, Out, ...) spelled as DSP0004 does.
void WriteClass(XmlWriter& w, const wmi::ClassDefinition& definition, const ObjectFilter& filter,
                const PathContext& context);

// Reads the value held by a PROPERTY*, PARAMVALUE, IPARAMVALUE or
// RETURNVALUE element (VALUE, VALUE.ARRAY, VALUE.REFERENCE, VALUE.REFARRAY
// or nothing for NULL) as the canonical form of `type`.
CimStatus ReadValue(const XmlElement& holder, CIMTYPE type, const PathContext& context,
                    com::Variant* out);

// The properties an INSTANCE element gives, typed by the class: property
// index in the definition and value. QUALIFIER children are skipped.
// CIM_ERR_NO_SUCH_PROPERTY for a property the class lacks,
// CIM_ERR_TYPE_MISMATCH for a wrong element kind or TYPE, and what
// ReadValue says for the values.
struct PropertyValue {
  std::size_t index = 0;
  com::Variant value;
};
CimStatus ReadInstanceProperties(const XmlElement& instance, const wmi::ClassDefinition& definition,
                                 const PathContext& context, std::vector<PropertyValue>* out);

// A class definition from a CLASS element (the client side). Qualifiers are
// kept with default flavours; methods keep their parameters.
// `superclass` is the definition of the class its SUPERCLASS attribute
// names (null for none): the properties the element repeats from it become
// overrides.
CimStatus ReadClass(const XmlElement& class_element, const wmi::ClassDefinition* superclass,
                    std::wstring_view name_space, std::wstring_view server,
                    const PathContext& context, std::shared_ptr<wmi::ClassDefinition>* out);

// The parameters of a method in their declared order: in, out, or both.
struct MethodParameter {
  std::wstring name;
  CIMTYPE type = CIM_STRING;
  std::wstring class_ref;
  bool in = false;
  bool out = false;
  const wmi::QualifierList* qualifiers = nullptr;  // of the in side, else the out side
};
std::vector<MethodParameter> MethodParameters(const wmi::MethodDefinition& method);
// The method's return type, CIM_EMPTY for none.
CIMTYPE MethodReturnType(const wmi::MethodDefinition& method);

// DSP0004 spelling of a standard qualifier name ("key" -> "Key"); other
// names unchanged.
std::wstring CanonicalQualifierName(std::wstring_view name);

}  // namespace zx::cimxml
