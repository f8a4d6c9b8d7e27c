// The provider frame driven through a test list and a test provider class
// over real class objects and the platform's path parser.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "compat/com/bstr.h"
#include "compat/com/variant.h"
#include "compat/wmi/context.h"
#include "compat/wmi/object_sink.h"
#include "tests/framework/provider_fixture.h"
#include "zxwmisys/framework/provider/provider_base.h"
#include "zxwmisys/framework/values.h"

namespace {

using zx::com::Bstr;
using zx::com::ComPtr;
using zx::provider::DataList;
using zx::provider::FillSteps;
using zx::test::LogLines;
using zx::test::LogMessage;
using zx::test::RecordingSink;

struct Entry {
  std::wstring id;
  DWORD size = 0;
};

// A list whose generation, items and failures the test sets; it records
// how it is used.
class TestList final : public DataList<Entry> {
 public:
  std::vector<Entry> items;
  LONG generation = 2;
  int refreshes = 0;
  std::vector<IWbemContext*> contexts;
  bool locked = false;

  void Lock() override { locked = true; }
  void Unlock() override { locked = false; }
  LONG Refresh(IWbemContext* context) override {
    EXPECT_TRUE(locked) << "refresh outside the list lock";
    ++refreshes;
    contexts.push_back(context);
    return generation;
  }
  std::size_t Count() const override { return items.size(); }
  const Entry& Item(std::size_t index) const override { return items.at(index); }
};

constexpr LPCWSTR kKeys[] = {L"InstanceID"};
constexpr LPCWSTR kMethods[] = {L"Reset"};
constexpr zx::provider::ProviderTraits kTraits{
    .class_name = L"CZXFrameTestProv",
    .served_class = L"ZX_FrameTest",
    .named_mutex = true,
    .key_properties = kKeys,
    .path_info_mask = zx::provider::kInstanceOrCompoundPath,
    .methods = kMethods,
};
constexpr zx::provider::ProviderTraits kTraitsWithoutMethods{
    .class_name = L"CZXPlainTestProv",
    .served_class = L"ZX_FrameTest",
    .named_mutex = false,
    .key_properties = kKeys,
    .path_info_mask = zx::provider::kInstanceOrCompoundPath,
    .methods = {},
};

class TestProvider : public zx::provider::CListProvider<Entry> {
 public:
  explicit TestProvider(TestList* list, const zx::provider::ProviderTraits& traits = kTraits)
      : CListProvider(traits), list_(list) {}

  int fills = 0;
  // The fill of this item (counted across the provider's life) fails with
  // fail_code.
  std::optional<int> fail_fill_at;
  HRESULT fail_code = WBEM_E_TYPE_MISMATCH;
  DWORD method_result = 7;
  HRESULT method_status = WBEM_S_NO_ERROR;
  std::wstring method_instance_id;

  using CProviderBase::CachedInstance;

 protected:
  DataList<Entry>& Items() override { return *list_; }
  HRESULT Fill(IWbemClassObject* instance, const Entry& item) override {
    const int this_fill = fills++;
    if (fail_fill_at && *fail_fill_at == this_fill) return fail_code;
    FillSteps fill;
    fill([&] { return zx::framework::PutString(instance, L"InstanceID", item.id); });
    fill([&] { return zx::framework::PutUInt32(instance, L"Size", item.size); });
    return fill.Result();
  }
  std::wstring KeyValue(const Entry& item, std::size_t) const override { return item.id; }
  HRESULT RunMethod(std::size_t method, IWbemClassObject* instance, IWbemClassObject*,
                    IWbemContext*, DWORD* return_value) override {
    EXPECT_EQ(method, 0u);
    zx::framework::GetString(instance, L"InstanceID", &method_instance_id);
    *return_value = method_result;
    return method_status;
  }

