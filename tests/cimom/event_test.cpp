// Event queries on the object manager over the test provider's widgets:
// writes through the object manager produce creation, modification and
// deletion events at once (a deletion and a re-creation between two polls
// included), the WHERE condition and the SELECT list apply to the events,
// bad queries are refused with their codes, and the caps, cancellation and
// shutdown end subscriptions as they should.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compat/wmi/object_sink.h"
#include "tests/cimom/cimom_fixture.h"

namespace zx::cimom::test {
namespace {

constexpr LONG kSemisync = WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY;
// Long enough for a loaded machine; events come at once after a write.
constexpr LONG kEventWait = 20000;

class EventTest : public CimomTest {
 protected:
  HRESULT Subscribe(const std::wstring& query, ComPtr<IEnumWbemClassObject>* out) {
    Bstr language(L"WQL");
    Bstr text(query);
    return services_->ExecNotificationQuery(language.Get(), text.Get(), kSemisync, nullptr,
                                            out->ReleaseAndGetAddressOf());
  }

  // The next event, or null when none came in time.
  static ComPtr<IWbemClassObject> NextEvent(IEnumWbemClassObject* events, LONG wait = kEventWait) {
    IWbemClassObject* event = nullptr;
    ULONG returned = 0;
    events->Next(wait, 1, &event, &returned);
    return returned == 1 ? com::AdoptRef(event) : ComPtr<IWbemClassObject>();
  }

  static ComPtr<IWbemClassObject> Embedded(IWbemClassObject* event, const wchar_t* name) {
    Variant value;
    if (FAILED(event->Get(name, 0, &value, nullptr, nullptr)) || value.vt != VT_UNKNOWN) {
      return {};
    }
    ComPtr<IWbemClassObject> object;
    value.punkVal->QueryInterface(IID_IWbemClassObject, object.PutVoid());
    return object;
  }

  // "__InstanceCreationEvent beta 30": the event, the target's name and size.
  static std::wstring Describe(IWbemClassObject* event) {
    if (event == nullptr) return L"(none)";
    const auto target = Embedded(event, L"TargetInstance");
    std::wstring text = Prop(event, L"__CLASS");
    if (target) text += L" " + Prop(target.Get(), L"Name") + L" " + Prop(target.Get(), L"Size");
    if (const auto previous = Embedded(event, L"PreviousInstance")) {
      text += L" was " + Prop(previous.Get(), L"Size");
    }
    return text;
  }

