#include "zxwmisys/framework/wmi_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/framework/fake_wmi.h"
#include "tests/framework/framework_fixture.h"

namespace {

using namespace zx::framework;
using zx::com::ComPtr;
using zx::com::Variant;
using zx::test::FakeLocatorRegistration;
using zx::test::FakeObject;
using zx::test::FakeServices;
using zx::test::QueryAnswer;

ComPtr<IWbemClassObject> Numbered(int n) {
  auto object = FakeObject::Make();
  object->Set(L"N", Variant(n));
  return ComPtr<IWbemClassObject>(object.Get());
}

std::vector<int> Numbers(const WmiObjects& objects) {
  std::vector<int> numbers;
  for (const auto& object : objects) {
    Variant v;
    object->Get(L"N", 0, &v, nullptr, nullptr);
    numbers.push_back(v.vt == VT_I4 ? v.lVal : -1);
  }
  return numbers;
}

QueryAnswer Count(int n, HRESULT ending = WBEM_S_FALSE) {
  QueryAnswer answer;
  for (int i = 0; i < n; ++i) answer.objects.push_back(Numbered(i));
  answer.ending = ending;
  return answer;
}

// The data store's status instances, one per given value.
QueryAnswer Status(std::vector<bool> values) {
  QueryAnswer answer;
  for (bool value : values) {
    auto object = FakeObject::Make();
    object->Set(L"DataAvailable", Variant(value));
    answer.objects.emplace_back(object.Get());
  }
  return answer;
}

class WmiQueryTest : public zx::test::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(locator_.registered());
    // root\wmi: DataStoreStatus from status_, everything else three objects.
    wmi_ = FakeServices::Make([this](const std::wstring& query) {
      if (query == L"SELECT * FROM DataStoreStatus") return Status(status_);
      return Count(3);
    });
    cimv2_ = FakeServices::Make([](const std::wstring&) { return Count(25); });
    locator_.Add(L"root\\wmi", wmi_);
    locator_.Add(L"root\\CIMv2", cimv2_);
  }

  std::vector<std::wstring> Queries(const ComPtr<FakeServices>& services) const {
    std::vector<std::wstring> queries;
    for (const auto& call : services->calls) queries.push_back(call.query);
    return queries;
  }
  std::vector<std::optional<DWORD>> Counters() const {
    std::vector<std::optional<DWORD>> values;
    for (const ChangeCounter& c : kDataStoreCounters) values.push_back(ReadDword(c.key, c.value));
    return values;
  }

  FakeLocatorRegistration locator_;
  ComPtr<FakeServices> wmi_;
  ComPtr<FakeServices> cimv2_;
  std::vector<bool> status_ = {true};
};