 private:
  TestList* list_;
};

std::wstring IdOf(IWbemClassObject* instance) {
  std::wstring id;
  EXPECT_EQ(zx::framework::GetString(instance, L"InstanceID", &id), S_OK);
  return id;
}

class ProviderFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list_.items = {{L"a", 1}, {L"b", 2}, {L"c", 3}, {L"d", 4}, {L"e", 5}};
    provider_ = zx::com::MakeObject<TestProvider>(&list_);
    name_space_ = zx::com::MakeObject<zx::test::FakeNamespace>();
    name_space_->Add(zx::test::MakeTestClass(L"ZX_FrameTest"), L"ZX_FrameTest");
    ASSERT_EQ(Initialize(*provider_), WBEM_S_NO_ERROR);
    log_.Mark();
  }

  HRESULT Initialize(TestProvider& provider) {
    auto init = zx::com::MakeObject<zx::wmi::ProviderInitSink>();
    const HRESULT hr =
        provider.Initialize(nullptr, 0, nullptr, nullptr, name_space_.Get(), nullptr, init.Get());
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(init->Status(), std::optional<LONG>(WBEM_S_INITIALIZED));
    }
    return hr;
  }

  ComPtr<RecordingSink> Enumerate(HRESULT expected, IWbemContext* context = nullptr) {
    auto sink = zx::com::MakeObject<RecordingSink>();
    EXPECT_EQ(provider_->CreateInstanceEnumAsync(nullptr, 0, context, sink.Get()), expected);
    EXPECT_EQ(sink->statuses.size(), 1u);
    if (!sink->statuses.empty()) {
      EXPECT_EQ(sink->status_flags[0], WBEM_STATUS_COMPLETE);
      EXPECT_EQ(sink->statuses[0], expected);
    }
    return sink;
  }

  std::vector<IWbemClassObject*> Cache() const {
    std::vector<IWbemClassObject*> cache;
    for (std::size_t i = 0; i < provider_->CachedInstanceCount(); ++i) {
      cache.push_back(provider_->CachedInstance(i));
    }
    return cache;
  }

  std::wstring Label(const std::wstring& method) const { return L"CZXFrameTestProv::" + method; }

  TestList list_;
  ComPtr<TestProvider> provider_;
  ComPtr<zx::test::FakeNamespace> name_space_;
  LogLines log_;
};

