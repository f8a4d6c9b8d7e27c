// Scalar text of DSP0201 VALUE elements in both directions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "compat/com/safearray.h"
#include "compat/wmi/cim_value.h"
#include "server/cim_values.h"
#include "server/cim_values_internal.h"
#include "server/xml_writer.h"

namespace zx::cimxml {
namespace {

struct ScalarCase {
  CIMTYPE type;
  const char* text;
  std::uint32_t code;   // expected status
  const char* written;  // FormatScalar of the result, when accepted
};

TEST(CimValues, ScalarTextIsCheckedAndWrittenCanonically) {
  const ScalarCase cases[] = {
      {CIM_UINT8, "255", CIM_ERR_OK, "255"},
      {CIM_UINT8, "256", CIM_ERR_INVALID_PARAMETER, ""},
      {CIM_UINT8, "-1", CIM_ERR_INVALID_PARAMETER, ""},
      {CIM_SINT8, "-128", CIM_ERR_OK, "-128"},
      {CIM_SINT8, "-129", CIM_ERR_INVALID_PARAMETER, ""},
      {CIM_UINT16, " +65535 ", CIM_ERR_OK, "65535"},
      {CIM_UINT16, "70000", CIM_ERR_INVALID_PARAMETER, ""},
      {CIM_UINT16, "abc", CIM_ERR_TYPE_MISMATCH, ""},
      {CIM_UINT16, "", CIM_ERR_TYPE_MISMATCH, ""},
      {CIM_UINT16, "1.5", CIM_ERR_TYPE_MISMATCH, ""},
      {CIM_UINT32, "4294967295", CIM_ERR_OK, "4294967295"},
      {CIM_UINT32, "0x1F", CIM_ERR_OK, "31"},
      {CIM_SINT32, "-2147483648", CIM_ERR_OK, "-2147483648"},
      {CIM_SINT32, "2147483648", CIM_ERR_INVALID_PARAMETER, ""},
      {CIM_UINT64, "18446744073709551615", CIM_ERR_OK, "18446744073709551615"},
      {CIM_UINT64, "18446744073709551616", CIM_ERR_INVALID_PARAMETER, ""},
      {CIM_UINT64, "-1", CIM_ERR_INVALID_PARAMETER, ""},
      {CIM_SINT64, "-9223372036854775808", CIM_ERR_OK, "-9223372036854775808"},
      {CIM_SINT64, "9223372036854775808", CIM_ERR_INVALID_PARAMETER, ""},
      {CIM_SINT64, "-0", CIM_ERR_OK, "0"},
      {CIM_BOOLEAN, "true", CIM_ERR_OK, "TRUE"},
      {CIM_BOOLEAN, "FALSE", CIM_ERR_OK, "FALSE"},
      {CIM_BOOLEAN, "1", CIM_ERR_TYPE_MISMATCH, ""},
      {CIM_REAL64, "1.5E+10", CIM_ERR_OK, "1.5e+10"},
      {CIM_REAL64, "-INF", CIM_ERR_OK, "-INF"},
      {CIM_REAL64, "1e999", CIM_ERR_INVALID_PARAMETER, ""},
      {CIM_REAL32, "0.1", CIM_ERR_OK, "0.1"},
      {CIM_REAL32, "1e39", CIM_ERR_INVALID_PARAMETER, ""},
      {CIM_CHAR16, "\xC3\xA9", CIM_ERR_OK, "\xC3\xA9"},
      {CIM_CHAR16, "ab", CIM_ERR_TYPE_MISMATCH, ""},
      {CIM_DATETIME, "20240131123045.123456+060", CIM_ERR_OK, "20240131123045.123456+060"},
      {CIM_DATETIME, "00000001020304.000000:000", CIM_ERR_OK, "00000001020304.000000:000"},
      {CIM_DATETIME, "2024-01-31", CIM_ERR_TYPE_MISMATCH, ""},
      {CIM_STRING, " keep  blanks ", CIM_ERR_OK, " keep  blanks "},
  };
  for (const ScalarCase& c : cases) {
    com::Variant value;
    const CimStatus status = ParseScalar(c.text, c.type, &value);
    EXPECT_EQ(status.code, c.code)
        << XmlTypeName(c.type) << " \"" << c.text << "\": " << status.description;
    if (status.ok()) {
      EXPECT_EQ(value.vt, wmi::CanonicalVarType(c.type)) << c.text;
      EXPECT_EQ(FormatScalar(value, c.type), c.written) << XmlTypeName(c.type) << " " << c.text;
    }
  }
}

// A scalar goes out as VALUE holding FormatScalar's text, escaped, alone or
// as an element of an array (arrays long enough to be written in several
// pieces, and mixing element kinds the canonical form does not use).
TEST(CimValues, ValueElementsHoldTheScalarText) {
  const auto value_of = [](const VARIANT& v, CIMTYPE type) {
    return "<VALUE>" + Escape(FormatScalar(v, type)) + "</VALUE>";
  };
  struct Case {
    CIMTYPE type;
    com::Variant value;
  };
  std::vector<Case> cases;
  for (int byte = 0; byte < 256; ++byte) {
    com::Variant v;
    v.vt = VT_UI1;
    v.bVal = static_cast<BYTE>(byte);
    cases.push_back({CIM_UINT8, std::move(v)});
  }
  for (const int n : {0, -1, -128, 127, 65535, -2147483647 - 1, 2147483647}) {
    for (const CIMTYPE type : {CIM_SINT8, CIM_SINT16, CIM_SINT32, CIM_UINT16, CIM_UINT32}) {
      cases.push_back({type, com::Variant(n)});
    }
  }
  cases.push_back({CIM_BOOLEAN, com::Variant(true)});
  cases.push_back({CIM_BOOLEAN, com::Variant(false)});
  cases.push_back({CIM_UINT8, com::Variant(7)});          // not the canonical VT_UI1: 0
  cases.push_back({CIM_UINT32, com::Variant(L"12")});     // not the canonical VT_I4: 0
  cases.push_back({CIM_BOOLEAN, com::Variant(L"TRUE")});  // not VT_BOOL: FALSE
  cases.push_back({CIM_STRING, com::Variant(L"a <b> & \"c\"")});
  cases.push_back({CIM_STRING, com::Variant(L"")});
  cases.push_back({CIM_UINT64, com::Variant(L"18446744073709551615")});
  cases.push_back({CIM_REAL64, com::Variant(0.1)});
  for (const Case& c : cases) {
    std::string out;
    XmlWriter w(&out);
    WriteScalar(w, c.value, c.type);
    EXPECT_EQ(out, value_of(c.value, c.type)) << XmlTypeName(c.type);
  }

  // Arrays of every canonical integer form, long enough to be written in
  // several pieces.
  const auto array_of = [](VARTYPE vt, std::size_t count, auto element) {
    SAFEARRAYBOUND bound{static_cast<ULONG>(count), 0};
    com::Variant v;
    v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    v.parray = SafeArrayCreate(vt, 1, &bound);
    for (LONG i = 0; i < static_cast<LONG>(count); ++i) {
      auto item = element(i);
      EXPECT_EQ(SafeArrayPutElement(v.parray, &i, &item), S_OK);
    }
    return v;
  };
  const struct {
    CIMTYPE type;
    com::Variant value;
  } arrays[] = {
      {CIM_UINT8, array_of(VT_UI1, 700, [](LONG i) { return static_cast<BYTE>(i * 7); })},
      {CIM_UINT32, array_of(VT_I4, 500, [](LONG i) { return static_cast<LONG>(-1 - i); })},
      {CIM_SINT16, array_of(VT_I2, 40, [](LONG i) { return static_cast<SHORT>(i - 20); })},
      {CIM_BOOLEAN,
       array_of(VT_BOOL, 300, [](LONG i) { return i % 3 == 0 ? VARIANT_TRUE : VARIANT_FALSE; })},
      {CIM_UINT8, array_of(VT_UI1, 0, [](LONG) { return BYTE{0}; })},
  };
  for (const auto& a : arrays) {
    std::string expected = "<VALUE.ARRAY>";
    LONG low = 0;
    LONG high = -1;
    SafeArrayGetLBound(a.value.parray, 1, &low);
    SafeArrayGetUBound(a.value.parray, 1, &high);
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(a.value.parray, &vt);
    for (LONG i = low; i <= high; ++i) {
      com::Variant element;
      element.vt = vt;
      EXPECT_EQ(SafeArrayGetElement(a.value.parray, &i, &element.bVal), S_OK);
      expected += value_of(element, a.type);
    }
    expected += "</VALUE.ARRAY>";
    std::string out;
    XmlWriter w(&out);
    WriteScalarArray(w, a.value, a.type);
    EXPECT_EQ(out, expected) << XmlTypeName(a.type) << "[" << high + 1 << "]";
  }
}

TEST(CimValues, TypeNamesGoBothWays) {
  for (CIMTYPE t :
       {CIM_BOOLEAN, CIM_STRING, CIM_CHAR16, CIM_UINT8, CIM_SINT8, CIM_UINT16, CIM_SINT16,
        CIM_UINT32, CIM_SINT32, CIM_UINT64, CIM_SINT64, CIM_DATETIME, CIM_REAL32, CIM_REAL64}) {
    EXPECT_EQ(CimTypeFromXmlName(XmlTypeName(t)), t) << XmlTypeName(t);
  }
  EXPECT_EQ(CimTypeFromXmlName("reference"), CIM_REFERENCE);
  EXPECT_EQ(CimTypeFromXmlName("UINT16"), CIM_ILLEGAL);  // DSP0201 type names are lower case
}

TEST(CimValues, QualifierNamesTakeTheirStandardSpelling) {
  EXPECT_EQ(CanonicalQualifierName(L"key"), L"Key");
  EXPECT_EQ(CanonicalQualifierName(L"IN"), L"In");
  EXPECT_EQ(CanonicalQualifierName(L"valuemap"), L"ValueMap");
  EXPECT_EQ(CanonicalQualifierName(L"provider"), L"provider");
}

}  // namespace
}  // namespace zx::cimxml

