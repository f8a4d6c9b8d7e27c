// The plain syntax tree a MOF text compiles to (DMTF DSP0004 "MOF syntax"):
// per namespace, the class declarations and instance declarations in the
// order written. Nothing here knows the repository: superclasses, aliases
// across files and instance values against their class are the loader's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zx::wmi::mof {

// CIM type numbers (the published CIM type values).
inline constexpr int kCimEmpty = 0;  // "void" method results
inline constexpr int kCimSint8 = 16;
inline constexpr int kCimUint8 = 17;
inline constexpr int kCimSint16 = 2;
inline constexpr int kCimUint16 = 18;
inline constexpr int kCimSint32 = 3;
inline constexpr int kCimUint32 = 19;
inline constexpr int kCimSint64 = 20;
inline constexpr int kCimUint64 = 21;
inline constexpr int kCimReal32 = 4;
inline constexpr int kCimReal64 = 5;
inline constexpr int kCimBoolean = 11;
inline constexpr int kCimString = 8;
inline constexpr int kCimDatetime = 101;
inline constexpr int kCimReference = 102;
inline constexpr int kCimChar16 = 103;
inline constexpr int kCimObject = 13;

// The MOF name of a CIM type ("uint16", "ref" for references); empty for an
// unknown number.
std::wstring CimTypeName(int cim_type);

struct SourceLocation {
  std::string file;
  int line = 0;
  int column = 0;
};

// A literal as written; `kind` keeps what the text said.
enum class ValueKind {
  Null,     // NULL
  Boolean,  // TRUE / FALSE
  Integer,  // decimal, hex (0x1F), octal (017) or binary (101b)
  Real,     // 1.5, -2.5e3
  String,   // "text" (adjacent literals concatenated, escapes resolved)
  Char16,   // 'c'
  Alias,    // $Name: a reference to an aliased instance
  Array,    // { v, v, ... } of scalars
};

struct Value {
  ValueKind kind = ValueKind::Null;
  bool boolean = false;
  // Integer: the value is -magnitude when `negative`, else magnitude.
  bool negative = false;
  std::uint64_t magnitude = 0;
  double real = 0.0;
  std::wstring text;            // String and Char16 contents; Alias name without '$'
  std::vector<Value> elements;  // Array

  // Integer accessors: false when the value is not an integer or does not
  // fit the target.
  bool ToInt64(std::int64_t* out) const;
  bool ToUint64(std::uint64_t* out) const;

  bool operator==(const Value&) const = default;
};

struct Qualifier {
  std::wstring name;
  bool has_value = false;  // [key] has none: it means TRUE
  Value value;
  std::vector<std::wstring> flavors;  // after ':' (ToSubclass, DisableOverride, ...)
  SourceLocation location;
};

// A property's, parameter's or method result's type.
struct TypeRef {
  int cim_type = kCimEmpty;
  std::wstring ref_class;  // class of a REF, empty when the REF names none
  bool is_array = false;
  std::uint32_t array_size = 0;  // 0: unbounded ("[]")
};

struct PropertyDecl {
  std::wstring name;
  TypeRef type;
  std::vector<Qualifier> qualifiers;
  bool has_default = false;
  Value default_value;
  SourceLocation location;
};

struct ParameterDecl {
  std::wstring name;
  TypeRef type;
  std::vector<Qualifier> qualifiers;  // [in], [out], ...
  SourceLocation location;
};

struct MethodDecl {
  std::wstring name;
  TypeRef return_type;
  std::vector<Qualifier> qualifiers;
  std::vector<ParameterDecl> parameters;
  SourceLocation location;
};

struct ClassDecl {
  std::wstring name;
  std::wstring superclass;  // empty for a root class
  std::vector<Qualifier> qualifiers;
  std::vector<PropertyDecl> properties;
  std::vector<MethodDecl> methods;
  SourceLocation location;
};

struct PropertyValue {
  std::wstring name;
  std::vector<Qualifier> qualifiers;
  Value value;
  SourceLocation location;
};

struct InstanceDecl {
  std::wstring class_name;
  std::wstring alias;  // without '$', empty when none
  std::vector<Qualifier> qualifiers;
  std::vector<PropertyValue> values;
  SourceLocation location;
};

// `qualifier Name : type [= value], scope(...), flavor(...);`
struct QualifierDecl {
  std::wstring name;
  TypeRef type;
  bool has_default = false;
  Value default_value;
  std::vector<std::wstring> scopes;
  std::vector<std::wstring> flavors;
  SourceLocation location;
};

// A pragma the compiler does not act on, kept for whoever reads the tree.
struct Pragma {
  std::wstring name;
  Value value;
  SourceLocation location;
};

struct NamespaceDecls {
  std::wstring name;  // "root\QRT"
  std::vector<QualifierDecl> qualifiers;
  std::vector<ClassDecl> classes;
  std::vector<InstanceDecl> instances;
};

struct Document {
  // In the order the namespaces were first named; a namespace named twice
  // has one entry.
  std::vector<NamespaceDecls> namespaces;
  std::vector<Pragma> other_pragmas;

  // The namespace of that name (ignoring case), or null.
  const NamespaceDecls* Find(std::wstring_view name) const;
  std::size_t ClassCount() const;
  std::size_t InstanceCount() const;
};

// The first qualifier of that name (ignoring case), or null.
const Qualifier* FindQualifier(const std::vector<Qualifier>& qualifiers, std::wstring_view name);

}  // namespace zx::wmi::mof
