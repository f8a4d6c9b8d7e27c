#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "compat/wmi/mof/mof_parser.h"

namespace {

using namespace zx::wmi::mof;

Document MustParse(std::string_view text) {
  ParseResult r = ParseMof(text, "test.mof");
  EXPECT_TRUE(r.ok) << r.error.ToString();
  return r.document;
}

// The one namespace of a document, asserting there is exactly one.
const NamespaceDecls& Only(const Document& doc) {
  static const NamespaceDecls empty;
  EXPECT_EQ(doc.namespaces.size(), 1u);
  return doc.namespaces.empty() ? empty : doc.namespaces[0];
}

// The default value of property P in `class C { <decl> };`.
Value DefaultOf(const std::string& decl) {
  Document doc = MustParse("class C { " + decl + " };");
  const auto& ns = Only(doc);
  if (ns.classes.size() != 1 || ns.classes[0].properties.size() != 1) {
    ADD_FAILURE() << "no property in " << decl;
    return {};
  }
  EXPECT_TRUE(ns.classes[0].properties[0].has_default);
  return ns.classes[0].properties[0].default_value;
}

TEST(MofNamespace, PragmasChooseTheNamespace) {
  Document doc = MustParse(R"(
class InDefault { };
#pragma namespace("\\\\.\\root\\QRT")
class A { };
#pragma namespace ("TestEvent")   // relative: below root\QRT
class B { };
#pragma namespace("//SRV/root/CIMv2")
class C { };
#pragma namespace("root\\qrt")    // the same namespace again, other case
class D { };
#pragma namespace("root\\wmi")
)");
  ASSERT_EQ(doc.namespaces.size(), 5u);
  const std::vector<std::pair<std::wstring, std::vector<std::wstring>>> expected = {
      {L"root\\default", {L"InDefault"}},
      {L"root\\QRT", {L"A", L"D"}},
      {L"root\\QRT\\TestEvent", {L"B"}},
      {L"root\\CIMv2", {L"C"}},
      {L"root\\wmi", {}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(doc.namespaces[i].name, expected[i].first);
    std::vector<std::wstring> names;
    for (const auto& c : doc.namespaces[i].classes) names.push_back(c.name);
    EXPECT_EQ(names, expected[i].second) << "namespace " << i;
  }
  EXPECT_NE(doc.Find(L"ROOT\\qrt\\testevent"), nullptr);
  EXPECT_EQ(doc.Find(L"root\\other"), nullptr);

  ParseOptions options;
  options.default_namespace = L"root\\QRT";
  ParseResult r = ParseMof("class X { };", "x.mof", options);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.document.namespaces.at(0).name, L"root\\QRT");
}

TEST(MofLiterals, StringsEscapesAndConcatenation) {
  struct Case {
    std::string literal;
    std::wstring value;
  };
  const std::vector<Case> cases = {
      {R"("plain")", L"plain"},
      {R"("")", L""},
      {R"("tab\there\nnew \"q\" \'s\' back\\slash")", L"tab\there\nnew \"q\" 's' back\\slash"},
      {R"("\b\f\r")", L"\b\f\r"},
      {R"("\x41\X42\x20AC\x263a1")",
       L"AB\x20AC\x263A"
       L"1"},  // at most four hex digits
      {R"("one" "two"
           /* comment between */ "three")",
       L"onetwothree"},
      {R"("// not a comment /* nor this */")", L"// not a comment /* nor this */"},
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", L"caf\xE9 \x20AC \x1F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    Value v = DefaultOf("string P = " + c.literal + ";");
    EXPECT_EQ(v.kind, ValueKind::String);
    EXPECT_EQ(v.text, c.value);
  }
  Value ch = DefaultOf("char16 P = '\\n';");
  EXPECT_EQ(ch.kind, ValueKind::Char16);
  EXPECT_EQ(ch.text, L"\n");
}

