#include "compat/wmi/wql.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "compat/com/hresult.h"
#include "compat/win32/text.h"

namespace {

using zx::wmi::Condition;
using zx::wmi::FormatWql;
using zx::wmi::ParseWql;
using zx::wmi::WqlOp;
using zx::wmi::WqlQuery;
using zx::wmi::WqlValue;

struct ParseCase {
  std::wstring text;
  std::wstring canonical;  // FormatWql of the result
};

TEST(WqlParse, AcceptedQueriesInCanonicalForm) {
  const std::vector<ParseCase> cases = {
      {L"SELECT * FROM QRT_CommonLogEntry", L"SELECT * FROM QRT_CommonLogEntry"},
      {L"select Name, Size FROM Disk", L"SELECT Name,Size FROM Disk"},
      {L"  SeLeCt   *   from   C  ", L"SELECT * FROM C"},
      {L"SELECT * FROM C WHERE A = 5", L"SELECT * FROM C WHERE A = 5"},
      {L"SELECT * FROM C WHERE A<>5 AND B!=6", L"SELECT * FROM C WHERE (A <> 5 AND B <> 6)"},
      {L"SELECT * FROM C WHERE A<1 OR A>2 OR A<=3 OR A>=4",
       L"SELECT * FROM C WHERE (A < 1 OR A > 2 OR A <= 3 OR A >= 4)"},
      // AND binds tighter than OR, NOT tighter than AND.
      {L"SELECT * FROM C WHERE A=1 OR B=2 AND C=3",
       L"SELECT * FROM C WHERE (A = 1 OR (B = 2 AND C = 3))"},
      {L"SELECT * FROM C WHERE (A=1 OR B=2) AND C=3",
       L"SELECT * FROM C WHERE ((A = 1 OR B = 2) AND C = 3)"},
      {L"SELECT * FROM C WHERE NOT A=1 AND B=2", L"SELECT * FROM C WHERE ((NOT A = 1) AND B = 2)"},
      {L"SELECT * FROM C WHERE NOT (A=1 AND B=2)",
       L"SELECT * FROM C WHERE (NOT (A = 1 AND B = 2))"},
      {L"SELECT * FROM C WHERE NOT NOT A = 1", L"SELECT * FROM C WHERE (NOT (NOT A = 1))"},
      {L"SELECT * FROM C WHERE ((A = 1))", L"SELECT * FROM C WHERE A = 1"},
      {L"SELECT * FROM C WHERE A IS NULL and b is not null",
       L"SELECT * FROM C WHERE (A IS NULL AND b IS NOT NULL)"},
      {L"SELECT * FROM C WHERE TargetInstance ISA 'Win32_Process'",
       L"SELECT * FROM C WHERE TargetInstance ISA \"Win32_Process\""},
      // Literals.
      {L"SELECT * FROM C WHERE S = 'say \"hi\"'", L"SELECT * FROM C WHERE S = \"say \\\"hi\\\"\""},
      {L"SELECT * FROM C WHERE S = \"a\\\\b\\\"c\"", L"SELECT * FROM C WHERE S = \"a\\\\b\\\"c\""},
      {L"SELECT * FROM C WHERE A = -5", L"SELECT * FROM C WHERE A = -5"},
      {L"SELECT * FROM C WHERE A = 0x1F", L"SELECT * FROM C WHERE A = 31"},
      {L"SELECT * FROM C WHERE A = -0X10", L"SELECT * FROM C WHERE A = -16"},
      {L"SELECT * FROM C WHERE A = 18446744073709551615",
       L"SELECT * FROM C WHERE A = 18446744073709551615"},
      {L"SELECT * FROM C WHERE A = -9223372036854775808",
       L"SELECT * FROM C WHERE A = -9223372036854775808"},
      {L"SELECT * FROM C WHERE A = 1.5", L"SELECT * FROM C WHERE A = 1.5"},
      {L"SELECT * FROM C WHERE A = -.25", L"SELECT * FROM C WHERE A = -0.25"},
      {L"SELECT * FROM C WHERE A = 2e3", L"SELECT * FROM C WHERE A = 2000.0"},
      {L"SELECT * FROM C WHERE A = TRUE OR A = false",
       L"SELECT * FROM C WHERE (A = TRUE OR A = FALSE)"},
      {L"SELECT * FROM C WHERE A = NULL", L"SELECT * FROM C WHERE A = NULL"},
      // A literal written first is turned round.
      {L"SELECT * FROM C WHERE 5 < A", L"SELECT * FROM C WHERE A > 5"},
      {L"SELECT * FROM C WHERE 5 >= A", L"SELECT * FROM C WHERE A <= 5"},
      {L"SELECT * FROM C WHERE 'x' = A", L"SELECT * FROM C WHERE A = \"x\""},
      // Event queries: the polling interval and properties of embedded objects.
      {L"SELECT * FROM __InstanceCreationEvent WITHIN 5 WHERE TargetInstance ISA 'X' AND "
       L"TargetInstance.Severity >= 4",
       L"SELECT * FROM __InstanceCreationEvent WITHIN 5 WHERE (TargetInstance ISA \"X\" AND "
       L"TargetInstance.Severity >= 4)"},
      {L"select * from E within 0.5", L"SELECT * FROM E WITHIN 0.5"},
      {L"SELECT * FROM E WITHIN 2.5e1 WHERE 3 < PreviousInstance.Size",
       L"SELECT * FROM E WITHIN 25 WHERE PreviousInstance.Size > 3"},
      // Outside that place WITHIN is a plain name.
      {L"SELECT Within FROM C WHERE Within = 1", L"SELECT Within FROM C WHERE Within = 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.text));
    WqlQuery q;
    std::wstring error;
    ASSERT_EQ(ParseWql(c.text, &q, &error), S_OK) << zx::text::ToUtf8(error);
    EXPECT_EQ(FormatWql(q), c.canonical);
    // The canonical text reads back as the same query.
    WqlQuery again;
    ASSERT_EQ(ParseWql(FormatWql(q), &again), S_OK);
    EXPECT_EQ(again, q);
  }
}

TEST(WqlParse, QueryParts) {
  WqlQuery q;
  ASSERT_EQ(ParseWql(L"SELECT Name,__PATH FROM ZX_Chassis WHERE Tag = 'A' OR tag IS NULL", &q),
            S_OK);
  EXPECT_FALSE(q.select_all);
  EXPECT_EQ(q.properties, (std::vector<std::wstring>{L"Name", L"__PATH"}));
  EXPECT_EQ(q.class_name, L"ZX_Chassis");
  EXPECT_FALSE(q.meta_class);
  EXPECT_TRUE(q.has_where);
  EXPECT_EQ(q.WhereProperties(), (std::vector<std::wstring>{L"Tag"}));  // once, ignoring case

  ASSERT_EQ(ParseWql(L"SELECT * FROM C", &q), S_OK);
  EXPECT_TRUE(q.select_all);
  EXPECT_FALSE(q.has_where);
  EXPECT_TRUE(q.WhereProperties().empty());

  auto number = [](const std::wstring& literal) {
    WqlQuery query;
    EXPECT_EQ(ParseWql(L"SELECT * FROM C WHERE A = " + literal, &query), S_OK);
    return query.where.literal;
  };
  EXPECT_EQ(number(L"9223372036854775807"), WqlValue(std::int64_t{9223372036854775807}));
  EXPECT_EQ(number(L"9223372036854775808"), WqlValue(std::uint64_t{9223372036854775808u}));
  EXPECT_EQ(number(L"-1"), WqlValue(std::int64_t{-1}));
  EXPECT_EQ(number(L"1.0"), WqlValue(1.0));
}

TEST(WqlParse, MetaClassForm) {
  struct Case {
    std::wstring text;
    bool meta;
    std::wstring name;
  };
  const std::vector<Case> cases = {
      {L"SELECT * FROM meta_class WHERE __CLASS = \"ZX_WinComputerSystem\"", true,
       L"ZX_WinComputerSystem"},
      // The query service upper-cases whole query texts.
      {L"SELECT * FROM META_CLASS WHERE __CLASS = \"ZX_WINCOMPUTERSYSTEM\"", true,
       L"ZX_WINCOMPUTERSYSTEM"},
      {L"SELECT * FROM meta_class WHERE 'X' = __class", true, L"X"},
      {L"SELECT * FROM meta_class", true, L""},
      {L"SELECT * FROM meta_class WHERE __SUPERCLASS = \"X\"", true, L""},
      {L"SELECT * FROM meta_class WHERE __CLASS = \"X\" OR __CLASS = \"Y\"", true, L""},
      {L"SELECT * FROM meta_class WHERE __CLASS <> \"X\"", true, L""},
      {L"SELECT * FROM Meta_Classes WHERE __CLASS = \"X\"", false, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.text));
    WqlQuery q;
    ASSERT_EQ(ParseWql(c.text, &q), S_OK);
    EXPECT_EQ(q.meta_class, c.meta);
    EXPECT_EQ(q.meta_class_name, c.name);
  }
}

TEST(WqlParse, RejectedQueries) {
  struct Case {
    std::wstring text;
    std::wstring error;
  };
  const std::vector<Case> cases = {
      {L"", L"expected SELECT at character 1"},
      {L"DELETE FROM C", L"expected SELECT at character 1"},
      {L"ASSOCIATORS OF {C.K=1}", L"only SELECT queries are supported at character 1"},
      {L"SELECT FROM C", L"expected a property name or '*' after SELECT at character 8"},
      {L"SELECT * C", L"expected FROM at character 10"},
      {L"SELECT A, FROM C", L"expected a property name or '*' after SELECT at character 11"},
      {L"SELECT A B FROM C", L"expected FROM at character 10"},
      {L"SELECT *, A FROM C", L"expected FROM at character 9"},
      {L"SELECT * FROM", L"expected a class name after FROM at character 14"},
      {L"SELECT * FROM WHERE", L"expected a class name after FROM at character 15"},
      {L"SELECT * FROM C WHERE", L"expected a property name, NOT or '(' at character 22"},
      {L"SELECT * FROM C A = 1", L"expected WHERE or the end of the query at character 17"},
      {L"SELECT * FROM C WHERE A", L"expected a comparison operator, IS or ISA at character 24"},
      {L"SELECT * FROM C WHERE A =", L"expected a literal value at character 26"},
      {L"SELECT * FROM C WHERE A = B",
       L"a property can only be compared with a literal at character 27"},
      {L"SELECT * FROM C WHERE 1 = 2",
       L"a comparison needs a property name on one side at character 27"},
      {L"SELECT * FROM C WHERE 1 A", L"expected a comparison operator at character 25"},
      {L"SELECT * FROM C WHERE A = 1 AND", L"expected a property name, NOT or '(' at character 32"},
      {L"SELECT * FROM C WHERE A = 1 B = 2",
       L"unexpected text after the condition at character 29"},
      {L"SELECT * FROM C WHERE (A = 1", L"expected ')' at character 29"},
      {L"SELECT * FROM C WHERE A = 1)", L"unexpected text after the condition at character 28"},
      {L"SELECT * FROM C WHERE A IS 5", L"expected NULL after IS at character 28"},
      {L"SELECT * FROM C WHERE A IS NOT", L"expected NULL after IS at character 31"},
      {L"SELECT * FROM C WHERE A ISA C", L"expected a quoted class name after ISA at character 29"},
      {L"SELECT * FROM C WHERE A LIKE 'x%'", L"LIKE is not supported at character 25"},
      {L"SELECT * FROM C WHERE A = 'open", L"unterminated string at character 27"},
      {L"SELECT * FROM C WHERE A = 'ends\\", L"unterminated string at character 27"},
      {L"SELECT * FROM C WHERE S = 'it''s'",
       L"unexpected text after the condition at character 31"},
      {L"SELECT * FROM C WHERE A = 12abc", L"bad character in a number at character 27"},
      {L"SELECT * FROM C WHERE A = 1.2.3", L"bad character in a number at character 27"},
      {L"SELECT * FROM C WHERE A = 0x", L"expected hexadecimal digits after 0x at character 27"},
      {L"SELECT * FROM C WHERE A = 18446744073709551616", L"integer out of range at character 27"},
      {L"SELECT * FROM C WHERE A = -9223372036854775809", L"integer out of range at character 27"},
      {L"SELECT * FROM C WHERE A = 1e999", L"real number out of range at character 27"},
      {L"SELECT * FROM C WHERE A == 1", L"expected a literal value at character 26"},
      {L"SELECT * FROM C WHERE A ! 1", L"unexpected character '!' at character 25"},
      {L"SELECT * FROM C WHERE A = 1;", L"unexpected character ';' at character 28"},
      {L"SELECT * FROM C WHERE AND = 1", L"expected a property name, NOT or '(' at character 23"},
      {std::wstring(L"SELECT * FROM C\0", 16), L"unexpected character at character 16"},
      {L"SELECT * FROM E WITHIN", L"expected a number of seconds after WITHIN at character 23"},
      {L"SELECT * FROM E WITHIN 'x'", L"expected a number of seconds after WITHIN at character 24"},
      {L"SELECT * FROM E WITHIN 0", L"WITHIN needs a positive number of seconds at character 24"},
      {L"SELECT * FROM E WITHIN -1", L"WITHIN needs a positive number of seconds at character 24"},
      {L"SELECT * FROM E WHERE A = 1 WITHIN 5",
       L"unexpected text after the condition at character 29"},
      {L"SELECT * FROM E WITHIN 5 GROUP WITHIN 10",
       L"GROUP and HAVING are not supported at character 26"},
      {L"SELECT * FROM C WHERE A. = 1", L"unexpected character '.' at character 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.text));
    WqlQuery q;
    q.class_name = L"untouched";
    std::wstring error;
    EXPECT_EQ(ParseWql(c.text, &q, &error), WBEM_E_INVALID_QUERY);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(q.class_name, L"untouched");
  }
  EXPECT_EQ(ParseWql(L"SELECT * FROM C", nullptr), E_POINTER);
}

TEST(WqlParse, LimitsBoundTheWork) {
  WqlQuery q;
  std::wstring error;
  auto nested = [](std::size_t depth, const wchar_t* open) {
    std::wstring text = L"SELECT * FROM C WHERE ";
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += L"A = 1";
    if (std::wstring(open) == L"(") text += std::wstring(depth, L')');
    return text;
  };
  EXPECT_EQ(ParseWql(nested(zx::wmi::kMaxWqlNesting - 1, L"("), &q), S_OK);
  EXPECT_EQ(ParseWql(nested(zx::wmi::kMaxWqlNesting, L"("), &q, &error), WBEM_E_INVALID_QUERY);
  EXPECT_NE(error.find(L"nests too deeply"), std::wstring::npos);
  EXPECT_EQ(ParseWql(nested(zx::wmi::kMaxWqlNesting - 1, L"NOT "), &q), S_OK);
  EXPECT_EQ(ParseWql(nested(100000, L"NOT "), &q), WBEM_E_INVALID_QUERY);
  EXPECT_EQ(ParseWql(nested(30000, L"("), &q), WBEM_E_INVALID_QUERY);

  std::wstring long_text =
      L"SELECT * FROM C WHERE A = '" + std::wstring(zx::wmi::kMaxWqlLength, L'x') + L"'";
  EXPECT_EQ(ParseWql(long_text, &q, &error), WBEM_E_INVALID_QUERY);
  EXPECT_EQ(error, L"query text is too long at character 1");

  auto chain = [](std::size_t n) {
    std::wstring text = L"SELECT * FROM C WHERE A = 0";
    for (std::size_t i = 1; i < n; ++i) text += L" OR A = " + std::to_wstring(i);
    return text;
  };
  ASSERT_EQ(ParseWql(chain(zx::wmi::kMaxWqlComparisons), &q), S_OK);  // a long chain is flat
  EXPECT_EQ(q.where.operands.size(), zx::wmi::kMaxWqlComparisons);
  EXPECT_EQ(ParseWql(chain(zx::wmi::kMaxWqlComparisons + 1), &q, &error), WBEM_E_INVALID_QUERY);
  EXPECT_NE(error.find(L"too many comparisons"), std::wstring::npos);
}

// A fixed instance for the evaluation table.
class FixedInstance : public zx::wmi::PropertyLookup {
 public:
  bool Get(std::wstring_view name, WqlValue* value) const override {
    for (const auto& [key, v] : values_) {
      if (zx::text::EqualsIgnoreCase(key, name)) {
        *value = v;
        return true;
      }
    }
    return false;
  }
  bool IsA(std::wstring_view property, std::wstring_view class_name) const override {
    if (!zx::text::EqualsIgnoreCase(property, L"__THIS")) return false;
    for (const wchar_t* c : {L"ZX_Chassis", L"CIM_Chassis", L"CIM_ManagedElement"}) {
      if (zx::text::EqualsIgnoreCase(c, class_name)) return true;
    }
    return false;
  }

 private:
  std::map<std::wstring, WqlValue> values_ = {
      {L"Name", std::wstring(L"Chassis One")},
      {L"Tag", std::monostate{}},
      {L"Count", std::int64_t{5}},
      {L"Negative", std::int64_t{-3}},
      {L"Big", std::uint64_t{18446744073709551615u}},
      {L"Ratio", 2.5},
      {L"Enabled", true},
      {L"When", std::wstring(L"20110315130500.000000+000")},
  };
};

TEST(WqlEvaluate, TableOverAFixedInstance) {
  struct Case {
    std::wstring where;
    bool expected;
  };
  const std::vector<Case> cases = {
      // strings ignore case, also in ordering
      {L"Name = 'chassis one'", true},
      {L"Name = 'CHASSIS ONE'", true},
      {L"Name <> 'chassis one'", false},
      {L"Name = 'Chassis'", false},
      {L"Name > 'chassis a'", true},
      {L"Name < 'CHASSIS Z'", true},
      {L"When >= '20110101000000.000000+000'", true},
      // numbers by value across kinds
      {L"Count = 5", true},
      {L"Count = 5.0", true},
      {L"Count <> 5", false},
      {L"Count > 4 AND Count < 6", true},
      {L"Count >= 5 AND Count <= 5", true},
      {L"Count < 5", false},
      {L"Count > 5", false},
      {L"Count <= 4", false},
      {L"Count >= 6", false},
      {L"Name < 'chassis one'", false},
      {L"Name >= 'CHASSIS ONE'", true},
      {L"Count = 0x5", true},
      {L"Count < 18446744073709551615", true},
      {L"Negative < 0", true},
      {L"Negative < 18446744073709551615", true},
      {L"Negative > -4", true},
      {L"Big = 18446744073709551615", true},
      {L"Big > 9223372036854775807", true},
      {L"Big > -1", true},
      {L"Big = -1", false},
      {L"Ratio > 2", true},
      {L"Ratio < 3", true},
      {L"Ratio = 2.5", true},
      {L"5 < Count", false},
      {L"4 < Count", true},
      // booleans: = and <> only
      {L"Enabled = TRUE", true},
      {L"Enabled <> FALSE", true},
      {L"Enabled = FALSE", false},
      {L"Enabled <> TRUE", false},
      {L"Enabled > FALSE", false},
      // NULL and incompatible types are never equal nor unequal
      {L"Tag IS NULL", true},
      {L"Tag IS NOT NULL", false},
      {L"Name IS NOT NULL", true},
      {L"Tag = NULL", false},
      {L"Tag <> NULL", false},
      {L"Tag = 'x'", false},
      {L"Tag <> 'x'", false},
      {L"Name = NULL", false},
      {L"Name = 5", false},
      {L"Name <> 5", false},
      {L"Count = '5'", false},
      {L"Enabled = 1", false},
      // a property the object lacks
      {L"Missing = 1", false},
      {L"Missing <> 1", false},
      {L"Missing IS NULL", false},
      {L"Missing IS NOT NULL", false},
      {L"NOT Missing = 1", true},
      // ISA
      {L"__THIS ISA 'CIM_Chassis'", true},
      {L"__THIS ISA 'cim_managedelement'", true},
      {L"__THIS ISA 'CIM_Processor'", false},
      {L"Name ISA 'CIM_Chassis'", false},
      // logic
      {L"NOT Count = 5", false},
      {L"NOT (Count = 5 AND Name = 'x')", true},
      {L"Count = 1 OR Count = 2 OR Count = 5", true},
      {L"Count = 1 OR Count = 2 OR Count = 3", false},
      {L"Count = 5 AND Name = 'x' OR Enabled = TRUE", true},
      {L"Count = 5 AND (Name = 'x' OR Enabled = FALSE)", false},
      {L"NOT NOT Enabled = TRUE", true},
  };
  FixedInstance instance;
  for (const auto& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.where));
    WqlQuery q;
    std::wstring error;
    ASSERT_EQ(ParseWql(L"SELECT * FROM ZX_Chassis WHERE " + c.where, &q, &error), S_OK)
        << zx::text::ToUtf8(error);
    EXPECT_EQ(zx::wmi::Evaluate(q.where, instance), c.expected);
    EXPECT_EQ(zx::wmi::Matches(q, instance), c.expected);
  }
  WqlQuery all;
  ASSERT_EQ(ParseWql(L"SELECT * FROM ZX_Chassis", &all), S_OK);
  EXPECT_TRUE(zx::wmi::Matches(all, instance));
}

