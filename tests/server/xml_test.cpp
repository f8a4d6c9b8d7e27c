#include <gtest/gtest.h>

#include <string>

#include "server/xml_reader.h"
#include "server/xml_writer.h"

namespace zx::cimxml {
namespace {

TEST(CimXmlReader, BuildsTheTreeWithAttributesAndText) {
  XmlElement root;
  const XmlResult r = ParseXml(
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
      "<A x='1' y=\"&lt;2&gt;\"><B>t&amp;u</B><C/><B>v</B></A>",
      XmlLimits{}, &root);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(root.name, "A");
  ASSERT_NE(root.Attribute("y"), nullptr);
  EXPECT_EQ(*root.Attribute("y"), "<2>");
  EXPECT_EQ(root.Attribute("z"), nullptr);
  ASSERT_EQ(root.ChildrenNamed("B").size(), 2u);
  EXPECT_EQ(root.Child("B")->text, "t&u");
  EXPECT_EQ(root.ChildrenNamed("B")[1]->text, "v");
  EXPECT_EQ(root.FirstChildOf({"C", "B"})->name, "B");  // document order decides
}

struct BadDocument {
  const char* name;
  std::string text;
  XmlStatus status;
};

class CimXmlReaderRefuses : public ::testing::TestWithParam<BadDocument> {};

TEST_P(CimXmlReaderRefuses, WithTheRightStatus) {
  XmlLimits limits;
  limits.max_depth = 8;
  limits.max_elements = 50;
  limits.max_attributes = 4;
  limits.max_text = 1000;
  XmlElement root;
  root.name = "left over";
  const XmlResult r = ParseXml(GetParam().text, limits, &root);
  EXPECT_EQ(r.status, GetParam().status) << r.message;
  EXPECT_FALSE(r.message.empty());
  EXPECT_TRUE(root.name.empty());
  EXPECT_TRUE(root.children.empty());
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CimXmlReaderRefuses,
    ::testing::Values(
        BadDocument{"Empty", "", XmlStatus::kMalformed},
        BadDocument{"Unclosed", "<A><B></A>", XmlStatus::kMalformed},
        BadDocument{"BareAmpersand", "<A>a&b</A>", XmlStatus::kMalformed},
        BadDocument{"MarkupInValue", "<A><VALUE><x></VALUE></A>", XmlStatus::kMalformed},
        BadDocument{"TwoRoots", "<A/><B/>", XmlStatus::kMalformed},
        BadDocument{"Doctype", "<!DOCTYPE A><A/>", XmlStatus::kMalformed},
        BadDocument{"EntityExpansion",
                    "<!DOCTYPE A [<!ENTITY e \"xxxxxxxx\"><!ENTITY f \"&e;&e;&e;\">]><A>&f;</A>",
                    XmlStatus::kMalformed},
        BadDocument{"TooDeep", Repeat("<A>", 9) + Repeat("</A>", 9), XmlStatus::kTooDeep},
        BadDocument{"TooManyElements", "<A>" + Repeat("<B/>", 50) + "</A>", XmlStatus::kTooLarge},
        BadDocument{"TooManyAttributes", "<A a='1' b='2' c='3' d='4' e='5'/>",
                    XmlStatus::kTooLarge},
        BadDocument{"TooMuchText", "<A>" + std::string(1001, 'x') + "</A>", XmlStatus::kTooLarge}),
    [](const ::testing::TestParamInfo<BadDocument>& p) { return std::string(p.param.name); });

TEST(CimXmlReader, AcceptsWhatTheLimitsAllowExactly) {
  XmlLimits limits;
  limits.max_depth = 8;
  limits.max_elements = 9;
  XmlElement root;
  EXPECT_TRUE(ParseXml(Repeat("<A>", 8) + Repeat("</A>", 8), limits, &root).ok());
}

struct EscapeCase {
  std::string in;
  std::string out;
};

TEST(CimXmlWriter, EscapesWithThePredefinedEntitiesOnly) {
  const EscapeCase cases[] = {
      {"plain", "plain"},
      {"say \"hi\" & <bye>", "say &quot;hi&quot; &amp; &lt;bye&gt;"},
      {"it's", "it&apos;s"},
      {"tab\tline\nend", "tab\tline\nend"},
      {"bell\x07", "bell\xEF\xBF\xBD"},                          // no control characters in XML 1.0
      {"bad \xC3", "bad \xEF\xBF\xBD"},                          // cut UTF-8 sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // valid UTF-8 kept
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(Escape(c.in), c.out) << c.in;
}

TEST(CimXmlWriter, WritesExplicitEndTagsEvenForEmptyElements) {
  std::string out;
  XmlWriter w(&out);
  w.Declaration();
  w.Start("PROPERTY").Attr("NAME", "N\"1").Attr("TYPE", "uint16").End();
  w.Start("VALUE.ARRAY").End();
  w.Element("VALUE", "a<b");
  EXPECT_EQ(out,
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
            "<PROPERTY NAME=\"N&quot;1\" TYPE=\"uint16\"></PROPERTY>"
            "<VALUE.ARRAY></VALUE.ARRAY><VALUE>a&lt;b</VALUE>");
  EXPECT_EQ(w.depth(), 0u);
}

TEST(CimXmlWriter, WhatItWritesReadsBack) {
  std::string out;
  XmlWriter w(&out);
  const std::string awkward = "q\" a' l< g> & \xE2\x82\xAC";
  w.Start("A").Attr("V", awkward).Start("B").Text(awkward).End().End();
  XmlElement root;
  ASSERT_TRUE(ParseXml(out, XmlLimits{}, &root).ok());
  EXPECT_EQ(*root.Attribute("V"), awkward);
  EXPECT_EQ(root.Child("B")->text, awkward);
}

}  // namespace
}  // namespace zx::cimxml