TEST(MofLiterals, NumbersBooleansAndNull) {
  struct Case {
    std::string decl;
    ValueKind kind;
    bool negative;
    std::uint64_t magnitude;
    double real;
  };
  const std::vector<Case> cases = {
      {"uint32 P = 42;", ValueKind::Integer, false, 42, 0},
      {"sint32 P = -42;", ValueKind::Integer, true, 42, 0},
      {"sint32 P = +7;", ValueKind::Integer, false, 7, 0},
      {"sint32 P = -0;", ValueKind::Integer, false, 0, 0},
      {"uint32 P = 0x1F;", ValueKind::Integer, false, 31, 0},
      {"uint32 P = 0XfF;", ValueKind::Integer, false, 255, 0},
      {"uint32 P = 017;", ValueKind::Integer, false, 15, 0},
      {"uint32 P = 101b;", ValueKind::Integer, false, 5, 0},
      {"uint64 P = 18446744073709551615;", ValueKind::Integer, false,
       std::numeric_limits<std::uint64_t>::max(), 0},
      {"sint64 P = -9223372036854775808;", ValueKind::Integer, true, 9223372036854775808u, 0},
      {"real64 P = 1.5;", ValueKind::Real, false, 0, 1.5},
      {"real64 P = -2.5e3;", ValueKind::Real, false, 0, -2500},
      {"real32 P = .25;", ValueKind::Real, false, 0, 0.25},
      {"real64 P = 3;", ValueKind::Integer, false, 3, 0},
      {"boolean P = TRUE;", ValueKind::Boolean, false, 1, 0},
      {"boolean P = false;", ValueKind::Boolean, false, 0, 0},
      {"string P = NULL;", ValueKind::Null, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decl);
    Value v = DefaultOf(c.decl);
    EXPECT_EQ(v.kind, c.kind);
    if (c.kind == ValueKind::Integer) {
      EXPECT_EQ(v.negative, c.negative);
      EXPECT_EQ(v.magnitude, c.magnitude);
    } else if (c.kind == ValueKind::Real) {
      EXPECT_DOUBLE_EQ(v.real, c.real);
    } else if (c.kind == ValueKind::Boolean) {
      EXPECT_EQ(v.boolean, c.magnitude == 1);
    }
  }
  std::int64_t s = 0;
  std::uint64_t u = 0;
  Value min = DefaultOf("sint64 P = -9223372036854775808;");
  EXPECT_TRUE(min.ToInt64(&s));
  EXPECT_EQ(s, std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(min.ToUint64(&u));
  Value max = DefaultOf("uint64 P = 18446744073709551615;");
  EXPECT_FALSE(max.ToInt64(&s));
  EXPECT_TRUE(max.ToUint64(&u));
  EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
}

TEST(MofClass, QualifiersPropertiesAndMethods) {
  Document doc = MustParse(R"(
// A class as the provider MOFs write them.
[dynamic, provider("ZXWmiSys"), Description("A log " "entry"),
 Locale(1033) : ToInstance ToSubclass, Weights{1.5, -2}]
class QRT_CommonLogEntry : CIM_LogRecord
{
  [key, MaxLen(256)] string InstanceID;
  [Values{"Unknown", "OK"}, ValueMap{"0", "1"}] uint16 Severity = 1;
  sint8 S8;   uint8 U8;   sint16 S16;  uint16 U16;
  sint32 S32; uint32 U32; sint64 S64;  uint64 U64 = 18446744073709551615;
  real32 R32; real64 R64; boolean Flag = TRUE;
  datetime When = "20110315130500.000000+000";
  char16 Letter = 'x';
  object Embedded;
  uint8 Raw[];
  uint16 Fixed[4] = {1, 2, 3};
  string Names[] = {"a", "b"};
  ZX_WinComputerSystem REF System = "ZX_WinComputerSystem.Name=\"srv\"";
  [in, out, static] uint32 Clear([in] uint16 Mode, [out] string Messages[],
                                 [in, Optional] CIM_Element REF Target);
  void Reset();
  uint32 NoArgs( );
};
)");
  const auto& ns = Only(doc);
  ASSERT_EQ(ns.classes.size(), 1u);
  const ClassDecl& c = ns.classes[0];
  EXPECT_EQ(c.name, L"QRT_CommonLogEntry");
  EXPECT_EQ(c.superclass, L"CIM_LogRecord");
  EXPECT_EQ(c.location.line, 5);  // where 'class' stands
  ASSERT_EQ(c.qualifiers.size(), 5u);
  EXPECT_FALSE(c.qualifiers[0].has_value);
  EXPECT_EQ(FindQualifier(c.qualifiers, L"PROVIDER")->value.text, L"ZXWmiSys");
  EXPECT_EQ(FindQualifier(c.qualifiers, L"description")->value.text, L"A log entry");
  const Qualifier* locale = FindQualifier(c.qualifiers, L"Locale");
  EXPECT_EQ(locale->value.magnitude, 1033u);
  EXPECT_EQ(locale->flavors, (std::vector<std::wstring>{L"ToInstance", L"ToSubclass"}));
  const Qualifier* weights = FindQualifier(c.qualifiers, L"Weights");
  ASSERT_EQ(weights->value.kind, ValueKind::Array);
  ASSERT_EQ(weights->value.elements.size(), 2u);
  EXPECT_EQ(weights->value.elements[1].negative, true);

  struct Expected {
    std::wstring name;
    int cim_type;
    bool is_array;
    std::uint32_t size;
  };
  const std::vector<Expected> props = {
      {L"InstanceID", kCimString, false, 0}, {L"Severity", kCimUint16, false, 0},
      {L"S8", kCimSint8, false, 0},          {L"U8", kCimUint8, false, 0},
      {L"S16", kCimSint16, false, 0},        {L"U16", kCimUint16, false, 0},
      {L"S32", kCimSint32, false, 0},        {L"U32", kCimUint32, false, 0},
      {L"S64", kCimSint64, false, 0},        {L"U64", kCimUint64, false, 0},
      {L"R32", kCimReal32, false, 0},        {L"R64", kCimReal64, false, 0},
      {L"Flag", kCimBoolean, false, 0},      {L"When", kCimDatetime, false, 0},
      {L"Letter", kCimChar16, false, 0},     {L"Embedded", kCimObject, false, 0},
      {L"Raw", kCimUint8, true, 0},          {L"Fixed", kCimUint16, true, 4},
      {L"Names", kCimString, true, 0},       {L"System", kCimReference, false, 0},
  };
  ASSERT_EQ(c.properties.size(), props.size());
  for (std::size_t i = 0; i < props.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(props[i].name));
    EXPECT_EQ(c.properties[i].name, props[i].name);
    EXPECT_EQ(c.properties[i].type.cim_type, props[i].cim_type);
    EXPECT_EQ(c.properties[i].type.is_array, props[i].is_array);
    EXPECT_EQ(c.properties[i].type.array_size, props[i].size);
  }
  EXPECT_NE(FindQualifier(c.properties[0].qualifiers, L"KEY"), nullptr);
  EXPECT_EQ(c.properties[17].default_value.elements.size(), 3u);
  EXPECT_EQ(c.properties[19].type.ref_class, L"ZX_WinComputerSystem");
  EXPECT_EQ(c.properties[19].default_value.text, L"ZX_WinComputerSystem.Name=\"srv\"");

  ASSERT_EQ(c.methods.size(), 3u);
  const MethodDecl& m = c.methods[0];
  EXPECT_EQ(m.name, L"Clear");
  EXPECT_EQ(m.return_type.cim_type, kCimUint32);
  EXPECT_EQ(m.qualifiers.size(), 3u);
  ASSERT_EQ(m.parameters.size(), 3u);
  EXPECT_EQ(m.parameters[0].name, L"Mode");
  EXPECT_EQ(m.parameters[0].type.cim_type, kCimUint16);
  EXPECT_NE(FindQualifier(m.parameters[0].qualifiers, L"in"), nullptr);
  EXPECT_TRUE(m.parameters[1].type.is_array);
  EXPECT_NE(FindQualifier(m.parameters[1].qualifiers, L"out"), nullptr);
  EXPECT_EQ(m.parameters[2].type.cim_type, kCimReference);
  EXPECT_EQ(m.parameters[2].type.ref_class, L"CIM_Element");
  EXPECT_EQ(c.methods[1].return_type.cim_type, kCimEmpty);
  EXPECT_TRUE(c.methods[2].parameters.empty());
}