TEST_F(ProviderFrameTest, InitializeRefusesMissingArgumentsAndUnknownClass) {
  auto fresh = zx::com::MakeObject<TestProvider>(&list_);
  auto init = zx::com::MakeObject<zx::wmi::ProviderInitSink>();
  EXPECT_EQ(fresh->Initialize(nullptr, 0, nullptr, nullptr, nullptr, nullptr, init.Get()),
            WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(fresh->Initialize(nullptr, 0, nullptr, nullptr, name_space_.Get(), nullptr, nullptr),
            WBEM_E_INVALID_PARAMETER);
  EXPECT_FALSE(init->Status().has_value());

  auto other = zx::com::MakeObject<zx::test::FakeNamespace>();
  EXPECT_EQ(fresh->Initialize(nullptr, 0, nullptr, nullptr, other.Get(), nullptr, init.Get()),
            WBEM_E_FAILED);
  EXPECT_FALSE(init->Status().has_value());
  EXPECT_EQ(other->requested, std::vector<std::wstring>({L"ZX_FrameTest"}));
  EXPECT_EQ(log_.WithMessage(LogMessage(L"CZXFrameTestProv::Initialize", L"Entering")).size(), 3u);
}

TEST_F(ProviderFrameTest, EntryLinesHaveTheLogFormat) {
  Enumerate(WBEM_S_NO_ERROR);
  const auto lines = log_.Since();
  ASSERT_GE(lines.size(), 3u);
  const std::wregex format(
      LR"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} \[(Verbose|Information)\] ZXWmiSys\.DLL!CZXFrameTestProv::\w+\| .+)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, format)) << line.size();
  EXPECT_NE(lines.front().find(L" [Verbose] " +
                               LogMessage(Label(L"CreateInstanceEnumAsync"), L"Entering")),
            std::wstring::npos);
  EXPECT_EQ(
      log_.WithMessage(LogMessage(Label(L"CreateInstanceEnumAsync"), L"Returning 5 instances"))
          .size(),
      1u);
  EXPECT_EQ(log_.WithMessage(LogMessage(Label(L"FillInstance"), L"Entering")).size(), 5u);
}

TEST_F(ProviderFrameTest, UnchangedGenerationDeliversTheSameObjectsInOneIndicate) {
  ComPtr<IWbemContext> context;
  ASSERT_EQ(zx::wmi::CreateContext(&context), S_OK);
  auto first = Enumerate(WBEM_S_NO_ERROR, context.Get());
  auto second = Enumerate(WBEM_S_NO_ERROR, context.Get());
  ASSERT_EQ(first->indicated.size(), 1u);
  ASSERT_EQ(second->indicated.size(), 1u);
  ASSERT_EQ(first->indicated[0].size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(first->indicated[0][i].Get(), second->indicated[0][i].Get());
    EXPECT_EQ(IdOf(second->indicated[0][i].Get()), list_.items[i].id);
  }
  EXPECT_EQ(provider_->fills, 5);
  EXPECT_EQ(list_.contexts, std::vector<IWbemContext*>({context.Get(), context.Get()}));

  list_.generation = 3;
  auto third = Enumerate(WBEM_S_NO_ERROR);
  ASSERT_EQ(third->indicated.size(), 1u);
  EXPECT_NE(third->indicated[0][0].Get(), first->indicated[0][0].Get());
  EXPECT_EQ(provider_->fills, 10);
  EXPECT_EQ(provider_->LastSeenGeneration(), 3);
}

TEST_F(ProviderFrameTest, EmptyListWithValidGenerationCompletesWithoutIndicate) {
  list_.items.clear();
  auto sink = Enumerate(WBEM_S_NO_ERROR);
  EXPECT_TRUE(sink->indicated.empty());
  EXPECT_EQ(
      log_.WithMessage(LogMessage(Label(L"CreateInstanceEnumAsync"), L"Returning 0 instances"))
          .size(),
      1u);
}

TEST_F(ProviderFrameTest, FillFailureOnTheThirdOfFiveAndTheRebuildThatFollows) {
  provider_->fail_fill_at = 2;
  auto failed = Enumerate(WBEM_E_TYPE_MISMATCH);
  EXPECT_TRUE(failed->indicated.empty());
  EXPECT_EQ(provider_->LastSeenGeneration(), 0);
  EXPECT_EQ(provider_->CachedInstanceCount(), 2u);
  EXPECT_EQ(
      log_.WithMessage(LogMessage(Label(L"CreateInstanceEnumAsync"), L"Cannot return instances"))
          .size(),
      1u);

  auto next = Enumerate(WBEM_S_NO_ERROR);
  ASSERT_EQ(next->indicated.size(), 1u);
  EXPECT_EQ(next->indicated[0].size(), 5u);
  EXPECT_EQ(provider_->fills, 3 + 5);
  EXPECT_EQ(provider_->LastSeenGeneration(), 2);
}

TEST_F(ProviderFrameTest, UnbuildableListFailsEveryEnumeration) {
  list_.generation = 0;
  for (int round = 0; round < 2; ++round) {
    auto sink = Enumerate(WBEM_E_FAILED);
    EXPECT_TRUE(sink->indicated.empty());
    EXPECT_EQ(provider_->LastSeenGeneration(), 0);
  }
  // A list that becomes buildable is served at once.
  list_.generation = 4;
  EXPECT_EQ(Enumerate(WBEM_S_NO_ERROR)->indicated.size(), 1u);
}

TEST_F(ProviderFrameTest, IndicateFailureKeepsTheCache) {
  auto failing = zx::com::MakeObject<RecordingSink>();
  failing->indicate_result = WBEM_E_CALL_CANCELLED;
  EXPECT_EQ(provider_->CreateInstanceEnumAsync(nullptr, 0, nullptr, failing.Get()),
            WBEM_E_CALL_CANCELLED);
  ASSERT_EQ(failing->statuses.size(), 1u);
  EXPECT_EQ(failing->statuses[0], WBEM_E_CALL_CANCELLED);
  EXPECT_EQ(provider_->LastSeenGeneration(), 2);
  EXPECT_TRUE(
      log_.WithMessage(LogMessage(Label(L"CreateInstanceEnumAsync"), L"Cannot return instances"))
          .empty());
  Enumerate(WBEM_S_NO_ERROR);
  EXPECT_EQ(provider_->fills, 5);
}

TEST_F(ProviderFrameTest, IndicateUnderTheListLockAndStatusAfterIt) {
  auto sink = zx::com::MakeObject<RecordingSink>();
  std::vector<std::pair<bool, bool>> calls;  // (is Indicate, list locked)
  sink->on_call = [&](bool is_indicate) { calls.emplace_back(is_indicate, list_.locked); };
  provider_->CreateInstanceEnumAsync(nullptr, 0, nullptr, sink.Get());
  EXPECT_EQ(calls, (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}}));
}