TEST(WqlEvaluate, RealsAgainstLargeIntegersAndNaN) {
  class Values : public zx::wmi::PropertyLookup {
   public:
    bool Get(std::wstring_view name, WqlValue* value) const override {
      if (name == L"NaN")
        *value = std::numeric_limits<double>::quiet_NaN();
      else if (name == L"Max")
        *value = std::uint64_t{18446744073709551615u};
      else if (name == L"Near")
        *value = std::int64_t{9007199254740993};  // 2^53 + 1
      else
        return false;
      return true;
    }
    bool IsA(std::wstring_view, std::wstring_view) const override { return false; }
  } values;
  struct Case {
    const wchar_t* where;
    bool expected;
  };
  const Case cases[] = {
      {L"NaN = 1.0", false},
      {L"NaN <> 1.0", false},
      {L"NaN < 1", false},
      {L"Max < 1.9e19", true},
      {L"Max > 1.8e19", true},
      // 2^53 + 1 is not the double 2^53: compared exactly, not through double
      {L"Near > 9007199254740992.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.where));
    WqlQuery q;
    ASSERT_EQ(ParseWql(std::wstring(L"SELECT * FROM C WHERE ") + c.where, &q), S_OK);
    EXPECT_EQ(zx::wmi::Evaluate(q.where, values), c.expected);
  }
}

}  // namespace
