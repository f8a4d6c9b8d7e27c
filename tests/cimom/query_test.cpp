// WQL through ExecQuery: the provider refuses queries, so the object
// manager enumerates, filters and projects; meta_class queries answer class
// objects; bad queries are refused at once.
#include <gtest/gtest.h>

#include "tests/cimom/cimom_fixture.h"

namespace zx::cimom::test {
namespace {

struct WqlCase {
  const wchar_t* query;
  std::vector<std::wstring> names;  // Name of every result, sorted
};

// alpha: Size 10, Offset -3, Serial 2^64-1, Weight 1.5, Enabled, Created
//        2024-01-02, Tags {red, blue}, Owner "ann"
// beta:  Size 20, Offset 0, Serial 5, Weight 0.25, not Enabled, Tags {},
//        Owner NULL
// gamma: Size 30, Offset 7, Serial 42, Weight 2, Enabled, Tags {green}
// delta: (ZXTest_SpecialWidget) Size 40, Offset 1, Serial 1, Weight 4,
//        Owner "dora", Special "yes"
TEST_F(CimomTest, WqlWhereClausesAreEvaluatedByTheObjectManager) {
  const std::vector<WqlCase> cases = {
      {L"SELECT * FROM ZXTest_Widget", {L"alpha", L"beta", L"delta", L"gamma"}},
      {L"SELECT * FROM ZXTest_Widget WHERE Name = \"beta\"", {L"beta"}},
      {L"SELECT * FROM ZXTest_Widget WHERE Name = 'BETA'", {L"beta"}},  // strings ignore case
      {L"SELECT * FROM ZXTest_Widget WHERE Name <> \"beta\"", {L"alpha", L"delta", L"gamma"}},
      {L"SELECT * FROM ZXTest_Widget WHERE Size < 20", {L"alpha"}},
      {L"SELECT * FROM ZXTest_Widget WHERE Size <= 20", {L"alpha", L"beta"}},
      {L"SELECT * FROM ZXTest_Widget WHERE Size > 20", {L"delta", L"gamma"}},
      {L"SELECT * FROM ZXTest_Widget WHERE Size >= 30", {L"delta", L"gamma"}},
      {L"SELECT * FROM ZXTest_Widget WHERE 25 < Size", {L"delta", L"gamma"}},
      {L"SELECT * FROM ZXTest_Widget WHERE Offset < 0", {L"alpha"}},
      {L"SELECT * FROM ZXTest_Widget WHERE Serial = 18446744073709551615", {L"alpha"}},
      {L"SELECT * FROM ZXTest_Widget WHERE Serial > 4294967296", {L"alpha"}},
      {L"SELECT * FROM ZXTest_Widget WHERE Weight > 1.75", {L"delta", L"gamma"}},
      {L"SELECT * FROM ZXTest_Widget WHERE Enabled = TRUE", {L"alpha", L"gamma"}},
      {L"SELECT * FROM ZXTest_Widget WHERE Enabled <> TRUE", {L"beta", L"delta"}},
      {L"SELECT * FROM ZXTest_Widget WHERE Created > \"20240301000000.000000+000\"",
       {L"delta", L"gamma"}},
      {L"SELECT * FROM ZXTest_Widget WHERE Owner IS NULL", {L"beta"}},
      {L"SELECT * FROM ZXTest_Widget WHERE Owner IS NOT NULL", {L"alpha", L"delta", L"gamma"}},
      {L"SELECT * FROM ZXTest_Widget WHERE Tags IS NOT NULL",
       {L"alpha", L"beta", L"delta", L"gamma"}},
      {L"SELECT * FROM ZXTest_Widget WHERE Tags = \"red\"", {}},  // arrays compare with nothing
      {L"SELECT * FROM ZXTest_Widget WHERE Size > 10 AND Enabled = TRUE", {L"gamma"}},
      {L"SELECT * FROM ZXTest_Widget WHERE Size = 10 OR Name = \"gamma\"", {L"alpha", L"gamma"}},
      {L"SELECT * FROM ZXTest_Widget WHERE NOT (Size = 10 OR Name = \"gamma\")",
       {L"beta", L"delta"}},
      {L"SELECT * FROM ZXTest_Widget WHERE (Size < 15 OR Size > 35) AND NOT Enabled = TRUE",
       {L"delta"}},
      {L"SELECT * FROM ZXTest_Widget WHERE __THIS ISA \"ZXTest_SpecialWidget\"", {L"delta"}},
      {L"SELECT * FROM ZXTest_Widget WHERE __CLASS = \"ZXTest_Widget\"",
       {L"alpha", L"beta", L"gamma"}},
      {L"SELECT * FROM ZXTest_SpecialWidget WHERE Special = \"YES\"", {L"delta"}},
      // The WMI query service upper-cases whole query texts.
      {L"SELECT * FROM ZXTEST_WIDGET WHERE NAME = \"GAMMA\"", {L"gamma"}},
      {L"select * from zxtest_widget where size = 20", {L"beta"}},
  };
  for (const WqlCase& c : cases) {
    SCOPED_TRACE(Narrow(c.query));
    std::vector<ComPtr<IWbemClassObject>> results;
    ASSERT_EQ(Query(c.query, &results), S_OK);
    std::vector<std::wstring> expected = c.names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Values(results, L"Name"), expected);
  }
}

TEST_F(CimomTest, QueriesAskTheProviderFirstAndFallBackOnItsRefusal) {
  const auto before = Stats();
  std::vector<ComPtr<IWbemClassObject>> results;
  ASSERT_EQ(Query(L"SELECT * FROM ZXTest_Box WHERE Id = 2", &results), S_OK);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(Prop(results[0].Get(), L"Label"), L"second");
  const auto after = Stats();
  EXPECT_EQ(std::stoi(Prop(after.Get(), L"QueryCalls")),
            std::stoi(Prop(before.Get(), L"QueryCalls")) + 1);
}

TEST_F(CimomTest, SelectListsProjectTheNamedPropertiesAndKeepTheKeys) {
  std::vector<ComPtr<IWbemClassObject>> results;
  ASSERT_EQ(Query(L"SELECT Size, Owner FROM ZXTest_Widget WHERE Name = \"alpha\"", &results), S_OK);
  ASSERT_EQ(results.size(), 1u);
  IWbemClassObject* alpha = results[0].Get();
  EXPECT_EQ(Prop(alpha, L"Size"), L"10");
  EXPECT_EQ(Prop(alpha, L"Owner"), L"ann");
  EXPECT_EQ(Prop(alpha, L"Name"), L"alpha") << "the key stays";
  EXPECT_EQ(Prop(alpha, L"Weight"), L"(missing)");
  EXPECT_EQ(Prop(alpha, L"__CLASS"), L"ZXTest_Widget");
  EXPECT_EQ(Prop(alpha, L"__PROPERTY_COUNT"), L"3");
  EXPECT_NE(Prop(alpha, L"__PATH"), L"NULL");
}

TEST_F(CimomTest, MetaClassQueriesAnswerClassObjects) {
  std::vector<ComPtr<IWbemClassObject>> results;
  // The computer-system path comes from such a query, upper-cased.
  ASSERT_EQ(Query(L"SELECT * FROM META_CLASS WHERE __CLASS = \"ZXTEST_WIDGET\"", &results), S_OK);
  ASSERT_EQ(results.size(), 1u);
  wchar_t server[64] = {};
  DWORD size = 64;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameNetBIOS, server, &size));
  EXPECT_EQ(Prop(results[0].Get(), L"__GENUS"), L"1");
  EXPECT_EQ(Prop(results[0].Get(), L"__PATH"),
            L"\\\\" + std::wstring(server, size) + L"\\root\\QRT:ZXTest_Widget");
  EXPECT_EQ(Prop(results[0].Get(), L"__SERVER"), std::wstring(server, size));
  ASSERT_EQ(Query(L"SELECT * FROM meta_class WHERE __CLASS = \"ZXTest_Missing\"", &results), S_OK);
  EXPECT_TRUE(results.empty());
  ASSERT_EQ(Query(L"SELECT * FROM meta_class WHERE __SUPERCLASS = \"ZXTest_Widget\"", &results),
            S_OK);
  EXPECT_EQ(Values(results, L"__CLASS"), (std::vector<std::wstring>{L"ZXTest_SpecialWidget"}));
}