TEST_F(ProviderFrameTest, NullSinksAreRefusedFromTheCall) {
  EXPECT_EQ(provider_->CreateInstanceEnumAsync(nullptr, 0, nullptr, nullptr),
            WBEM_E_INVALID_PARAMETER);
  const Bstr path(L"ZX_FrameTest.InstanceID=\"a\"");
  EXPECT_EQ(provider_->GetObjectAsync(path.Get(), 0, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
  const Bstr method(L"Reset");
  EXPECT_EQ(provider_->ExecMethodAsync(path.Get(), method.Get(), 0, nullptr, nullptr, nullptr),
            WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(list_.refreshes, 0);
}

TEST_F(ProviderFrameTest, GetObjectByPath) {
  struct Case {
    const wchar_t* path;
    HRESULT expected;
    const wchar_t* found_id;  // null when nothing is indicated
  };
  const Case cases[] = {
      {L"ZX_FrameTest.InstanceID=\"b\"", WBEM_S_NO_ERROR, L"b"},
      {L"zx_frametest.instanceid=\"b\"", WBEM_S_NO_ERROR, L"b"},
      {L"\\\\TESTHOST\\root\\QRT:ZX_FrameTest.InstanceID=\"c\"", WBEM_S_NO_ERROR, L"c"},
      {L"ZX_FrameTest.InstanceID=\"a\",InstanceID=\"d\"", WBEM_S_NO_ERROR, L"d"},
      {L"ZX_FrameTest.InstanceID=\"b\",Other=\"x\"", WBEM_S_NO_ERROR, L"b"},
      {L"ZX_FrameTest.InstanceID=\"B\"", WBEM_E_NOT_FOUND, nullptr},
      {L"ZX_FrameTest.InstanceID=\"z\"", WBEM_E_NOT_FOUND, nullptr},
      {L"ZX_FrameTest.InstanceID=5", WBEM_E_NOT_FOUND, nullptr},
      {L"ZX_FrameTest.InstanceID=TRUE", WBEM_E_NOT_FOUND, nullptr},
      {L"ZX_FrameTest.Name=\"b\"", WBEM_E_NOT_FOUND, nullptr},
      {L"ZX_Other.InstanceID=\"b\"", WBEM_E_INVALID_PARAMETER, nullptr},
      {L"ZX_FrameTest", WBEM_E_INVALID_PARAMETER, nullptr},
      {L"ZX_FrameTest.InstanceID=", WBEM_E_INVALID_PARAMETER, nullptr},
      {L"", WBEM_E_INVALID_PARAMETER, nullptr},
      {nullptr, WBEM_E_INVALID_PARAMETER, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path == nullptr ? std::string("null") : zx::text::ToUtf8(c.path));
    const Bstr path(c.path);
    auto sink = zx::com::MakeObject<RecordingSink>();
    EXPECT_EQ(
        provider_->GetObjectAsync(c.path == nullptr ? nullptr : path.Get(), 0, nullptr, sink.Get()),
        c.expected);
    if (c.found_id == nullptr) {
      EXPECT_TRUE(sink->Untouched());
      continue;
    }
    ASSERT_EQ(sink->indicated.size(), 1u);
    ASSERT_EQ(sink->indicated[0].size(), 1u);
    EXPECT_EQ(IdOf(sink->indicated[0][0].Get()), c.found_id);
    ASSERT_EQ(sink->statuses.size(), 1u);
    EXPECT_EQ(sink->statuses[0], WBEM_S_NO_ERROR);
  }
}

TEST_F(ProviderFrameTest, GetObjectLogLines) {
  const Bstr found(L"ZX_FrameTest.InstanceID=\"a\"");
  const Bstr missing(L"ZX_FrameTest.InstanceID=\"q\"");
  auto sink = zx::com::MakeObject<RecordingSink>();
  provider_->GetObjectAsync(found.Get(), 0, nullptr, sink.Get());
  provider_->GetObjectAsync(missing.Get(), 0, nullptr, sink.Get());
  EXPECT_EQ(log_.WithMessage(LogMessage(Label(L"GetObjectAsync"), L"Entering")).size(), 2u);
  EXPECT_EQ(log_.WithMessage(LogMessage(Label(L"GetInstanceByPath"), L"Entering")).size(), 2u);
  EXPECT_EQ(log_.WithMessage(LogMessage(Label(L"GetInstanceByPath"), L"Returning instance by path"))
                .size(),
            1u);
  EXPECT_EQ(
      log_.WithMessage(LogMessage(Label(L"GetInstanceByPath"), L"Cannot return instance by path"))
          .size(),
      1u);
}

TEST_F(ProviderFrameTest, GetInstanceByPathBeforeAndAfterEnumeration) {
  const Bstr path(L"ZX_FrameTest.InstanceID=\"c\"");
  ComPtr<IWbemClassObject> before;
  ASSERT_EQ(provider_->GetInstanceByPath(path.Get(), &before), WBEM_S_NO_ERROR);
  EXPECT_EQ(IdOf(before.Get()), L"c");
  EXPECT_EQ(provider_->CachedInstanceCount(), 0u);
  EXPECT_EQ(provider_->LastSeenGeneration(), 0);
  EXPECT_EQ(list_.contexts, std::vector<IWbemContext*>({nullptr}));

  Enumerate(WBEM_S_NO_ERROR);
  ComPtr<IWbemClassObject> cached;
  ASSERT_EQ(provider_->GetInstanceByPath(path.Get(), &cached), WBEM_S_NO_ERROR);
  EXPECT_EQ(cached.Get(), Cache()[2]);
  EXPECT_NE(cached.Get(), before.Get());

  // The list moved on: a fresh instance, not cached, last-seen unchanged.
  list_.generation = 9;
  ComPtr<IWbemClassObject> fresh;
  ASSERT_EQ(provider_->GetInstanceByPath(path.Get(), &fresh), WBEM_S_NO_ERROR);
  EXPECT_NE(fresh.Get(), cached.Get());
  EXPECT_EQ(Cache()[2], cached.Get());
  EXPECT_EQ(provider_->LastSeenGeneration(), 2);

  list_.generation = 0;
  ComPtr<IWbemClassObject> none;
  EXPECT_EQ(provider_->GetInstanceByPath(path.Get(), &none), WBEM_E_NOT_FOUND);
  EXPECT_FALSE(none);
}

TEST_F(ProviderFrameTest, GetInstanceByPathPassesFillFailures) {
  provider_->fail_fill_at = 0;
  const Bstr path(L"ZX_FrameTest.InstanceID=\"a\"");
  ComPtr<IWbemClassObject> instance;
  EXPECT_EQ(provider_->GetInstanceByPath(path.Get(), &instance), WBEM_E_TYPE_MISMATCH);
  EXPECT_FALSE(instance);
}

TEST_F(ProviderFrameTest, Refusals) {
  struct Case {
    const char* name;
    std::function<HRESULT(IWbemServices*, IWbemObjectSink*)> call;
    HRESULT expected;
    const wchar_t* logged_method;  // null: no line at all
  };
  const Bstr text(L"ZX_FrameTest.InstanceID=\"a\"");
  const Bstr wql(L"WQL");
  const Bstr method(L"Reset");
  ComPtr<IWbemClassObject> object = zx::test::MakeTestClass(L"ZX_FrameTest");
  const Case cases[] = {
      {"ExecQueryAsync",
       [&](IWbemServices* s, IWbemObjectSink* k) {
         return s->ExecQueryAsync(wql.Get(), text.Get(), 0, nullptr, k);
       },
       WBEM_E_NOT_SUPPORTED, L"ExecQueryAsync"},
      {"PutInstanceAsync",
       [&](IWbemServices* s, IWbemObjectSink* k) {
         return s->PutInstanceAsync(object.Get(), 0, nullptr, k);
       },
       WBEM_E_PROVIDER_NOT_CAPABLE, L"PutInstanceAsync"},
      {"DeleteInstanceAsync",
       [&](IWbemServices* s, IWbemObjectSink* k) {
         return s->DeleteInstanceAsync(text.Get(), 0, nullptr, k);
       },
       WBEM_E_PROVIDER_NOT_CAPABLE, L"DeleteInstanceAsync"},
      {"ExecNotificationQueryAsync",
       [&](IWbemServices* s, IWbemObjectSink* k) {
         return s->ExecNotificationQueryAsync(wql.Get(), text.Get(), 0, nullptr, k);
       },
       WBEM_E_NOT_SUPPORTED, nullptr},
      {"CreateClassEnumAsync",
       [&](IWbemServices* s, IWbemObjectSink* k) {
         return s->CreateClassEnumAsync(nullptr, 0, nullptr, k);
       },
       WBEM_E_NOT_SUPPORTED, nullptr},
      {"GetObject",
       [&](IWbemServices* s, IWbemObjectSink*) {
         ComPtr<IWbemClassObject> out;
         return s->GetObject(text.Get(), 0, nullptr, &out, nullptr);
       },
       WBEM_E_NOT_SUPPORTED, nullptr},
      {"ExecMethod",
       [&](IWbemServices* s, IWbemObjectSink*) {
         return s->ExecMethod(text.Get(), method.Get(), 0, nullptr, nullptr, nullptr, nullptr);
       },
       WBEM_E_NOT_SUPPORTED, nullptr},
      {"CreateInstanceEnum",
       [&](IWbemServices* s, IWbemObjectSink*) {
         ComPtr<IEnumWbemClassObject> out;
         return s->CreateInstanceEnum(nullptr, 0, nullptr, &out);
       },
       WBEM_E_NOT_SUPPORTED, nullptr},
      {"CancelAsyncCall",
       [&](IWbemServices* s, IWbemObjectSink* k) { return s->CancelAsyncCall(k); },
       WBEM_E_NOT_SUPPORTED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Mark();
    auto sink = zx::com::MakeObject<RecordingSink>();
    EXPECT_EQ(c.call(provider_.Get(), sink.Get()), c.expected);
    EXPECT_TRUE(sink->Untouched());
    const auto lines = log_.Since();
    if (c.logged_method == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(LogMessage(Label(c.logged_method), L"Entering")), std::wstring::npos);
    }
  }
  EXPECT_EQ(list_.refreshes, 0);
}

TEST_F(ProviderFrameTest, ExecMethodFrame) {
  struct Case {
    const wchar_t* path;
    const wchar_t* method;
    HRESULT method_status;
    HRESULT expected;
  };
  const Case cases[] = {
      {L"ZX_FrameTest.InstanceID=\"d\"", L"reset", WBEM_S_NO_ERROR, WBEM_S_NO_ERROR},
      {L"ZX_FrameTest.InstanceID=\"d\"", L"Format", WBEM_S_NO_ERROR, WBEM_E_NOT_SUPPORTED},
      {L"ZX_FrameTest.InstanceID=\"d\"", nullptr, WBEM_S_NO_ERROR, WBEM_E_NOT_SUPPORTED},
      {L"ZX_Other.InstanceID=\"d\"", L"Reset", WBEM_S_NO_ERROR, WBEM_E_INVALID_PARAMETER},
      {L"ZX_FrameTest", L"Reset", WBEM_S_NO_ERROR, WBEM_E_INVALID_PARAMETER},
      {L"ZX_FrameTest.InstanceID=\"q\"", L"Reset", WBEM_S_NO_ERROR, WBEM_E_NOT_FOUND},
      {L"ZX_FrameTest.InstanceID=\"d\"", L"Reset", WBEM_E_ACCESS_DENIED, WBEM_E_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.path) + " " +
                 (c.method == nullptr ? "null" : zx::text::ToUtf8(c.method)));
    provider_->method_status = c.method_status;
    provider_->method_instance_id.clear();
    const Bstr path(c.path);
    const Bstr method(c.method);
    auto sink = zx::com::MakeObject<RecordingSink>();
    EXPECT_EQ(provider_->ExecMethodAsync(path.Get(), c.method == nullptr ? nullptr : method.Get(),
                                         0, nullptr, nullptr, sink.Get()),
              c.expected);
    if (FAILED(c.expected)) {
      EXPECT_TRUE(sink->Untouched());
      continue;
    }
    EXPECT_EQ(provider_->method_instance_id, L"d");
    ASSERT_EQ(sink->indicated.size(), 1u);
    ASSERT_EQ(sink->indicated[0].size(), 1u);
    DWORD value = 0;
    EXPECT_EQ(zx::framework::GetUInt32(sink->indicated[0][0].Get(), L"ReturnValue", &value), S_OK);
    EXPECT_EQ(value, 7u);
    ASSERT_EQ(sink->statuses.size(), 1u);
    EXPECT_EQ(sink->statuses[0], WBEM_S_NO_ERROR);
  }
}

TEST_F(ProviderFrameTest, ClassWithoutMethodsRefusesSilently) {
  auto plain = zx::com::MakeObject<TestProvider>(&list_, kTraitsWithoutMethods);
  ASSERT_EQ(Initialize(*plain), WBEM_S_NO_ERROR);
  log_.Mark();
  const Bstr path(L"ZX_FrameTest.InstanceID=\"d\"");
  const Bstr method(L"Reset");
  auto sink = zx::com::MakeObject<RecordingSink>();
  EXPECT_EQ(plain->ExecMethodAsync(path.Get(), method.Get(), 0, nullptr, nullptr, sink.Get()),
            WBEM_E_NOT_SUPPORTED);
  EXPECT_TRUE(sink->Untouched());
  EXPECT_TRUE(log_.Since().empty());
}

TEST_F(ProviderFrameTest, MutexNames) {
  EXPECT_EQ(provider_->MutexName(), L"Global\\wmi_ZXFrameTestProv");
  auto plain = zx::com::MakeObject<TestProvider>(&list_, kTraitsWithoutMethods);
  EXPECT_EQ(plain->MutexName(), L"");
}

TEST_F(ProviderFrameTest, ClassInfoComesFromTheTypeLibrary) {
  ComPtr<ITypeInfo> info;
  EXPECT_EQ(provider_->GetClassInfo(&info), TYPE_E_LIBNOTREGISTERED);

  zx::com::TypeLibraryDescription library;
  library.libid = zx::provider::kTypeLibraryId;
  library.name = L"ZXWmiSys";
  library.coclasses = {{zx::com::MakeGuid("{0D9C0B49-65D1-4E43-9C51-7C1E2C3B1A01}"),
                        L"CZXFrameTestProv", L"ZXFrameTestProv Class"}};
  ASSERT_TRUE(SUCCEEDED(zx::com::RegisterTypeLibrary(library)));
  ASSERT_EQ(provider_->GetClassInfo(&info), S_OK);
  Bstr name;
  Bstr help;
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, name.ReleaseAndGetAddressOf(),
                                   help.ReleaseAndGetAddressOf(), nullptr, nullptr),
            S_OK);
  EXPECT_EQ(name, L"CZXFrameTestProv");
  EXPECT_EQ(help, L"ZXFrameTestProv Class");

  auto plain = zx::com::MakeObject<TestProvider>(&list_, kTraitsWithoutMethods);
  ComPtr<ITypeInfo> missing;
  EXPECT_EQ(plain->GetClassInfo(&missing), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(zx::com::RevokeTypeLibrary(zx::provider::kTypeLibraryId), S_OK);
}

TEST_F(ProviderFrameTest, ConcurrentRequestsAreServedOneAtATime) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Bstr path(t % 2 == 0 ? L"ZX_FrameTest.InstanceID=\"b\""
                                 : L"ZX_FrameTest.InstanceID=\"e\"");
      for (int round = 0; round < kRounds; ++round) {
        auto sink = zx::com::MakeObject<RecordingSink>();
        if (provider_->CreateInstanceEnumAsync(nullptr, 0, nullptr, sink.Get()) != S_OK ||
            sink->indicated.size() != 1 || sink->indicated[0].size() != 5) {
          ++failures;
        }
        ComPtr<IWbemClassObject> instance;
        if (provider_->GetInstanceByPath(path.Get(), &instance) != S_OK) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(provider_->fills, 5);  // one build, served from the cache ever after
}

// The association shape: rebuilt on every enumeration, references compared
// ignoring case, never served from the cache by path.
class AssociationProvider final : public TestProvider {
 public:
  using TestProvider::TestProvider;

 protected:
  HRESULT Enumerate(IWbemContext* context, IWbemObjectSink* sink) override {
    List().Refresh(context);
    const HRESULT hr = RebuildCache();
    return FAILED(hr) ? hr : DeliverCache(sink);
  }
  bool KeyEquals(const std::wstring& path_value, const std::wstring& item_value) const override {
    return _wcsicmp(path_value.c_str(), item_value.c_str()) == 0;
  }
};

TEST_F(ProviderFrameTest, AssociationDeparturesAreSmallOverrides) {
  auto association = zx::com::MakeObject<AssociationProvider>(&list_);
  ASSERT_EQ(Initialize(*association), WBEM_S_NO_ERROR);
  std::vector<IWbemClassObject*> firsts;
  for (int round = 0; round < 2; ++round) {
    auto sink = zx::com::MakeObject<RecordingSink>();
    ASSERT_EQ(association->CreateInstanceEnumAsync(nullptr, 0, nullptr, sink.Get()), S_OK);
    ASSERT_EQ(sink->indicated.size(), 1u);
    firsts.push_back(sink->indicated[0][0].Get());
  }
  EXPECT_NE(firsts[0], firsts[1]);
  EXPECT_EQ(association->fills, 10);

  const Bstr upper(L"ZX_FrameTest.InstanceID=\"E\"");
  ComPtr<IWbemClassObject> found;
  ASSERT_EQ(association->GetInstanceByPath(upper.Get(), &found), WBEM_S_NO_ERROR);
  EXPECT_EQ(IdOf(found.Get()), L"e");
  EXPECT_NE(found.Get(), association->CachedInstance(4));

  // A failure ends the request without the frame's failure line.
  association->fail_fill_at = association->fills + 1;
  log_.Mark();
  auto sink = zx::com::MakeObject<RecordingSink>();
  EXPECT_EQ(association->CreateInstanceEnumAsync(nullptr, 0, nullptr, sink.Get()),
            WBEM_E_TYPE_MISMATCH);
  EXPECT_TRUE(sink->indicated.empty());
  EXPECT_TRUE(log_.WithMessage(LogMessage(L"CZXFrameTestProv::CreateInstanceEnumAsync",
                                          L"Cannot return instances"))
                  .empty());
}

TEST(ProviderFillSteps, StopsAtTheFirstFailure) {
  struct Case {
    std::vector<HRESULT> puts;
    HRESULT result;
    int run;
  };
  const Case cases[] = {
      {{S_OK, S_OK}, S_OK, 2},
      {{S_OK, S_FALSE}, S_FALSE, 2},
      {{S_OK, WBEM_E_TYPE_MISMATCH, S_OK}, WBEM_E_FAILED, 2},
      {{WBEM_E_OUT_OF_MEMORY, S_OK}, WBEM_E_FAILED, 1},
      {{}, S_OK, 0},
  };
  for (const Case& c : cases) {
    FillSteps fill;
    int run = 0;
    for (HRESULT hr : c.puts) {
      fill([&] {
        ++run;
        return hr;
      });
    }
    EXPECT_EQ(fill.Result(), c.result);
    EXPECT_EQ(run, c.run);
  }
}

TEST(ProviderGeneration, NeverBelowTwoAndWrapsToTwo) {
  EXPECT_EQ(zx::provider::NextGeneration(0), 2);
  EXPECT_EQ(zx::provider::NextGeneration(1), 2);
  EXPECT_EQ(zx::provider::NextGeneration(2), 3);
  EXPECT_EQ(zx::provider::NextGeneration(-5), 2);
  EXPECT_EQ(zx::provider::NextGeneration(0x7FFFFFFF), 2);
}

}  // namespace

// The fresh root of the program, then the diagnostic log initialised from
// its configuration (level Verbose).
class FrameTestEnvironment final : public zx::test::ProviderTestRoot {
 public:
  void SetUp() override {
    ProviderTestRoot::SetUp();
    ASSERT_EQ(
        zx::framework::ModuleLog().LogInit(zx::framework::kLogName, zx::framework::kLogModuleLabel),
        0u);
  }
};

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new FrameTestEnvironment);
