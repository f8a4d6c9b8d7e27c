// Writes to the computer system (owner data, roles, the light) and its
// method SendTestIndication, as a client makes them: who may write, what
// is stored, what the light is given, and the exchange with the event
// service on the manual clock.
#include <string>
#include <vector>

#include "compat/win32/security.h"
#include "tests/system/served_fixture.h"

namespace zx::test {
namespace {

constexpr wchar_t kSystem[] = L"ZX_WinComputerSystem";

// Helpers that act as the client: fetch an instance, change its properties in memory, then Put()
// it or call the method. The tests check the outcome in the registry, the simulated light, the
// event namespace and the log.
class ServedWrites : public ServedSystemTest {
 protected:
  // The instance as a client fetches it before changing it.
  ComPtr<IWbemClassObject> Fetch() {
    ComPtr<IWbemClassObject> system;
    // A failure is recorded without ending the test, and the pointer may then be null; callers
    // assert it before use.
    EXPECT_EQ(Get(kSystemPath, system), WBEM_S_NO_ERROR);
    return system;
  }
  static void Set(IWbemClassObject* object, LPCWSTR name, const std::wstring& text) {
    // ASSERT in a helper returns from the helper alone; the test that called it carries on, marked
    // as failed.
    ASSERT_EQ(zx::framework::PutString(object, name, text), WBEM_S_NO_ERROR);
  }
  static void SetNull(IWbemClassObject* object, LPCWSTR name) {
    // An explicit NULL differs from an empty string: a Put leaves the stored owner value alone for
    // NULL, but stores the empty text.
    zx::com::Variant null = zx::com::Variant::Null();
    ASSERT_EQ(object->Put(name, 0, &null, 0), WBEM_S_NO_ERROR);
  }