TEST_F(WmiQueryTest, ReadsEveryObjectInOrderInBatchesOfTen) {
  std::wstring query = L"select * from Win32_OperatingSystem";
  WmiObjects objects = {Numbered(99)};
  EXPECT_EQ(WmiQuery(L"root\\CIMv2", query, &objects), WBEM_S_NO_ERROR);
  std::vector<int> expected(25);
  for (int i = 0; i < 25; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(Numbers(objects), expected);
  EXPECT_EQ(query, L"SELECT * FROM WIN32_OPERATINGSYSTEM");  // the caller's text too
  ASSERT_EQ(cimv2_->calls.size(), 1u);
  EXPECT_EQ(cimv2_->calls[0].language, L"WQL");
  EXPECT_EQ(cimv2_->calls[0].query, L"SELECT * FROM WIN32_OPERATINGSYSTEM");
  EXPECT_EQ(cimv2_->calls[0].flags, 0x30);
  EXPECT_EQ(cimv2_->timeouts, (std::vector<LONG>{30000, 30000, 30000}));
  EXPECT_EQ(locator_.connects(), (std::vector<std::wstring>{L"root\\CIMv2"}));
}

TEST_F(WmiQueryTest, TimeOutsAndFailuresKeepWhatWasRead) {
  struct Case {
    HRESULT ending;
    DWORD timeout;
    HRESULT result;
    LONG seen_timeout;
  };
  const Case cases[] = {
      {WBEM_S_TIMEDOUT, 500, WBEM_S_TIMEDOUT, 500},
      {WBEM_E_FAILED, 0, WBEM_S_NO_ERROR, WBEM_INFINITE},
      {WBEM_S_FALSE, 0, WBEM_S_NO_ERROR, WBEM_INFINITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(HresultName(c.ending));
    auto services = FakeServices::Make([&](const std::wstring&) { return Count(12, c.ending); });
    std::wstring query = L"SELECT * FROM X";
    WmiObjects objects;
    EXPECT_EQ(WmiQuery(L"root\\QRT", query, &objects, services.Get(), c.timeout), c.result);
    EXPECT_EQ(objects.size(), 12u);
    EXPECT_EQ(services->timeouts.back(), c.seen_timeout);
  }
  EXPECT_TRUE(locator_.connects().empty()) << "the given connection is used";
}

TEST_F(WmiQueryTest, FailuresToConnectOrQueryGiveNoObjectsAndSuccess) {
  std::wstring query = L"SELECT * FROM X";
  WmiObjects objects = {Numbered(1)};
  EXPECT_EQ(WmiQuery(L"root\\nowhere", query, &objects), WBEM_S_NO_ERROR);
  EXPECT_TRUE(objects.empty());
  cimv2_->FailQueries(WBEM_E_INVALID_QUERY);
  EXPECT_EQ(WmiQuery(L"root\\CIMv2", query, &objects), WBEM_S_NO_ERROR);
  EXPECT_TRUE(objects.empty());
}

TEST_F(WmiQueryTest, DataStoreClassesAreGatedOnlyInRootWmi) {
  const std::pair<const wchar_t*, const wchar_t*> gated[] = {
      {L"root\\wmi", L"SELECT * FROM FanInfo"},
      {L"ROOT\\WMI", L"select * from uidlightinfo"},
      {L"root\\wmi", L"SELECT Present FROM BmcLanParameterInfo WHERE Index = 1"},
  };
  status_ = {false};
  DWORD expected = 0;
  for (const auto& [ns, text] : gated) {
    SCOPED_TRACE(zx::text::ToUtf8(text));
    std::wstring query = text;
    EXPECT_TRUE(IsDataStoreQuery(ns, zx::text::ToUpper(text)));
    WmiObjects objects;
    EXPECT_EQ(WmiQuery(ns, query, &objects), WBEM_S_NO_ERROR);
    EXPECT_TRUE(objects.empty());
    ++expected;
    for (const auto& value : Counters()) EXPECT_EQ(value, expected);
  }
  // Only the status was asked, never the gated classes.
  for (const auto& q : Queries(wmi_)) EXPECT_EQ(q, L"SELECT * FROM DataStoreStatus");

  // Not gated: other classes of root\wmi, and the same names elsewhere.
  EXPECT_FALSE(IsDataStoreQuery(L"root\\wmi", L"SELECT * FROM MSSMBIOS_RAWSMBIOSTABLES"));
  EXPECT_FALSE(IsDataStoreQuery(L"root\\CIMv2", L"SELECT * FROM FANINFO"));
  std::wstring query = L"SELECT * FROM FanInfo";
  WmiObjects objects;
  EXPECT_EQ(WmiQuery(L"root\\CIMv2", query, &objects), WBEM_S_NO_ERROR);
  EXPECT_EQ(objects.size(), 25u);
  for (const auto& value : Counters()) EXPECT_EQ(value, expected);
}

TEST_F(WmiQueryTest, AnAvailableStoreLetsTheQueryRunAndRaisesNothing) {
  std::wstring query = L"SELECT * FROM FanInfo";
  WmiObjects objects;
  EXPECT_EQ(WmiQuery(L"root\\wmi", query, &objects), WBEM_S_NO_ERROR);
  EXPECT_EQ(objects.size(), 3u);
  EXPECT_EQ(Queries(wmi_), (std::vector<std::wstring>{L"SELECT * FROM DataStoreStatus",
                                                      L"SELECT * FROM FANINFO"}));
  for (const auto& value : Counters()) EXPECT_FALSE(value.has_value());
}

TEST_F(WmiQueryTest, TheLastStatusReadWinsAndFailuresMeanAvailable) {
  const std::pair<std::vector<bool>, bool> cases[] = {
      {{true, false}, false},
      {{false, true}, true},
      {{}, true},
  };
  for (const auto& [values, available] : cases) {
    status_ = values;
    EXPECT_EQ(IsDataStoreAvailable(0), available);
  }
  // A status whose value cannot be read ends the reading: what was read
  // before it stands.
  auto broken = FakeObject::Make();
  broken->Set(L"DataAvailable", Variant(1));
  auto services = FakeServices::Make([&](const std::wstring&) {
    QueryAnswer answer = Status({false});
    answer.objects.emplace_back(broken.Get());
    answer.objects.push_back(Status({true}).objects[0]);
    return answer;
  });
  locator_.Add(L"root\\wmi", services);
  EXPECT_FALSE(IsDataStoreAvailable(0));
  services->FailQueries(WBEM_E_FAILED);
  EXPECT_TRUE(IsDataStoreAvailable(0));
  locator_.Add(L"root\\wmi", nullptr);
}

TEST_F(WmiQueryTest, CountersLiveInVolatileKeysAndCountOnFromWhatTheyHold) {
  SetDword(kMemoryIndicationKey, L"ZX_MemoryEvent", 41);  // persistent key, kept as it is
  status_ = {false};
  EXPECT_FALSE(IsDataStoreAvailable(0));
  EXPECT_EQ(ReadDword(kMemoryIndicationKey, L"ZX_MemoryEvent"), 42u);
  EXPECT_EQ(ReadDword(kSensorHardwareIndicationKey, L"ZX_FanEvent"), 1u);
  zx::platform::ResetVolatileState();  // a restart of the machine
  EXPECT_FALSE(ReadDword(kSensorHardwareIndicationKey, L"ZX_FanEvent").has_value());
  EXPECT_FALSE(ReadDword(kSystemHardwareIndicationKey, L"ZX_VigrelStateChangeEvent").has_value());
  EXPECT_EQ(ReadDword(kMemoryIndicationKey, L"ZX_MemoryEvent"), 42u);
}

}  // namespace