namespace zx::cimxml {
namespace {

wmi::ObjectPath RoundTrip(const std::string& instance_name,
                          const wmi::ClassDefinition* definition) {
  XmlElement element;
  EXPECT_TRUE(ParseXml(instance_name, XmlLimits{}, &element).ok());
  PathContext context;
  context.name_space = L"root\\QRT";
  wmi::ObjectPath path;
  EXPECT_TRUE(ReadInstanceName(element, L"root\\QRT", definition, context, &path).ok())
      << instance_name;
  std::string written;
  XmlWriter w(&written);
  WriteInstanceName(w, path, definition, context);
  XmlElement again_element;
  EXPECT_TRUE(ParseXml(written, XmlLimits{}, &again_element).ok());
  wmi::ObjectPath again;
  const CimStatus s = ReadInstanceName(again_element, L"root\\QRT", definition, context, &again);
  EXPECT_TRUE(s.ok()) << written << ": " << s.description;
  EXPECT_TRUE(wmi::SameObjectPath(path, again)) << written;
  return again;
}

TEST(CimValues, UnnamedKeysKeepTheirOneKeyForm) {
  // Without a definition the key keeps no name and goes out as a bare KEYVALUE.
  const wmi::ObjectPath bare = RoundTrip(
      "<INSTANCENAME CLASSNAME=\"Other\"><KEYVALUE VALUETYPE=\"numeric\">-7</KEYVALUE>"
      "</INSTANCENAME>",
      nullptr);
  ASSERT_EQ(bare.keys.size(), 1u);
  EXPECT_TRUE(bare.keys[0].name.empty());
  EXPECT_EQ(bare.keys[0].sint, -7);
  // With one, the class's only key takes it.
  wmi::ClassDefinition one(L"ZX_One");
  wmi::PropertyDefinition id;
  id.name = L"Id";
  id.type = CIM_STRING;
  id.qualifiers.SetFlag(L"key");
  one.AddProperty(id);
  const wmi::ObjectPath named =
      RoundTrip("<INSTANCENAME CLASSNAME=\"ZX_One\"><KEYVALUE>7</KEYVALUE></INSTANCENAME>", &one);
  ASSERT_EQ(named.keys.size(), 1u);
  EXPECT_EQ(named.keys[0].name, L"Id");
  EXPECT_EQ(named.keys[0].kind, wmi::PathKeyKind::String);
}

TEST(CimValues, AnUnnamedKeyBesideNamedOnesIsRefused) {
  // Such a path names no key: Class.="x",k="y" is no path at all.
  const char* const cases[] = {
      "<INSTANCENAME CLASSNAME=\"B\"><KEYVALUE>x</KEYVALUE><KEYBINDING NAME=\"k\">"
      "<KEYVALUE>y</KEYVALUE></KEYBINDING></INSTANCENAME>",
      "<INSTANCENAME CLASSNAME=\"B\"><KEYBINDING NAME=\"k\"><KEYVALUE>y</KEYVALUE></KEYBINDING>"
      "<KEYVALUE>x</KEYVALUE></INSTANCENAME>",
      "<INSTANCENAME CLASSNAME=\"B\"><KEYVALUE>x</KEYVALUE><KEYVALUE>y</KEYVALUE></INSTANCENAME>",
      // Inside a reference key.
      "<INSTANCENAME CLASSNAME=\"A\"><KEYBINDING NAME=\"r\"><VALUE.REFERENCE>"
      "<INSTANCENAME CLASSNAME=\"B\"><KEYVALUE>x</KEYVALUE><KEYBINDING NAME=\"k\">"
      "<KEYVALUE>y</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></KEYBINDING>"
      "</INSTANCENAME>",
  };
  PathContext context;
  context.name_space = L"root\\QRT";
  for (const char* text : cases) {
    XmlElement element;
    ASSERT_TRUE(ParseXml(text, XmlLimits{}, &element).ok()) << text;
    wmi::ObjectPath path;
    const CimStatus s = ReadInstanceName(element, L"root\\QRT", nullptr, context, &path);
    EXPECT_EQ(s.code, CIM_ERR_INVALID_PARAMETER) << text;
  }
}

}  // namespace
}  // namespace zx::cimxml