// A meta_class query is answered from the class definitions alone, so one
// that returns at once hands back an enumerator that already holds the whole
// result: nothing to wait for, not even a thread.
TEST_F(CimomTest, AMetaClassQueryThatReturnsAtOnceIsCompleteWhenItReturns) {
  Bstr language(L"WQL");
  Bstr text(L"SELECT * FROM meta_class WHERE __SUPERCLASS = \"ZXTest_Widget\"");
  ComPtr<IEnumWbemClassObject> enumerator;
  ASSERT_EQ(services_->ExecQuery(language.Get(), text.Get(),
                                 WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr,
                                 &enumerator),
            S_OK);
  IWbemClassObject* objects[4] = {};
  ULONG returned = 0;
  EXPECT_EQ(enumerator->Next(WBEM_NO_WAIT, 4, objects, &returned), WBEM_S_FALSE);
  ASSERT_EQ(returned, 1u);
  EXPECT_EQ(Prop(objects[0], L"__CLASS"), L"ZXTest_SpecialWidget");
  objects[0]->Release();
}

TEST_F(CimomTest, BadQueriesAreRefusedAtOnce) {
  const std::vector<std::pair<const wchar_t*, HRESULT>> cases = {
      {L"SELECT FROM ZXTest_Widget", WBEM_E_INVALID_QUERY},
      {L"SELECT * FROM ZXTest_Widget WHERE", WBEM_E_INVALID_QUERY},
      {L"SELECT * FROM ZXTest_Widget WHERE Size = \"unterminated", WBEM_E_INVALID_QUERY},
      {L"SELECT * FROM ZXTest_Widget WHERE ((((Size = 1)", WBEM_E_INVALID_QUERY},
      {L"DELETE FROM ZXTest_Widget", WBEM_E_INVALID_QUERY},
      {L"", WBEM_E_INVALID_QUERY},
      {L"SELECT Colour FROM ZXTest_Widget", WBEM_E_INVALID_QUERY},
      {L"SELECT * FROM ZXTest_Widget WHERE Colour = 1", WBEM_E_INVALID_QUERY},
      {L"SELECT * FROM ZXTest_Nothing", WBEM_E_INVALID_CLASS},
  };
  for (const auto& [query, expected] : cases) {
    std::vector<ComPtr<IWbemClassObject>> results;
    // Refused in the semisynchronous form too, without an enumerator.
    EXPECT_EQ(Query(query, &results, WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY),
              expected)
        << Narrow(query);
  }
  std::wstring deep(100000, L'(');
  std::vector<ComPtr<IWbemClassObject>> results;
  EXPECT_EQ(Query(L"SELECT * FROM ZXTest_Widget WHERE " + deep, &results), WBEM_E_INVALID_QUERY);
  Bstr language(L"SQL");
  Bstr text(L"SELECT * FROM ZXTest_Widget");
  ComPtr<IEnumWbemClassObject> enumerator;
  EXPECT_EQ(services_->ExecQuery(language.Get(), text.Get(), 0, nullptr, &enumerator),
            WBEM_E_INVALID_QUERY_TYPE);
}

}  // namespace
}  // namespace zx::cimom::test