TEST(MofClass, AssociationWithReferences) {
  Document doc = MustParse(R"(
[Association, dynamic, provider("ZXWmiSys")]
class QRT_UseOfLog : CIM_UseOfLog {
  [key] QRT_CommonRecordLog Ref Antecedent;
  [key] ZX_WinComputerSystem REF Dependent;
  ref Anything;
};)");
  const ClassDecl& c = Only(doc).classes.at(0);
  EXPECT_NE(FindQualifier(c.qualifiers, L"association"), nullptr);
  ASSERT_EQ(c.properties.size(), 3u);
  EXPECT_EQ(c.properties[0].type.cim_type, kCimReference);
  EXPECT_EQ(c.properties[0].type.ref_class, L"QRT_CommonRecordLog");
  EXPECT_EQ(c.properties[1].type.ref_class, L"ZX_WinComputerSystem");
  EXPECT_EQ(c.properties[2].type.cim_type, kCimReference);
  EXPECT_TRUE(c.properties[2].type.ref_class.empty());
}

TEST(MofInstance, ProviderRegistrationsWithAliases) {
  Document doc = MustParse(R"(
#pragma namespace("\\\\.\\root\\QRT")
instance of __Win32Provider as $P
{
  Name = "ZXWmiSys";
  CLSID = "{5B7E2B3A-0C1D-4E5F-8A9B-0C1D2E3F4A5B}";
  HostingModel = "NetworkServiceHost";
};
instance of __InstanceProviderRegistration
{
  Provider = $P;
  SupportsGet = TRUE;
  SupportsPut = FALSE;
  SupportsEnumeration = true;
};
instance of __MethodProviderRegistration { Provider = $p; };
[static] instance of ZX_Static as $S {
  [key] Id = 1;
  Items = {"a", "b"};
  Empty = {};
  Nothing = NULL;
  Peer = $S;
};
)");
  const auto& ns = Only(doc);
  EXPECT_EQ(ns.name, L"root\\QRT");
  ASSERT_EQ(ns.instances.size(), 4u);
  const InstanceDecl& p = ns.instances[0];
  EXPECT_EQ(p.class_name, L"__Win32Provider");
  EXPECT_EQ(p.alias, L"P");
  ASSERT_EQ(p.values.size(), 3u);
  EXPECT_EQ(p.values[1].name, L"CLSID");
  EXPECT_EQ(p.values[1].value.text, L"{5B7E2B3A-0C1D-4E5F-8A9B-0C1D2E3F4A5B}");
  const InstanceDecl& reg = ns.instances[1];
  EXPECT_EQ(reg.values[0].value.kind, ValueKind::Alias);
  EXPECT_EQ(reg.values[0].value.text, L"P");
  EXPECT_TRUE(reg.values[1].value.boolean);
  EXPECT_FALSE(reg.values[2].value.boolean);
  EXPECT_EQ(ns.instances[2].values[0].value.text, L"p");  // aliases match ignoring case
  const InstanceDecl& s = ns.instances[3];
  EXPECT_NE(FindQualifier(s.qualifiers, L"static"), nullptr);
  EXPECT_NE(FindQualifier(s.values[0].qualifiers, L"key"), nullptr);
  EXPECT_EQ(s.values[1].value.elements.size(), 2u);
  EXPECT_EQ(s.values[2].value.kind, ValueKind::Array);
  EXPECT_TRUE(s.values[2].value.elements.empty());
  EXPECT_EQ(s.values[3].value.kind, ValueKind::Null);
  EXPECT_EQ(doc.InstanceCount(), 4u);
  EXPECT_EQ(doc.ClassCount(), 0u);
}