  // Runs SendTestIndication; its ReturnValue, or the call's failure.
  HRESULT SendTest(std::optional<DWORD> id, DWORD* return_value,
                   const std::wstring& path = kSystemPath) {
    ComPtr<IWbemClassObject> definition;
    // The path is the bare class name, because GetMethod works on a class definition and not on an
    // instance.
    EXPECT_EQ(Get(kSystem, definition), WBEM_S_NO_ERROR);
    ComPtr<IWbemClassObject> in_signature;
    EXPECT_EQ(definition->GetMethod(L"SendTestIndication", 0, &in_signature, nullptr),
              WBEM_S_NO_ERROR);
    ComPtr<IWbemClassObject> in;
    // Without an id, `in` stays null and the method is called with no input object at all, which
    // is how the missing identifier is tested.
    if (id && in_signature) {
      EXPECT_EQ(in_signature->SpawnInstance(0, &in), WBEM_S_NO_ERROR);
      EXPECT_EQ(zx::framework::PutUInt32(in.Get(), L"TestIndicationID", *id), WBEM_S_NO_ERROR);
    }
    ComPtr<IWbemClassObject> out;
    const HRESULT hr = qrt_->ExecMethod(zx::com::Bstr(path.c_str()).Get(),
                                        zx::com::Bstr(L"SendTestIndication").Get(), 0, nullptr,
                                        in.Get(), &out, nullptr);
    // On a failed call return_value keeps what the caller put there. A call that succeeds but
    // hands back no output object is reported as WBEM_E_FAILED, so it cannot pass for a result.
    if (FAILED(hr)) return hr;
    if (!out) return WBEM_E_FAILED;
    return zx::framework::GetUInt32(out.Get(), L"ReturnValue", return_value);
  }
  std::vector<ComPtr<IWbemClassObject>> TestEvents() {
    // The events live in a namespace of their own, so qrt_ cannot list them.
    auto events = Connect(L"root\\QRT\\TestEvent");
    if (!events) return {};
    Enumerated e = Enumerate(events.Get(), L"ZX_TestEvent");
    // A failed enumeration also returns an empty list, but it fails the test here, so a later
    // check for "no events" cannot pass by accident.
    EXPECT_EQ(e.result, WBEM_S_NO_ERROR);
    return e.instances;
  }
  std::int64_t ClockMs() {
    // Read from the manual clock: the difference of two readings is simulated waiting, not the
    // time the test takes.
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch())
        .count();
  }
};

TEST_F(ServedWrites, OwnerDataAndRolesAreStored) {
  auto system = Fetch();
  ASSERT_TRUE(system);
  Set(system.Get(), L"Name", L"SRV1");  // the name is compared ignoring case
  Set(system.Get(), L"PrimaryOwnerName", L"Night Shift");
  Set(system.Get(), L"SecondaryOwnerContact", L"");
  SetNull(system.Get(), L"PrimaryOwnerPager");
  ASSERT_EQ(zx::framework::PutStringArray(system.Get(), L"Roles", {L"one", L"two", L"three"}),
            WBEM_S_NO_ERROR);
  ASSERT_EQ(Put(system.Get()), WBEM_S_NO_ERROR);
  EXPECT_EQ(OwnerString(L"PrimaryOwnerName"), L"Night Shift");
  EXPECT_EQ(OwnerString(L"SecondaryOwnerContact"), L"");
  EXPECT_EQ(OwnerString(L"PrimaryOwnerPager"), L"+1 555 0100");  // NULL leaves it
  // Roles are stored one value per element, counted from Roles_0, so the third is Roles_2.
  // OwnerString gives a REG_DWORD as decimal text, which is why the count is compared with a
  // string.
  EXPECT_EQ(OwnerString(L"RolesCount"), L"3");
  EXPECT_EQ(OwnerString(L"Roles_2"), L"three");

  // Shrinking from three roles to one removes the two others.
  ASSERT_EQ(zx::framework::PutStringArray(system.Get(), L"Roles", {L"only"}), WBEM_S_NO_ERROR);
  // The same in-memory object is put again, and WBEM_FLAG_UPDATE_ONLY is accepted just as flags of
  // 0 are.
  ASSERT_EQ(Put(system.Get(), WBEM_FLAG_UPDATE_ONLY), WBEM_S_NO_ERROR);
  EXPECT_EQ(OwnerString(L"Roles_0"), L"only");
  EXPECT_EQ(OwnerString(L"RolesCount"), L"1");
  // nullopt means the value is gone; one left behind empty would read as L"" instead.
  EXPECT_EQ(OwnerString(L"Roles_1"), std::nullopt);
  EXPECT_EQ(OwnerString(L"Roles_2"), std::nullopt);

  // NULL roles leave them as they are.
  SetNull(system.Get(), L"Roles");
  ASSERT_EQ(Put(system.Get()), WBEM_S_NO_ERROR);
  EXPECT_EQ(OwnerString(L"RolesCount"), L"1");

  // The next request reads them back.
  auto read = Fetch();
  ASSERT_TRUE(read);
  // Read through the provider this time, so reading is checked as well as the stored registry
  // values.
  EXPECT_EQ(Text(read.Get(), L"PrimaryOwnerName"), L"Night Shift");
  EXPECT_EQ(Texts(read.Get(), L"Roles"), std::vector<std::wstring>{L"only"});
}

TEST_F(ServedWrites, RefusedPutsWriteNothing) {
  auto system = Fetch();
  ASSERT_TRUE(system);
  Set(system.Get(), L"PrimaryOwnerName", L"Intruder");
  // An indicator of 2 would switch the light to state 1. It starts at 2, so a refused put that
  // still reached the light would show in the check below.
  zx::framework::PutUInt16(system.Get(), L"LocationIndicator", 2);

  EXPECT_EQ(Put(system.Get(), WBEM_FLAG_CREATE_ONLY), WBEM_E_NOT_SUPPORTED);

  // The other name must be refused; it is then set back to kHost, so that the refusals that follow
  // can come from the caller's level alone.
  Set(system.Get(), L"Name", L"srv2");
  EXPECT_EQ(Put(system.Get()), WBEM_E_NOT_SUPPORTED);
  Set(system.Get(), L"Name", kHost);

  // A client that lets itself be identified only, or not even that, is
  // refused before anything changes.
  for (const auto level : {zx::platform::ImpersonationLevel::kIdentify,
                           zx::platform::ImpersonationLevel::kAnonymous}) {
    // The context holds until the end of the loop body. Both loops use the same user and differ in
    // the impersonation level alone.
    const zx::platform::ScopedCallContext caller(
        zx::platform::CallContext{zx::platform::ProcessUser(), true, level});
    EXPECT_EQ(Put(system.Get()), WBEM_E_ACCESS_DENIED);
  }
  EXPECT_EQ(OwnerString(L"PrimaryOwnerName"), L"Data Centre Operations");
  EXPECT_EQ(services().UidLightState(), 2);

  // Impersonation and delegation are enough.
  for (const auto level : {zx::platform::ImpersonationLevel::kImpersonate,
                           zx::platform::ImpersonationLevel::kDelegate}) {
    const zx::platform::ScopedCallContext caller(
        zx::platform::CallContext{zx::platform::ProcessUser(), true, level});
    EXPECT_EQ(Put(system.Get()), WBEM_S_NO_ERROR);
  }
  // The very object refused above is now stored, both owner name and light, so its contents were
  // not the reason for the refusals.
  EXPECT_EQ(OwnerString(L"PrimaryOwnerName"), L"Intruder");
  EXPECT_EQ(services().UidLightState(), 1);
}

TEST_F(ServedWrites, LocationIndicatorSwitchesTheLight) {
  const struct {
    std::optional<WORD> indicator;  // nullopt: NULL
    HRESULT result;
    std::uint8_t light;  // afterwards
  } cases[] = {
      {2, WBEM_S_NO_ERROR, 1},          {3, WBEM_S_NO_ERROR, 2},   {5, WBEM_S_NO_ERROR, 4},
      {0, WBEM_S_NO_ERROR, 255},        {4, WBEM_S_NO_ERROR, 255}, {3, WBEM_S_NO_ERROR, 2},
      {std::nullopt, WBEM_E_FAILED, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.indicator ? std::to_string(*c.indicator) : "NULL");
    auto system = Fetch();
    ASSERT_TRUE(system);
    // The contact text changes from row to row, so a stored value left by the row before cannot
    // satisfy the check; the NULL row uses "light-9".
    Set(system.Get(), L"PrimaryOwnerContact", L"light-" + std::to_wstring(c.indicator.value_or(9)));
    if (c.indicator) {
      ASSERT_EQ(zx::framework::PutUInt16(system.Get(), L"LocationIndicator", *c.indicator),
                WBEM_S_NO_ERROR);
    } else {
      SetNull(system.Get(), L"LocationIndicator");
    }
    EXPECT_EQ(Put(system.Get()), c.result);
    EXPECT_EQ(services().UidLightState(), c.light);
    // The owner data are stored whatever the light step gives.
    EXPECT_EQ(OwnerString(L"PrimaryOwnerContact"),
              L"light-" + std::to_wstring(c.indicator.value_or(9)));
  }

  // Without a light there is nothing to switch; the owner data are stored.
  services().SetUidLightCount(0);
  auto system = Fetch();
  ASSERT_TRUE(system);
  Set(system.Get(), L"PrimaryOwnerContact", L"no light");
  // The put reports an error although part of it took effect: a client that sees WBEM_E_NOT_FOUND
  // here has still changed the owner data.
  EXPECT_EQ(Put(system.Get()), WBEM_E_NOT_FOUND);
  EXPECT_EQ(OwnerString(L"PrimaryOwnerContact"), L"no light");
}

TEST_F(ServedWrites, SendTestIndicationRefusesOtherIdentifiers) {
  // 100 and 104 lie just outside the accepted 101 to 103; the last entry sends no identifier.
  for (const std::optional<DWORD> id : {std::optional<DWORD>(100), std::optional<DWORD>(104),
                                        std::optional<DWORD>(0), std::optional<DWORD>()}) {
    SCOPED_TRACE(id ? std::to_string(*id) : "none");
    // The log grows through the loop, so each pass compares with its own earlier count. The search
    // text must match the logged spelling exactly.
    const std::size_t before = CountLog(L"Invalide Input parameter.");
    DWORD result = 99;
    ASSERT_EQ(SendTest(id, &result), WBEM_S_NO_ERROR);
    // The refusal is in the ReturnValue; the call itself succeeds. The starting 99 shows that the
    // value was really written.
    EXPECT_EQ(result, 4u);
    EXPECT_EQ(CountLog(L"Invalide Input parameter."), before + 1);
  }
  EXPECT_TRUE(TestEvents().empty());
}

TEST_F(ServedWrites, SendTestIndicationWaitsForTheEventService) {
  const struct {
    const char* mode;
    DWORD id;
    DWORD result;
    std::int64_t waited_ms;  // on the platform clock
    const wchar_t* status;   // of the one event left
  } cases[] = {
      // Answered 3 s after the request: at the second poll.
      {"sent", 101, 0, 1000 + 2 * 2000, L"Sent"},
      {"failed", 102, 2, 1000 + 2 * 2000, L"Failed"},
      // Never answered: 25 polls, about 51 seconds.
      {"silent", 103, 2, 1000 + 25 * 2000, L"Requested"},
      {"sent", 101, 0, 1000 + 2 * 2000, L"Sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The mode has to be set before the request is made, as it decides how that request is
    // answered.
    ASSERT_EQ(Zxsim(std::string("testevent ") + c.mode), 0);
    const std::size_t polls = CountLog(L"Entering loop for");
    const std::int64_t start = ClockMs();
    DWORD result = 99;
    ASSERT_EQ(SendTest(c.id, &result), WBEM_S_NO_ERROR);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ClockMs() - start, c.waited_ms);
    // Derived from the same wait: 5000 ms gives (5000 - 1000) / 2000 = 2 polls, and 51000 ms gives
    // 25.
    EXPECT_EQ(CountLog(L"Entering loop for") - polls,
              static_cast<std::size_t>((c.waited_ms - 1000) / 2000));
    // Earlier requests were removed: only this one is left.
    const auto events = TestEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Text(events[0].Get(), L"ProviderName"), L"ZX Test");
    EXPECT_EQ(Text(events[0].Get(), L"ClassName"), L"ZX_TestHardwareIndication");
    // The event number is the identifier less 100, so 101 is stored as "1" and 103 as "3".
    EXPECT_EQ(Text(events[0].Get(), L"EventID"), std::to_wstring(c.id - 100));
    EXPECT_EQ(Text(events[0].Get(), L"Status"), c.status);
  }
  // Totals over the four rows. The failed and the silent row both return 2, yet the failure line
  // appears once between them; the two sent rows log one success line each.
  EXPECT_EQ(CountLog(L"Sending Indication failed"), 1u);
  EXPECT_EQ(CountLog(L"Indication sent"), 2u);
}