  HRESULT PutWidget(const std::wstring& name, int size) {
    ComPtr<IWbemClassObject> widget_class;
    if (const HRESULT hr = Get(L"ZXTest_Widget", widget_class); FAILED(hr)) return hr;
    ComPtr<IWbemClassObject> widget;
    widget_class->SpawnInstance(0, &widget);
    Variant name_value(std::wstring_view{name});
    Variant size_value(size);
    widget->Put(L"Name", 0, &name_value, 0);
    widget->Put(L"Size", 0, &size_value, 0);
    return services_->PutInstance(widget.Get(), 0, nullptr, nullptr);
  }
  HRESULT DeleteWidget(const std::wstring& name) {
    Bstr path(L"ZXTest_Widget.Name=\"" + name + L"\"");
    return services_->DeleteInstance(path.Get(), 0, nullptr, nullptr);
  }
};

TEST_F(EventTest, WritesThroughTheObjectManagerAreSeenInOrderWithTheConditionApplied) {
  ComPtr<IEnumWbemClassObject> events;
  ASSERT_EQ(Subscribe(L"SELECT * FROM __InstanceOperationEvent WITHIN 60 WHERE TargetInstance "
                      L"ISA 'ZXTest_Widget' AND TargetInstance.Size >= 10",
                      std::addressof(events)),
            S_OK);
  // Long polling interval: whatever arrives was woken by the writes.
  ASSERT_EQ(PutWidget(L"big", 20), S_OK);
  EXPECT_EQ(Describe(NextEvent(events.Get()).Get()), L"__InstanceCreationEvent big 20");
  ASSERT_EQ(PutWidget(L"small", 1), S_OK);  // fails the condition
  ASSERT_EQ(PutWidget(L"big", 30), S_OK);
  EXPECT_EQ(Describe(NextEvent(events.Get()).Get()), L"__InstanceModificationEvent big 30 was 20");
  // Gone and back between two polls: a deletion and a creation, not a
  // modification.
  ASSERT_EQ(DeleteWidget(L"big"), S_OK);
  ASSERT_EQ(PutWidget(L"big", 30), S_OK);
  EXPECT_EQ(Describe(NextEvent(events.Get()).Get()), L"__InstanceDeletionEvent big 30");
  EXPECT_EQ(Describe(NextEvent(events.Get()).Get()), L"__InstanceCreationEvent big 30");
  // A method that changes an instance.
  Bstr path(L"ZXTest_Widget.Name=\"big\"");
  Bstr method(L"Resize");
  ComPtr<IWbemClassObject> resize_class;
  ASSERT_EQ(Get(L"ZXTest_Widget", resize_class), S_OK);
  ComPtr<IWbemClassObject> signature;
  ASSERT_EQ(resize_class->GetMethod(L"Resize", 0, &signature, nullptr), S_OK);
  ComPtr<IWbemClassObject> in;
  signature->SpawnInstance(0, &in);
  Variant new_size(40);
  in->Put(L"NewSize", 0, &new_size, 0);
  ComPtr<IWbemClassObject> out;
  ASSERT_EQ(services_->ExecMethod(path.Get(), method.Get(), 0, nullptr, in.Get(), &out, nullptr),
            S_OK);
  EXPECT_EQ(Describe(NextEvent(events.Get()).Get()), L"__InstanceModificationEvent big 40 was 30");
  // Nothing else: "small" never matched.
  EXPECT_EQ(NextEvent(events.Get(), 300), nullptr);
}

TEST_F(EventTest, EventsCarryTheirTimeAndTheSelectListOnly) {
  ComPtr<IEnumWbemClassObject> events;
  ASSERT_EQ(Subscribe(L"SELECT TargetInstance FROM __InstanceCreationEvent WITHIN 60 WHERE "
                      L"TargetInstance ISA 'ZXTest_Widget'",
                      std::addressof(events)),
            S_OK);
  ASSERT_EQ(PutWidget(L"new", 5), S_OK);
  const auto event = NextEvent(events.Get());
  ASSERT_NE(event, nullptr);
  const auto target = Embedded(event.Get(), L"TargetInstance");
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(Prop(target.Get(), L"Name"), L"new");
  EXPECT_EQ(Prop(target.Get(), L"__NAMESPACE"), L"root\\QRT");
  Variant time;
  EXPECT_NE(event->Get(L"TIME_CREATED", 0, &time, nullptr, nullptr), S_OK);

  ASSERT_EQ(Subscribe(L"SELECT * FROM __InstanceDeletionEvent WITHIN 60 WHERE TargetInstance "
                      L"ISA 'ZXTest_Widget'",
                      std::addressof(events)),
            S_OK);
  ASSERT_EQ(DeleteWidget(L"new"), S_OK);
  const auto deletion = NextEvent(events.Get());
  ASSERT_NE(deletion, nullptr);
  ASSERT_EQ(deletion->Get(L"TIME_CREATED", 0, &time, nullptr, nullptr), S_OK);
  ASSERT_EQ(time.vt, VT_BSTR);
  // 100-nanosecond units since 1601: after 2020 is above 1.3e17.
  EXPECT_GT(std::wcstoull(time.bstrVal, nullptr, 10), 130000000000000000ull);
}

TEST_F(EventTest, BadQueriesAreRefusedWithTheirCodes) {
  const struct {
    std::wstring query;
    HRESULT code;
  } cases[] = {
      {L"SELECT * FROM __InstanceCreationEvent WITHIN 5 WHERE", WBEM_E_INVALID_QUERY},
      {L"SELECT * FROM __InstanceCreationEvent WITHIN 0 WHERE TargetInstance ISA 'ZXTest_Widget'",
       WBEM_E_INVALID_QUERY},
      {L"SELECT * FROM __InstanceCreationEvent WITHIN 0.2 WHERE TargetInstance ISA "
       L"'ZXTest_Widget'",
       WBEM_E_INVALID_QUERY},
      {L"SELECT * FROM __InstanceCreationEvent WHERE TargetInstance ISA 'ZXTest_Widget'",
       WBEMESS_E_REGISTRATION_TOO_PRECISE},
      {L"SELECT * FROM __InstanceCreationEvent WITHIN 5", WBEM_E_INVALID_QUERY},
      {L"SELECT * FROM __InstanceCreationEvent WITHIN 5 WHERE TargetInstance ISA 'X' OR "
       L"TargetInstance ISA 'ZXTest_Widget'",
       WBEM_E_INVALID_QUERY},
      {L"SELECT * FROM __InstanceCreationEvent WITHIN 5 WHERE TargetInstance ISA 'NoSuchClass'",
       WBEM_E_INVALID_CLASS},
      {L"SELECT * FROM NoSuchEvent WITHIN 5 WHERE TargetInstance ISA 'ZXTest_Widget'",
       WBEM_E_INVALID_CLASS},
      {L"SELECT * FROM ZXTest_Widget WITHIN 5 WHERE TargetInstance ISA 'ZXTest_Widget'",
       WBEM_E_NOT_EVENT_CLASS},
      {L"SELECT * FROM __Event WITHIN 5 WHERE TargetInstance ISA 'ZXTest_Widget'",
       WBEM_E_NOT_SUPPORTED},
      {L"SELECT * FROM __InstanceCreationEvent WITHIN 5 WHERE TargetInstance ISA "
       L"'ZXTest_Widget' AND TargetInstance.Colour = 1",
       WBEM_E_INVALID_QUERY},
      {L"SELECT * FROM __InstanceCreationEvent WITHIN 5 WHERE TargetInstance ISA "
       L"'ZXTest_Widget' AND PreviousInstance.Size = 1",
       WBEM_E_INVALID_QUERY},
      {L"SELECT Colour FROM __InstanceCreationEvent WITHIN 5 WHERE TargetInstance ISA "
       L"'ZXTest_Widget'",
       WBEM_E_INVALID_QUERY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.query));
    ComPtr<IEnumWbemClassObject> events;
    EXPECT_EQ(Subscribe(c.query, std::addressof(events)), c.code);
    EXPECT_EQ(events, nullptr);
  }
  // The enumerating form must be semisynchronous and forward-only, and the
  // language WQL.
  Bstr wql(L"WQL");
  Bstr other(L"CQL");
  Bstr good(
      L"SELECT * FROM __InstanceCreationEvent WITHIN 5 WHERE TargetInstance ISA "
      L"'ZXTest_Widget'");
  ComPtr<IEnumWbemClassObject> events;
  EXPECT_EQ(services_->ExecNotificationQuery(wql.Get(), good.Get(), 0, nullptr, &events),
            WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(services_->ExecNotificationQuery(other.Get(), good.Get(), kSemisync, nullptr, &events),
            WBEM_E_INVALID_QUERY_TYPE);
}

TEST_F(EventTest, CapsCancellationAndShutdownEndSubscriptions) {
  auto options = Options();
  options.event_limits.per_client = 2;
  options.event_limits.total = 3;
  Start(std::move(options));
  const std::wstring query =
      L"SELECT * FROM __InstanceCreationEvent WITHIN 60 WHERE TargetInstance ISA 'ZXTest_Widget'";
  Bstr wql(L"WQL");
  Bstr text(query);
  auto as = [&](const wchar_t* user) {
    return platform::CallContext{user, true, platform::ImpersonationLevel::kImpersonate};
  };
  std::vector<ComPtr<wmi::CollectingSink>> sinks;
  auto subscribe = [&](const wchar_t* user) {
    const platform::ScopedCallContext scope(as(user));
    auto sink = com::MakeObject<wmi::CollectingSink>();
    sinks.push_back(sink);
    return services_->ExecNotificationQueryAsync(wql.Get(), text.Get(), 0, nullptr, sink.Get());
  };
  EXPECT_EQ(subscribe(L"alice"), S_OK);
  EXPECT_EQ(subscribe(L"alice"), S_OK);
  EXPECT_EQ(subscribe(L"alice"), WBEM_E_QUOTA_VIOLATION);  // per client
  EXPECT_EQ(subscribe(L"bob"), S_OK);
  EXPECT_EQ(subscribe(L"carol"), WBEM_E_QUOTA_VIOLATION);  // in all
  // Cancelling gives the place back and ends that sink only.
  EXPECT_EQ(services_->CancelAsyncCall(sinks[0].Get()), S_OK);
  EXPECT_EQ(sinks[0]->Status(), WBEM_E_CALL_CANCELLED);
  EXPECT_EQ(services_->CancelAsyncCall(sinks[0].Get()), WBEM_E_NOT_FOUND);
  EXPECT_EQ(subscribe(L"carol"), S_OK);
  ASSERT_EQ(PutWidget(L"seen", 3), S_OK);
  for (std::size_t i : {1u, 3u, 5u}) {
    for (int spin = 0; spin < 2000 && sinks[i]->Objects().empty(); ++spin) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(sinks[i]->Objects().size(), 1u) << i;
  }
  EXPECT_TRUE(sinks[0]->Objects().empty());
  manager_->Shutdown();
  for (std::size_t i : {1u, 3u, 5u}) EXPECT_EQ(sinks[i]->Status(), WBEM_E_SHUTTING_DOWN) << i;
}

TEST_F(EventTest, AReleasedEnumeratorEndsItsSubscription) {
  auto options = Options();
  options.event_limits.per_client = 1;
  Start(std::move(options));
  const std::wstring query =
      L"SELECT * FROM __InstanceCreationEvent WITHIN 60 WHERE TargetInstance ISA 'ZXTest_Widget'";
  ComPtr<IEnumWbemClassObject> events;
  ASSERT_EQ(Subscribe(query, std::addressof(events)), S_OK);
  events.Reset();
  // The next poll (woken by a write) finds no reader and gives the place
  // back.
  ASSERT_EQ(PutWidget(L"nobody", 3), S_OK);
  HRESULT hr = WBEM_E_QUOTA_VIOLATION;
  for (int attempt = 0; attempt < 400 && hr == WBEM_E_QUOTA_VIOLATION; ++attempt) {
    hr = Subscribe(query, std::addressof(events));
    if (hr == WBEM_E_QUOTA_VIOLATION) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(hr, S_OK);
}

}  // namespace
}  // namespace zx::cimom::test