TEST(MofDeclarations, QualifierDeclarationsAndOtherPragmas) {
  Document doc = MustParse(R"(
#pragma classflags("forceupdate")
#pragma autorecover
qualifier Description : string = null, scope(any), flavor(amended, ToSubclass);
qualifier ValueMap : string[], scope(property, method, parameter);
qualifier Key : boolean = false, scope(property, reference), flavor(DisableOverride);
)");
  const auto& ns = Only(doc);
  ASSERT_EQ(ns.qualifiers.size(), 3u);
  EXPECT_EQ(ns.qualifiers[0].name, L"Description");
  EXPECT_EQ(ns.qualifiers[0].type.cim_type, kCimString);
  EXPECT_EQ(ns.qualifiers[0].flavors, (std::vector<std::wstring>{L"amended", L"ToSubclass"}));
  EXPECT_TRUE(ns.qualifiers[1].type.is_array);
  EXPECT_EQ(ns.qualifiers[1].scopes.size(), 3u);
  EXPECT_FALSE(ns.qualifiers[2].default_value.boolean);
  ASSERT_EQ(doc.other_pragmas.size(), 2u);
  EXPECT_EQ(doc.other_pragmas[0].name, L"classflags");
  EXPECT_EQ(doc.other_pragmas[0].value.text, L"forceupdate");
  EXPECT_EQ(doc.other_pragmas[1].name, L"autorecover");
}

