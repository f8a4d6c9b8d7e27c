// The association walk over the test associations: boxes hold widgets
// (server-qualified references), widgets have neighbours (relative
// references, one pointing at a special widget).
//   ZXTest_BoxHoldsWidget:  (box 1, alpha) (box 1, beta) (box 2, gamma)
//   ZXTest_WidgetNeighbour: Left/Right (alpha, beta) (beta, gamma) (gamma, delta)
#include <gtest/gtest.h>

#include "cimom/object_query.h"
#include "tests/cimom/cimom_fixture.h"

namespace zx::cimom::test {
namespace {

constexpr const wchar_t* kAlpha = L"ZXTest_Widget.Name=\"alpha\"";
constexpr const wchar_t* kBeta = L"ZXTest_Widget.Name=\"beta\"";
constexpr const wchar_t* kGamma = L"ZXTest_Widget.Name=\"gamma\"";
constexpr const wchar_t* kDelta = L"ZXTest_SpecialWidget.Name=\"delta\"";
constexpr const wchar_t* kBox1 = L"ZXTest_Box.Id=1";
constexpr const wchar_t* kBox2 = L"ZXTest_Box.Id=2";

std::wstring Server() {
  wchar_t name[64] = {};
  DWORD size = 64;
  GetComputerNameExW(ComputerNameNetBIOS, name, &size);
  return std::wstring(name, size);
}

struct AssocCase {
  std::wstring source;
  AssociationFilter filter;
  std::vector<std::wstring> results;  // __RELPATH, sorted
};

TEST_F(CimomTest, AssociatorsFollowEveryAssociationThatPointsAtTheObject) {
  const std::wstring qualified = L"\\\\" + Server() + L"\\root\\QRT:";
  const std::vector<AssocCase> cases = {
      {kAlpha, {}, {kBox1, kBeta}},
      {kBeta, {}, {kBox1, kAlpha, kGamma}},
      {kBox1, {}, {kAlpha, kBeta}},
      {kBox2, {}, {kGamma}},
      {kDelta, {}, {kGamma}},  // the REF class is a superclass of the object's
      {kAlpha, {L"ZXTest_WidgetNeighbour", L"", L"", L""}, {kBeta}},
      {kAlpha, {L"", L"ZXTest_Box", L"", L""}, {kBox1}},
      {kBeta, {L"", L"", L"Left", L""}, {kGamma}},
      {kBeta, {L"", L"", L"right", L""}, {kAlpha}},
      {kBeta, {L"", L"", L"", L"Left"}, {kAlpha}},
      {kBeta, {L"", L"", L"Box", L""}, {}},
      {kGamma, {L"", L"ZXTest_Widget", L"", L""}, {kDelta, kBeta}},
      {kGamma, {L"", L"ZXTest_SpecialWidget", L"", L""}, {kDelta}},
      // The source in other spellings of the same path.
      {qualified + kAlpha, {}, {kBox1, kBeta}},
      {L"\\\\.\\ROOT\\qrt:ZXTest_Widget.name=\"alpha\"", {}, {kBox1, kBeta}},
      {L"ZXTest_Widget=\"alpha\"", {}, {kBox1, kBeta}},
      {L"ZXTest_Widget.Name=\"nobody\"", {}, {}},
  };
  for (const AssocCase& c : cases) {
    SCOPED_TRACE(Narrow(c.source) + " " +
                 Narrow(c.filter.assoc_class + L"/" + c.filter.result_class + L"/" + c.filter.role +
                        L"/" + c.filter.result_role));
    std::vector<ComPtr<IWbemClassObject>> found;
    ASSERT_EQ(manager_->Associators(L"root\\QRT", c.source, c.filter, nullptr, &found), S_OK);
    std::vector<std::wstring> expected = c.results;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Values(found, L"__RELPATH"), expected);
    // The names are the same objects' full paths.
    std::vector<std::wstring> names;
    ASSERT_EQ(manager_->AssociatorNames(L"root\\QRT", c.source, c.filter, nullptr, &names), S_OK);
    std::vector<std::wstring> full;
    for (const std::wstring& relative : c.results) full.push_back(qualified + relative);
    std::sort(full.begin(), full.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, full);
  }
}

TEST_F(CimomTest, ReferencesAnswerTheAssociationInstances) {
  std::vector<ComPtr<IWbemClassObject>> found;
  ASSERT_EQ(manager_->References(L"root\\QRT", kAlpha, {}, nullptr, &found), S_OK);
  EXPECT_EQ(Values(found, L"__CLASS"),
            (std::vector<std::wstring>{L"ZXTest_BoxHoldsWidget", L"ZXTest_WidgetNeighbour"}));
  ASSERT_EQ(manager_->References(L"root\\QRT", kBeta, {L"", L"", L"Left", L""}, nullptr, &found),
            S_OK);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(Prop(found[0].Get(), L"Right"), kGamma);
  ASSERT_EQ(manager_->References(L"root\\QRT", kBeta, {L"", L"ZXTest_BoxHoldsWidget", L"", L""},
                                 nullptr, &found),
            S_OK);
  EXPECT_EQ(Values(found, L"__CLASS"), (std::vector<std::wstring>{L"ZXTest_BoxHoldsWidget"}));
  std::vector<std::wstring> names;
  ASSERT_EQ(manager_->ReferenceNames(L"root\\QRT", kBox2, {}, nullptr, &names), S_OK);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind(L"\\\\" + Server() + L"\\root\\QRT:ZXTest_BoxHoldsWidget.", 0), 0u)
      << Narrow(names[0]);
}