TEST_F(ServedWrites, SendTestIndicationRunsAsTheClient) {
  // Lives to the end of the test, so every call below is made at the identify level.
  const zx::platform::ScopedCallContext caller(zx::platform::CallContext{
      zx::platform::ProcessUser(), true, zx::platform::ImpersonationLevel::kIdentify});
  // 100 would otherwise return 4. Getting 2 for it shows that impersonation is tried before the
  // identifier is checked.
  for (const DWORD id : {101u, 100u}) {
    SCOPED_TRACE(id);
    DWORD result = 99;
    ASSERT_EQ(SendTest(id, &result), WBEM_S_NO_ERROR);
    EXPECT_EQ(result, 2u);  // whatever the identifier
  }
  EXPECT_EQ(CountLog(L"impersonate failed"), 2u);
  EXPECT_TRUE(TestEvents().empty());
}

TEST_F(ServedWrites, OnlySendTestIndicationIsServed) {
  DWORD result = 0;
  // 101 is a valid identifier, so the refusal comes from the instance name. It is the call that
  // fails here, and result is not read.
  EXPECT_EQ(SendTest(101, &result,
                     L"ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\",Name=\"x\""),
            WBEM_E_NOT_FOUND);
  ComPtr<IWbemClassObject> out;
  // The path is the valid one, so the method name alone causes the refusal.
  for (const wchar_t* method : {L"SetPowerState", L"SetUIDState"}) {
    EXPECT_EQ(qrt_->ExecMethod(zx::com::Bstr(kSystemPath).Get(), zx::com::Bstr(method).Get(), 0,
                               nullptr, nullptr, &out, nullptr),
              WBEM_E_NOT_SUPPORTED)
        << zx::text::ToUtf8(method);
  }
}

}  // namespace
}  // namespace zx::test
