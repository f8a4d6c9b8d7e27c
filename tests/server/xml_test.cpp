#include <gtest/gtest.h>

#include <string>

#include "compat/win32/text.h"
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

// Wide text is escaped in one pass; it must give exactly what escaping its
// UTF-8 form gives, for the awkward characters too.
TEST(CimXmlWriter, EscapesWideTextAsItsUtf8Form) {
  const std::wstring cases[] = {
      L"plain ascii, long enough to be one run",
      L"say \"hi\" & <bye> it's",
      L"tab\tline\nreturn\r",
      std::wstring{L'n', L'\0', L'b', wchar_t(0x07), L'd', wchar_t(0x7F), wchar_t(0x1F)},
      L"caf\u00E9 \u20AC \U0001F600",  // two, three and four UTF-8 bytes
      std::wstring{L'a', wchar_t(0xD83D), wchar_t(0xDE00), L'b'},  // a surrogate pair
      std::wstring{wchar_t(0xD800), L'x', wchar_t(0xDC00)},        // lone surrogates
      std::wstring{wchar_t(0xDBFF)},                               // a high surrogate at the end
      std::wstring{wchar_t(0xFFFE), wchar_t(0xFFFF), wchar_t(0xFFFD)},
      std::wstring{wchar_t(0x110000), wchar_t(0x7FFFFFFF)},  // beyond Unicode
      L"\u00FF<\u0100&\u07FF>\u0800\"\uFFFC'",
      L"",
  };
  for (const std::wstring& text : cases) {
    std::string wide;
    AppendEscaped(text, &wide);
    EXPECT_EQ(wide, Escape(text::ToUtf8(text))) << text::ToUtf8(text);
  }
}

// Plain runs are copied several characters at a time: a character that
// ends a run must be caught wherever it falls in one, and long runs must
// come out whole.
TEST(CimXmlWriter, EscapesWideTextAtEveryPlaceInARun) {
  const wchar_t stoppers[] = {L'"',          L'&',          L'\'',           L'<',
                              L'>',          wchar_t(0x01), wchar_t(0x1F),   wchar_t(0x7F),
                              wchar_t(0x80), wchar_t(0xE9), wchar_t(0xD800), wchar_t(0x110000),
                              L' '};
  for (const std::size_t length : {1u, 7u, 8u, 9u, 16u, 17u, 255u, 256u, 257u, 600u}) {
    for (const wchar_t stopper : stoppers) {
      for (std::size_t at = 0; at < length; at += (at < 20 ? 1 : 97)) {
        std::wstring text(length, L'a');
        for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<wchar_t>(L'a' + i % 26);
        text[at] = stopper;
        std::string wide;
        AppendEscaped(text, &wide);
        ASSERT_EQ(wide, Escape(text::ToUtf8(text)))
            << "length " << length << ", U+" << std::hex << static_cast<std::uint32_t>(stopper)
            << " at " << std::dec << at;
      }
    }
  }
}

TEST(CimXmlWriter, RewindDropsWhatWasWrittenSinceTheMark) {
  std::string out;
  XmlWriter w(&out);
  w.Start("LIST");
  const XmlWriter::Mark mark = w.Here();
  w.Start("ITEM").Attr("NAME", L"dropped").Start("VALUE").Text(L"x");
  w.Rewind(mark);
  w.Start("ITEM").Attr("NAME", L"kept").End();
  w.End();
  EXPECT_EQ(out, "<LIST><ITEM NAME=\"kept\"></ITEM></LIST>");
  EXPECT_EQ(w.depth(), 0u);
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