TEST_F(CimomTest, AssociationRequestsWithBadInput) {
  const std::vector<std::pair<std::wstring, HRESULT>> sources = {
      {L"ZXTest_Nothing.Name=\"x\"", WBEM_E_INVALID_CLASS},
      {L"ZXTest_Widget", WBEM_E_INVALID_PARAMETER},  // a class, not an instance
      {L"ZXTest_Widget.Name=", WBEM_E_INVALID_OBJECT_PATH},
      {L"\\\\.\\root\\Nowhere:ZXTest_Widget.Name=\"a\"", WBEM_E_INVALID_NAMESPACE},
  };
  for (const auto& [source, expected] : sources) {
    std::vector<ComPtr<IWbemClassObject>> found;
    EXPECT_EQ(manager_->Associators(L"root\\QRT", source, {}, nullptr, &found), expected)
        << Narrow(source);
  }
  std::vector<ComPtr<IWbemClassObject>> found;
  EXPECT_EQ(manager_->Associators(L"root\\QRT", kAlpha, {L"ZXTest_Missing", L"", L"", L""}, nullptr,
                                  &found),
            WBEM_E_INVALID_CLASS);
  EXPECT_EQ(manager_->Associators(L"root\\Nowhere", kAlpha, {}, nullptr, &found),
            WBEM_E_INVALID_NAMESPACE);
}

TEST_F(CimomTest, AssociationQueriesThroughExecQuery) {
  std::vector<ComPtr<IWbemClassObject>> found;
  ASSERT_EQ(Query(L"ASSOCIATORS OF {ZXTest_Widget.Name=\"beta\"} WHERE Role = Left", &found), S_OK);
  EXPECT_EQ(Values(found, L"__RELPATH"), (std::vector<std::wstring>{kGamma}));
  EXPECT_EQ(Prop(found[0].Get(), L"Size"), L"30");
  ASSERT_EQ(Query(L"associators of {ZXTest_Box.Id=1} where KeysOnly", &found), S_OK);
  EXPECT_EQ(Values(found, L"__RELPATH"), (std::vector<std::wstring>{kAlpha, kBeta}));
  EXPECT_EQ(Prop(found[0].Get(), L"Size"), L"(missing)") << "the keys only";
  ASSERT_EQ(Query(L"REFERENCES OF {ZXTest_Widget.Name=\"alpha\"} WHERE ResultClass = "
                  L"ZXTest_WidgetNeighbour",
                  &found, WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY),
            S_OK);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(Prop(found[0].Get(), L"Right"), kBeta);
}