TEST(MofErrors, PositionAndWhatWasExpected) {
  struct Case {
    std::string text;
    std::string error;  // the diagnostic after "bad.mof:"
  };
  const std::vector<Case> cases = {
      {"class A {\n  uint32 X\n};", "3:1: expected ';' after property declaration"},
      {"class A {\n  uint32 X;\n}", "3:2: expected ';' after class declaration"},
      {"class A { uint32 X; ", "1:21: expected '}' at the end of the class"},
      {"class { };", "1:7: expected a class name after 'class'"},
      {"class A : { };", "1:11: expected a superclass name after ':'"},
      {"class A ( };", "1:9: expected '{' after the class name"},
      {"class A { Foo X; };", "1:15: expected 'REF' after class name 'Foo' (or a CIM type)"},
      {"class A { uint32; };", "1:17: expected a property or method name"},
      {"class A { void X; };", "1:11: a property cannot be void"},
      {"class A { uint32 M(uint16 a b); };", "1:29: expected ',' or ')' after method parameter"},
      {"class A { uint32 M(void a); };", "1:20: void is only a method's result type"},
      {"class A { uint32 M(); uint16 m; };", "1:30: 'm' is declared twice in class A"},
      {"class A { uint32 M([in] uint16 a, [in] uint16 A); };",
       "1:47: parameter 'A' is declared twice"},
      {"class A { uint8 X[; };", "1:19: expected ']' after array size"},
      {"class A { uint8 X[0]; };", "1:19: array size out of range"},
      {"class A { };\nclass a { };",
       "2:1: class a is already declared in root\\default at bad.mof:1:1"},
      {"[key, Key] class A { };", "1:7: qualifier 'Key' is given twice"},
      {"[Description(\"x\" class A { };", "1:18: expected ')' after qualifier value"},
      {"[key class A { };", "1:6: expected ',' or ']' in qualifier list"},
      {"[key : ] class A { };", "1:8: expected a flavor after ':'"},
      {"[key] qualifier Q : boolean, scope(any);",
       "1:7: expected 'class' or 'instance of' after qualifiers"},
      {"klass A { };", "1:1: expected 'class', 'instance of', 'qualifier' or '#pragma'"},
      {"instance A { };", "1:10: expected 'of' after 'instance'"},
      {"instance of A as P { };", "1:18: expected an alias such as $Name after 'as'"},
      {"instance of A { X = 1 };", "1:23: expected ';' after property value"},
      {"instance of A { X 1; };", "1:19: expected '=' after the property name"},
      {"instance of A { X = ; };", "1:21: expected a value"},
      {"instance of A { X = {1, {2}}; };", "1:25: arrays cannot nest"},
      {"instance of A { X = {1 2}; };", "1:24: expected ',' or '}' in array value"},
      {"instance of A { X = 1; x = 2; };", "1:24: property 'x' is given twice"},
      {"instance of A { X = -\"s\"; };", "1:22: expected a number after '-'"},
      {"instance of A { R = $Nowhere; };", "1:21: undefined alias $Nowhere"},
      {"instance of A as $X { };\ninstance of B as $x { };",
       "2:18: alias $x is already defined at bad.mof:1:18"},
      {"instance of A { X = 1; }", "1:25: expected ';' after instance declaration"},
      {"#pragma namespace(\"root\\\\\")", "1:1: bad namespace name \"root\\\""},
      {"#pragma namespace(5)", "1:1: #pragma namespace takes one string"},
      {"#pragma include(\"other.mof\")", "1:1: #pragma include is not allowed here"},
      {"#define X", "1:2: expected 'pragma' after '#'"},
      {"#pragma namespace(\"root\" \"x\"", "1:29: expected ',' or ')' in pragma arguments"},
      {"qualifier Q : widget, scope(any);", "1:15: expected the qualifier's type"},
      {"qualifier Q : boolean;", "1:22: expected ',' before the qualifier's scope"},
      {"qualifier Q : boolean, scope any;", "1:30: expected '(' after 'scope'"},
      // literals
      {"class A {\n  string S = \"open;\n};", "2:14: unterminated string literal"},
      {"class A { string S = \"a\\qb\"; };", "1:24: unknown escape sequence '\\q'"},
      {"class A { string S = \"\\x\"; };", "1:23: expected hexadecimal digits after '\\x'"},
      {"class A { char16 C = 'ab'; };", "1:22: a char16 literal holds exactly one character"},
      {"class A { uint8 X = 12ab; };", "1:21: bad character in a number"},
      {"class A { uint8 X = 019; };", "1:21: an octal literal holds only the digits 0 to 7"},
      {"class A { uint8 X = 102b; };", "1:21: a binary literal holds only 0 and 1"},
      {"class A { uint8 X = 0x; };", "1:21: expected hexadecimal digits after '0x'"},
      {"class A { uint64 X = 18446744073709551616; };", "1:22: integer literal out of range"},
      {"class A { real64 X = 1.; };", "1:22: expected digits after '.'"},
      {"class A { real64 X = 1e999; };", "1:22: real literal out of range"},
      {"/* never closed\nclass A { };", "1:1: unterminated comment"},
      {"class A { uint8 X = @; };", "1:21: unexpected character '@'"},
      {"class A { uint8 X = $; };", "1:21: expected an alias name after '$'"},
      // values that do not fit their type
      {"class A { uint8 X = 256; };", "1:21: integer value out of range for uint8"},
      {"class A { sint8 X = -129; };", "1:21: integer value out of range for sint8"},
      {"class A { uint32 X = -1; };", "1:22: integer value out of range for uint32"},
      {"class A { uint16 X = \"1\"; };", "1:22: expected an integer value"},
      {"class A { string X = 1; };", "1:22: expected a string value"},
      {"class A { boolean X = 1; };", "1:23: expected TRUE or FALSE"},
      {"class A { real32 X = \"x\"; };", "1:22: expected a real value"},
      {"class A { datetime X = \"2011\"; };",
       "1:24: a datetime value has the form yyyymmddHHMMSS.mmmmmmsUUU"},
      {"class A { B REF X = \"B\"; };", "1:21: bad object path in reference value"},
      {"class A { B REF X = \"B.K=\"; };",
       "1:21: bad object path in reference value: expected a key value at character 5"},
      {"class A { uint8 X[] = 1; };", "1:23: expected an array value { ... }"},
      {"class A { uint8 X = {1}; };", "1:21: an array value for a scalar"},
      {"class A { uint8 X[2] = {1, 2, 3}; };", "1:24: more elements than the array's size 2"},
      {"class A { uint8 X[] = {1, 300}; };", "1:23: integer value out of range for uint8"},
      {"class A { object X = \"x\"; };", "1:22: expected an alias of an embedded instance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ParseResult r = ParseMof(c.text, "bad.mof");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.ToString(), "bad.mof:" + c.error);
    EXPECT_TRUE(r.document.namespaces.empty());  // nothing half-built comes back
  }
}

TEST(MofInput, EncodingsAndMalformedBytes) {
  // UTF-16 little and big endian with a byte-order mark.
  auto utf16 = [](const std::u16string& text, bool big) {
    std::string bytes = big ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : text) {
      char hi = static_cast<char>(u >> 8);
      char lo = static_cast<char>(u & 0xFF);
      bytes += big ? std::string{hi, lo} : std::string{lo, hi};
    }
    return bytes;
  };
  for (bool big : {false, true}) {
    Document doc = MustParse(utf16(u"class Caf\u00E9 { string S = \"\U0001F600\"; };", big));
    const ClassDecl& c = Only(doc).classes.at(0);
    EXPECT_EQ(c.name, L"Caf\xE9");
    EXPECT_EQ(c.properties.at(0).default_value.text, L"\x1F600");
  }
  EXPECT_EQ(Only(MustParse("\xEF\xBB\xBF"
                           "class A { };"))
                .classes.size(),
            1u);

  struct Bad {
    std::string bytes;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {"class A {\n \xC3 };", "m.mof:2:2: malformed UTF-8 or UTF-16 text"},
      {"class \xC0\xAF { };", "m.mof:1:7: malformed UTF-8 or UTF-16 text"},      // overlong
      {"class \xED\xA0\x80 { };", "m.mof:1:7: malformed UTF-8 or UTF-16 text"},  // surrogate
      {"class A { }; \xF4\x90\x80\x80", "m.mof:1:14: malformed UTF-8 or UTF-16 text"},
      {std::string("\xFF\xFE"
                   "c\0\0\xD8",
                   6),
       "m.mof:1:2: malformed UTF-8 or UTF-16 text"},
      {std::string("\xFF\xFE"
                   "c",
                   3),
       "m.mof:1:1: malformed UTF-8 or UTF-16 text"},
      {std::string("class A\0 { };", 13), "m.mof:1:8: unexpected character U+0000"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.error);
    ParseResult r = ParseMof(b.bytes, "m.mof");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.ToString(), b.error);
  }
}

