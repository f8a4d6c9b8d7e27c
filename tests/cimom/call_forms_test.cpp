// The call forms (synchronous, semisynchronous with time-outs, asynchronous),
// the call context each request carries, concurrent requests, the rights
// hook, and the locators with their connection strings.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "compat/com/activation.h"
#include "compat/wmi/object_sink.h"
#include "tests/cimom/cimom_fixture.h"

namespace zx::cimom::test {
namespace {

constexpr LONG kSemisync = WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY;

HRESULT OpenSlow(IWbemServices* services) {
  Bstr path(L"ZXTest_Slow");
  Bstr method(L"Open");
  ComPtr<IWbemClassObject> out;
  return services->ExecMethod(path.Get(), method.Get(), 0, nullptr, nullptr, &out, nullptr);
}

TEST_F(CimomTest, SemisyncEnumeratorsHonourTheirTimeOutWhileTheProviderWorks) {
  Bstr slow(L"ZXTest_Slow");
  ComPtr<IEnumWbemClassObject> enumerator;
  ASSERT_EQ(services_->CreateInstanceEnum(slow.Get(), kSemisync, nullptr, &enumerator), S_OK)
      << "handed out while the provider waits";
  IWbemClassObject* object = nullptr;
  ULONG returned = 7;
  EXPECT_EQ(enumerator->Next(WBEM_NO_WAIT, 1, &object, &returned), WBEM_S_TIMEDOUT);
  EXPECT_EQ(returned, 0u);
  // The object manager holds no lock while that provider call runs: other
  // requests, on this provider object too, go through.
  ComPtr<IWbemClassObject> alpha;
  EXPECT_EQ(Get(L"ZXTest_Widget.Name=\"alpha\"", alpha), S_OK);
  std::vector<ComPtr<IWbemClassObject>> boxes;
  EXPECT_EQ(Enum(L"ZXTest_Box", &boxes), S_OK);
  ASSERT_EQ(OpenSlow(services_.Get()), S_OK);
  ASSERT_EQ(enumerator->Next(WBEM_INFINITE, 1, &object, &returned), WBEM_S_NO_ERROR);
  ASSERT_EQ(returned, 1u);
  const auto first = com::AdoptRef(object);
  EXPECT_EQ(Prop(first.Get(), L"Name"), L"slow");
  EXPECT_EQ(enumerator->Next(WBEM_INFINITE, 1, &object, &returned), WBEM_S_FALSE);
  EXPECT_EQ(enumerator->Reset(), WBEM_E_INVALID_OPERATION) << "forward-only";
}

TEST_F(CimomTest, AsyncCallsReportToTheClientsSinkOnce) {
  auto sink = com::MakeObject<wmi::CollectingSink>();
  Bstr widget(L"ZXTest_Widget");
  ASSERT_EQ(services_->CreateInstanceEnumAsync(widget.Get(), 0, nullptr, sink.Get()), S_OK);
  sink->WaitForCompletion();
  EXPECT_EQ(sink->Status(), WBEM_S_NO_ERROR);
  EXPECT_EQ(Values(sink->Objects(), L"Name"),
            (std::vector<std::wstring>{L"alpha", L"beta", L"delta", L"gamma"}));

  auto failing = com::MakeObject<wmi::CollectingSink>();
  Bstr path(L"ZXTest_Failing.Name=\"x\"");
  ASSERT_EQ(services_->GetObjectAsync(path.Get(), 0, nullptr, failing.Get()), S_OK);
  failing->WaitForCompletion();
  EXPECT_EQ(failing->Status(), kGetFailure);
  EXPECT_TRUE(failing->Objects().empty());

  // What cannot start is refused by the call itself; the sink hears nothing.
  auto refused = com::MakeObject<wmi::CollectingSink>();
  Bstr bad(L"ZXTest_Widget.Name=");
  EXPECT_EQ(services_->GetObjectAsync(bad.Get(), 0, nullptr, refused.Get()),
            WBEM_E_INVALID_OBJECT_PATH);
  EXPECT_FALSE(refused->IsComplete());
  EXPECT_EQ(services_->GetObjectAsync(bad.Get(), 0, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);

  auto method = com::MakeObject<wmi::CollectingSink>();
  Bstr count(L"Count");
  ASSERT_EQ(
      services_->ExecMethodAsync(widget.Get(), count.Get(), 0, nullptr, nullptr, method.Get()),
      S_OK);
  method->WaitForCompletion();
  ASSERT_EQ(method->Objects().size(), 1u);
  EXPECT_EQ(Prop(method->Objects()[0].Get(), L"Total"), L"4");
}

TEST_F(CimomTest, EachRequestCarriesItsCallContextToTheProvidersThread) {
  // No context on the client thread: the connection's, the process's user.
  auto stats = Stats();
  EXPECT_EQ(Prop(stats.Get(), L"LastUser"), platform::ProcessUser());
  EXPECT_EQ(Prop(stats.Get(), L"LastLevel"), L"3");  // impersonate
  {
    const platform::ScopedCallContext scope(
        platform::CallContext{L"alice", true, platform::ImpersonationLevel::kIdentify});
    // Read on a request thread (semisynchronous) and from the provider's
    // own thread for boxes: the context went along.
    Bstr name(L"ZXTest_Stats");
    ComPtr<IEnumWbemClassObject> enumerator;
    ASSERT_EQ(services_->CreateInstanceEnum(name.Get(), kSemisync, nullptr, &enumerator), S_OK);
    const auto seen = ReadAll(enumerator.Get());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(Prop(seen[0].Get(), L"LastUser"), L"alice");
    EXPECT_EQ(Prop(seen[0].Get(), L"LastLevel"), L"2");
    EXPECT_EQ(Prop(seen[0].Get(), L"LastAuthenticated"), L"TRUE");
  }
}

TEST_F(CimomTest, TheClientsContextObjectReachesTheProvider) {
  ComPtr<IWbemContext> context;
  ASSERT_EQ(CoCreateInstance(CLSID_WbemContext, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemContext,
                             context.PutVoid()),
            S_OK);
  Variant tag(L"t-42");
  ASSERT_EQ(context->SetValue(L"ZXTestTag", 0, &tag), S_OK);
  Bstr widget(L"ZXTest_Widget");
  ComPtr<IEnumWbemClassObject> enumerator;
  ASSERT_EQ(services_->CreateInstanceEnum(widget.Get(), kSemisync, context.Get(), &enumerator),
            S_OK);
  EXPECT_EQ(ReadAll(enumerator.Get()).size(), 4u);
  EXPECT_EQ(Prop(Stats().Get(), L"LastTag"), L"t-42");
}

TEST_F(CimomTest, ConcurrentRequestsFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        bool ok = true;
        switch ((t + round) % 4) {
          case 0: {
            std::vector<ComPtr<IWbemClassObject>> widgets;
            ok = Enum(L"ZXTest_Widget", &widgets) == S_OK && widgets.size() == 4;
            break;
          }
          case 1: {
            ComPtr<IWbemClassObject> gamma;
            ok = Get(L"ZXTest_Widget.Name=\"gamma\"", gamma) == S_OK &&
                 Prop(gamma.Get(), L"Size") == L"30";
            break;
          }
          case 2: {
            std::vector<ComPtr<IWbemClassObject>> big;
            ok = Query(L"SELECT Name FROM ZXTest_Widget WHERE Size > 25", &big,
                       round % 2 == 0 ? kSemisync : 0) == S_OK &&
                 big.size() == 2;
            break;
          }
          default: {
            std::vector<ComPtr<IWbemClassObject>> boxes;
            ok = Enum(L"ZXTest_Box", &boxes) == S_OK && boxes.size() == 2;
            break;
          }
        }
        if (!ok) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Prop(Stats().Get(), L"InitializeCount"), L"1")
      << "concurrent first requests activate one object";
  EXPECT_EQ(manager_->ActiveProviders(), 1u);
}

TEST_F(CimomTest, TheRightsHookDecidesBeforeAnyProviderRuns) {
  struct Seen {
    std::wstring name_space;
    AccessKind kind;
    std::wstring user;
  };
  auto seen = std::make_shared<std::vector<Seen>>();
  auto options = Options();
  options.access_check = [seen](std::wstring_view name_space, AccessKind kind,
                                const platform::CallContext& context) {
    seen->push_back({std::wstring(name_space), kind, context.user});
    return kind == AccessKind::kRead ? WBEM_S_NO_ERROR : WBEM_E_ACCESS_DENIED;
  };
  Start(std::move(options));
  const platform::ScopedCallContext scope(
      platform::CallContext{L"bob", true, platform::ImpersonationLevel::kImpersonate});
  ComPtr<IWbemClassObject> alpha;
  ASSERT_EQ(Get(L"ZXTest_Widget.Name=\"alpha\"", alpha), S_OK);
  EXPECT_EQ(services_->PutInstance(alpha.Get(), 0, nullptr, nullptr), WBEM_E_ACCESS_DENIED);
  Bstr path(L"ZXTest_Widget.Name=\"alpha\"");
  Bstr method(L"Resize");
  ComPtr<IWbemClassObject> out;
  EXPECT_EQ(services_->ExecMethod(path.Get(), method.Get(), 0, nullptr, nullptr, &out, nullptr),
            WBEM_E_ACCESS_DENIED);
  EXPECT_EQ(services_->DeleteInstance(path.Get(), 0, nullptr, nullptr), WBEM_E_ACCESS_DENIED);
  // Reads come from the provider too (its class objects), under the
  // client's context; the refused requests are the three others.
  std::vector<AccessKind> refused;
  for (const Seen& one : *seen) {
    EXPECT_EQ(one.name_space, L"root\\QRT");
    EXPECT_EQ(one.user, L"bob");
    if (one.kind != AccessKind::kRead) refused.push_back(one.kind);
  }
  EXPECT_EQ(refused, (std::vector<AccessKind>{AccessKind::kWrite, AccessKind::kExecute,
                                              AccessKind::kWrite}));
  // Nothing reached the provider: alpha is as it was.
  std::vector<ComPtr<IWbemClassObject>> widgets;
  ASSERT_EQ(Enum(L"ZXTest_Widget", &widgets), S_OK);
  EXPECT_EQ(widgets.size(), 4u);
}

struct ConnectCase {
  std::wstring resource;
  HRESULT expected;
  const wchar_t* name_space;  // __NAMESPACE of the connection's classes
};

TEST_F(CimomTest, LocatorsConnectByEveryNameOfThisMachine) {
  const platform::HostNames names = platform::CurrentHostNames();
  const std::vector<ConnectCase> cases = {
      {L"root\\QRT", S_OK, L"root\\QRT"},
      {L"ROOT\\qrt", S_OK, L"root\\QRT"},
      {L"\\\\.\\root\\QRT", S_OK, L"root\\QRT"},
      {L"//./root/QRT", S_OK, L"root\\QRT"},
      {L"\\\\localhost\\root\\QRT", S_OK, L"root\\QRT"},
      {L"\\\\" + names.host + L"\\root\\QRT", S_OK, L"root\\QRT"},
      {L"\\\\" + platform::NetBiosName(names.host) + L"\\root\\QRT", S_OK, L"root\\QRT"},
      {L"\\\\" + zx::text::ToUpper(names.host) + L"\\root\\QRT", S_OK, L"root\\QRT"},
      {L"root\\QRT\\TestEvent", S_OK, L"root\\QRT\\TestEvent"},
      {L"root\\cimv2", S_OK, L"root\\CIMv2"},
      {L"root\\WMI", S_OK, L"root\\wmi"},
      {L"root", S_OK, L"root"},
      {L"root\\Nowhere", WBEM_E_INVALID_NAMESPACE, nullptr},
      {L"", WBEM_E_INVALID_NAMESPACE, nullptr},
      {L"\\\\.\\", WBEM_E_INVALID_NAMESPACE, nullptr},
      {L"root\\\\QRT", WBEM_E_INVALID_NAMESPACE, nullptr},
      {L"\\\\far-away-host\\root\\QRT", WBEM_E_TRANSPORT_FAILURE, nullptr},
  };
  for (const CLSID& clsid : {CLSID_WbemLocator, CLSID_WbemAdministrativeLocator}) {
    ComPtr<IWbemLocator> locator;
    ASSERT_EQ(
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, locator.PutVoid()),
        S_OK);
    for (const ConnectCase& c : cases) {
      SCOPED_TRACE(Narrow(c.resource));
      Bstr resource(c.resource);
      ComPtr<IWbemServices> services;
      EXPECT_EQ(locator->ConnectServer(resource.Get(), nullptr, nullptr, nullptr, 0, nullptr,
                                       nullptr, &services),
                c.expected);
      if (c.name_space == nullptr) {
        EXPECT_FALSE(services);
        continue;
      }
      ASSERT_TRUE(services);
      Bstr system(L"__NAMESPACE");
      ComPtr<IWbemClassObject> object;
      ASSERT_EQ(services->GetObject(system.Get(), 0, nullptr, &object, nullptr), S_OK);
      EXPECT_EQ(Prop(object.Get(), L"__NAMESPACE"), c.name_space);
    }
    // Credentials are for other machines.
    Bstr resource(L"root\\QRT");
    Bstr user(L"someone");
    ComPtr<IWbemServices> services;
    EXPECT_EQ(locator->ConnectServer(resource.Get(), user.Get(), nullptr, nullptr, 0, nullptr,
                                     nullptr, &services),
              WBEM_E_LOCAL_CREDENTIALS);
  }
  // Another object manager cannot serve the locators at the same time.
  std::unique_ptr<ObjectManager> second;
  std::wstring error;
  EXPECT_EQ(ObjectManager::Start(Options(), &second, &error), CO_E_OBJISREG);
  EXPECT_FALSE(error.empty());
}

TEST_F(CimomTest, OpenNamespaceGoesBelowTheConnection) {
  ComPtr<IWbemServices> root;
  ASSERT_EQ(manager_->ConnectServer(L"root", &root), S_OK);
  Bstr child(L"QRT\\TestEvent");
  ComPtr<IWbemServices> test_event;
  ASSERT_EQ(root->OpenNamespace(child.Get(), 0, nullptr, &test_event, nullptr), S_OK);
  Bstr system(L"__NAMESPACE");
  ComPtr<IWbemClassObject> object;
  ASSERT_EQ(test_event->GetObject(system.Get(), 0, nullptr, &object, nullptr), S_OK);
  EXPECT_EQ(Prop(object.Get(), L"__NAMESPACE"), L"root\\QRT\\TestEvent");
  Bstr missing(L"Nope");
  EXPECT_EQ(root->OpenNamespace(missing.Get(), 0, nullptr, &test_event, nullptr),
            WBEM_E_INVALID_NAMESPACE);
  std::vector<ComPtr<IWbemClassObject>> children;
  Bstr name_class(L"__NAMESPACE");
  ComPtr<IEnumWbemClassObject> enumerator;
  ASSERT_EQ(root->CreateInstanceEnum(name_class.Get(), 0, nullptr, &enumerator), S_OK);
  EXPECT_EQ(Values(ReadAll(enumerator.Get()), L"Name"),
            (std::vector<std::wstring>{L"CIMv2", L"QRT", L"wmi"}));
}

TEST_F(CimomTest, ClassEnumerationListsTheRepository) {
  Bstr none;
  ComPtr<IEnumWbemClassObject> enumerator;
  ASSERT_EQ(services_->CreateClassEnum(none.Get(), WBEM_FLAG_SHALLOW, nullptr, &enumerator), S_OK);
  const auto top = Values(ReadAll(enumerator.Get()), L"__CLASS");
  EXPECT_NE(std::find(top.begin(), top.end(), L"ZXTest_Widget"), top.end());
  EXPECT_EQ(std::find(top.begin(), top.end(), L"ZXTest_SpecialWidget"), top.end());
  Bstr widget(L"ZXTest_Widget");
  ASSERT_EQ(services_->CreateClassEnum(widget.Get(), 0, nullptr, &enumerator), S_OK);
  EXPECT_EQ(Values(ReadAll(enumerator.Get()), L"__CLASS"),
            (std::vector<std::wstring>{L"ZXTest_SpecialWidget"}));
  Bstr missing(L"ZXTest_Missing");
  EXPECT_EQ(services_->CreateClassEnum(missing.Get(), 0, nullptr, &enumerator),
            WBEM_E_INVALID_CLASS);
}

}  // namespace
}  // namespace zx::cimom::test