AssociationQuery Q(bool references, std::wstring path, std::wstring assoc_class = L"",
                   std::wstring result_class = L"", std::wstring role = L"",
                   std::wstring result_role = L"", bool keys_only = false) {
  AssociationQuery query;
  query.references = references;
  query.object_path = std::move(path);
  query.assoc_class = std::move(assoc_class);
  query.result_class = std::move(result_class);
  query.role = std::move(role);
  query.result_role = std::move(result_role);
  query.keys_only = keys_only;
  return query;
}

struct ParseCase {
  const wchar_t* text;
  bool ok;
  AssociationQuery expected;
};

TEST(CimomAssociationQuery, ParsesTheWqlForms) {
  const std::vector<ParseCase> cases = {
      {L"ASSOCIATORS OF {A.K=1}", true, Q(false, L"A.K=1")},
      {L"  references of {A.K=\"x}y\"}  ", true, Q(true, L"A.K=\"x}y\"")},
      {L"ASSOCIATORS OF {A.K='a\\'}'} WHERE AssocClass = L ResultClass = R Role = X "
       L"ResultRole = Y KeysOnly",
       true, Q(false, L"A.K='a\\'}'", L"L", L"R", L"X", L"Y", true)},
      {L"REFERENCES OF {\\\\.\\root:A=@} WHERE resultclass=R role=X", true,
       Q(true, L"\\\\.\\root:A=@", L"", L"R", L"X")},
      {L"ASSOCIATORS {A.K=1}", false, {}},
      {L"ASSOCIATORS OF A.K=1", false, {}},
      {L"ASSOCIATORS OF {A.K=\"1}", false, {}},
      {L"ASSOCIATORS OF {   }", false, {}},
      {L"ASSOCIATORS OF {A.K=1} WHERE", false, {}},
      {L"ASSOCIATORS OF {A.K=1} WHERE Role", false, {}},
      {L"ASSOCIATORS OF {A.K=1} WHERE Role = ", false, {}},
      {L"ASSOCIATORS OF {A.K=1} WHERE Role = A Role = B", false, {}},
      {L"ASSOCIATORS OF {A.K=1} WHERE ClassDefsOnly", false, {}},
      {L"ASSOCIATORS OF {A.K=1} trailing", false, {}},
      {L"REFERENCES OF {A.K=1} WHERE ResultRole = X", false, {}},
      {L"REFERENCES OF {A.K=1} WHERE AssocClass = X", false, {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    AssociationQuery query;
    std::wstring error;
    const HRESULT hr = ParseAssociationQuery(c.text, &query, &error);
    if (!c.ok) {
      EXPECT_EQ(hr, WBEM_E_INVALID_QUERY);
      EXPECT_FALSE(error.empty());
      continue;
    }
    ASSERT_EQ(hr, S_OK) << Narrow(error);
    EXPECT_EQ(query.references, c.expected.references);
    EXPECT_EQ(query.object_path, c.expected.object_path);
    EXPECT_EQ(query.assoc_class, c.expected.assoc_class);
    EXPECT_EQ(query.result_class, c.expected.result_class);
    EXPECT_EQ(query.role, c.expected.role);
    EXPECT_EQ(query.result_role, c.expected.result_role);
    EXPECT_EQ(query.keys_only, c.expected.keys_only);
    // The formatted text reads back the same.
    AssociationQuery again;
    ASSERT_EQ(ParseAssociationQuery(FormatAssociationQuery(query), &again), S_OK);
    EXPECT_EQ(again.object_path, query.object_path);
    EXPECT_EQ(again.role, query.role);
    EXPECT_EQ(again.keys_only, query.keys_only);
  }
  EXPECT_TRUE(IsAssociationQuery(L"  Associators of {x}"));
  EXPECT_FALSE(IsAssociationQuery(L"SELECT * FROM Associators"));
}

}  // namespace
}  // namespace zx::cimom::test