TEST(MofInput, LimitsBoundTheWork) {
  ParseOptions options;
  options.max_input_bytes = 1000;
  options.max_values = 50;
  options.max_array_elements = 10;
  EXPECT_EQ(ParseMof(std::string(1001, ' '), "big.mof", options).error.ToString(),
            "big.mof: input too large (1001 bytes)");

  auto array = [](int n) {
    std::string text = "instance of A { X = {";
    for (int i = 0; i < n; ++i) text += i ? ",1" : "1";
    return text + "}; };";
  };
  EXPECT_TRUE(ParseMof(array(10), "a.mof", options).ok);
  EXPECT_EQ(ParseMof(array(11), "a.mof", options).error.message, "too many array elements");

  std::string many;
  for (int i = 0; i < 60; ++i) many += "instance of A { X = " + std::to_string(i) + "; };";
  options.max_input_bytes = 1 << 20;
  EXPECT_EQ(ParseMof(many, "m.mof", options).error.message, "too many values in one compilation");

  // Deeply bracketed input is refused at once, not recursed into.
  std::string deep(100000, '{');
  ParseResult r = ParseMof("instance of A { X = " + deep, "d.mof");
  EXPECT_EQ(r.error.ToString(), "d.mof:1:22: arrays cannot nest");
}

class MofFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("wmitext_mof_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "sub");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(MofFiles, IncludesAreReadRelativeToTheIncludingFile) {
  Write("main.mof",
        "#pragma namespace(\"root\\\\QRT\")\n"
        "#pragma include(\"sub\\\\classes.mof\")\n"
        "instance of __Win32Provider as $P { Name = \"X\"; };\n");
  Write("sub/classes.mof", "class A { };\n#pragma include(\"more.mof\")\n");
  Write("sub/more.mof", "class B { ZX REF R = $P; };\n");
  ParseResult r = ParseMofFile(dir_ / "main.mof");
  ASSERT_TRUE(r.ok) << r.error.ToString();
  const NamespaceDecls* ns = r.document.Find(L"root\\QRT");
  ASSERT_NE(ns, nullptr);
  ASSERT_EQ(ns->classes.size(), 2u);
  EXPECT_EQ(ns->classes[1].name, L"B");
  EXPECT_EQ(ns->classes[1].location.file, (dir_ / "sub" / "more.mof").string());
  EXPECT_EQ(ns->classes[1].location.line, 1);
  EXPECT_EQ(ns->instances.size(), 1u);

  // An error inside an included file names that file.
  Write("sub/more.mof", "class B { uint8 X };\n");
  r = ParseMofFile(dir_ / "main.mof");
  EXPECT_EQ(r.error.ToString(), (dir_ / "sub" / "more.mof").string() +
                                    ":1:19: expected ';' after property declaration");

  // The same text given as text may not read files.
  ParseOptions closed;
  EXPECT_FALSE(ParseMofFile(dir_ / "main.mof", closed).ok);
}

TEST_F(MofFiles, MissingFilesAndIncludeCycles) {
  ParseResult r = ParseMofFile(dir_ / "absent.mof");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.location.file, (dir_ / "absent.mof").string());
  EXPECT_NE(r.error.message.find("cannot open file"), std::string::npos);

  Write("self.mof", "#pragma include(\"self.mof\")\n");
  r = ParseMofFile(dir_ / "self.mof");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.message, "includes nest too deeply");

  Write("gone.mof", "#pragma include(\"nothere.mof\")\n");
  r = ParseMofFile(dir_ / "gone.mof");
  EXPECT_EQ(r.error.location.line, 1);
  EXPECT_NE(r.error.message.find("cannot include"), std::string::npos);
}

}  // namespace
