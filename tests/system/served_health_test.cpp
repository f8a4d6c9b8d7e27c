// The health roll-up over the hosted collections and the reading of the
// identification light, as the computer system shows them. The change
// counters are kept absent, so that every enumeration reads both again.
#include <string>
#include <vector>

#include "tests/system/served_fixture.h"

namespace zx::test {
namespace {

constexpr wchar_t kSystem[] = L"ZX_WinComputerSystem";
// In the table below, a status other than 2 is described by this prefix followed by a status word;
// a status of 2 has the bare text "OK".
constexpr wchar_t kPrefix[] =
    L"One or more of the subsystems that make up this computer system have an OperationalStatus "
    L"value of ";

class ServedHealth : public ServedSystemTest {
 protected:
  // Replaces the hosted collections with the given list. Those present are removed by name first,
  // so a row is never rolled up together with the collections of the row before it.
  void Collections(const std::vector<zx::sim::HostedCollection>& collections) {
    for (const auto& present : services().Collections()) services().RemoveCollection(present.name);
    for (const auto& collection : collections) services().SetCollection(collection);
    // Both counters are removed on each call; with a counter left in place, the next enumeration
    // could show the state read for an earlier row.
    SetCounters(std::nullopt, std::nullopt);
  }
};

// A collection with an empty system path, which still counts in this system's roll-up. Rows that
// need another path, no status at all or a true last field build the struct themselves.
zx::sim::HostedCollection C(const char* name, std::vector<std::uint16_t> status) {
  return {name, std::move(status), "", false};
}

TEST_F(ServedHealth, RollUpOverTheHostedCollections) {
  const std::string other_system =
      "\\\\OTHER\\root\\QRT:ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\","
      "Name=\"other\"";
  // This system's path as another component may spell it.
  const std::string this_system_in_other_case =
      "\\\\srv1\\ROOT\\qrt:zx_wincomputersystem.creationclassname=\"ZX_WinComputerSystem\","
      "name=\"SRV1\"";
  struct Case {
    const char* what;
    std::vector<zx::sim::HostedCollection> collections;
    WORD status;
    std::wstring text;
    DWORD health;
  };
  // The worst known status wins: 2, 3 and 12 together give 3 with health 10, so 12 does not hide a
  // degraded member, while 1 and 12 without anything worse give 0. Values are also folded: 17
  // shows as 2, 8 as 1, 5 as 6 and 19 as 0.
  const Case cases[] = {
      {"OK, degraded and no contact",
       {C("a", {2}), C("b", {3}), C("c", {12})},
       3,
       std::wstring(kPrefix) + L"Degraded",
       10},
      {"other and no contact",
       {C("a", {1}), C("b", {12})},
       0,
       std::wstring(kPrefix) + L"Unknown",
       0},
      {"completed", {C("a", {17})}, 2, L"OK", 5},
      {"starting", {C("a", {8})}, 1, std::wstring(kPrefix) + L"Other", 0},
      {"predictive failure", {C("a", {5}), C("b", {2})}, 6, std::wstring(kPrefix) + L"Error", 20},
      {"a value CIM does not define", {C("a", {19})}, 0, std::wstring(kPrefix) + L"Unknown", 0},
      {"only element 0 counts", {C("a", {2, 6})}, 2, L"OK", 5},
      {"no collections", {}, 2, L"OK", 5},
      {"another system's error is not ours",
       {C("a", {2}), {"remote", std::vector<std::uint16_t>{6}, other_system, false}},
       2,
       L"OK",
       5},
      {"our path spelt in other case",
       {{"local", std::vector<std::uint16_t>{6}, this_system_in_other_case, false}},
       6,
       std::wstring(kPrefix) + L"Error",
       20},
      {"an empty group status counts as unknown",
       {C("a", {})},
       0,
       std::wstring(kPrefix) + L"Unknown",
       0},
      {"an empty group status beside an error",
       {C("a", {}), C("b", {6})},
       6,
       std::wstring(kPrefix) + L"Error",
       20},
      // The roll-up fails as a whole: the fallback, not the error, shows.
      {"a collection that cannot be read",
       {C("a", {6}), {"gone", std::vector<std::uint16_t>{2}, "", true}},
       0,
       std::wstring(kPrefix) + L"Unknown",
       0},
      {"a collection without group status",
       {C("a", {6}), {"null", std::nullopt, "", false}},
       0,
       std::wstring(kPrefix) + L"Unknown",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Collections(c.collections);
    // Only() records a failure and may return null, so the pointer is asserted before it is used.
    auto system = Only(kSystem);
    ASSERT_TRUE(system);
    // Whole vectors are compared, so a second status or description would fail the row too.
    EXPECT_EQ(Numbers(system.Get(), L"OperationalStatus"), std::vector<WORD>{c.status});
    EXPECT_EQ(Texts(system.Get(), L"StatusDescriptions"), std::vector<std::wstring>{c.text});
    EXPECT_EQ(Number(system.Get(), L"HealthState"), c.health);
  }
}

TEST_F(ServedHealth, LightStateBecomesLocationIndicator) {
  struct Case {
    std::uint32_t lights;
    std::uint8_t state;
    bool data_available;
    DWORD indicator;
  };
  // With one light and its data available, states 1, 2 and 4 read as 2, 3 and 5, and the other
  // states tried read as 0. The last three rows repeat state 1, which would give 2, to show that
  // two lights, no light or no data each turn it into 0.
  const Case cases[] = {
      {1, 1, true, 2},   {1, 2, true, 3}, {1, 4, true, 5}, {1, 3, true, 0},  {1, 0, true, 0},
      {1, 255, true, 0}, {2, 1, true, 0}, {0, 1, true, 0}, {1, 1, false, 0},
  };
  for (const Case& c : cases) {
    // The braces widen the state to int; streamed as a uint8_t it would print as a character.
    SCOPED_TRACE(testing::Message() << c.lights << " light(s), state " << int{c.state}
                                    << (c.data_available ? "" : ", no data store"));
    // Each row sets the count, the state and the availability, so nothing carries over from the
    // row before, whatever the order of the rows.
    services().SetUidLightCount(c.lights);
    services().SetUidLightState(c.state);
    services().SetDataAvailable(c.data_available);
    SetCounters(std::nullopt, std::nullopt);
    auto system = Only(kSystem);
    ASSERT_TRUE(system);
    EXPECT_EQ(Number(system.Get(), L"LocationIndicator"), c.indicator);
  }
}

}  // namespace
}  // namespace zx::test
