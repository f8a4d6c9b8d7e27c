// zxsim's collection, uid, datastore and testevent commands, run as a
// person runs them, and what a client of the object manager sees of them.
#include <stdio.h>

#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/system/served_fixture.h"

namespace zx::test {
namespace {

constexpr wchar_t kSystem[] = L"ZX_WinComputerSystem";

class ServedZxsim : public ServedSystemTest {
 protected:
  using Result = CommandResult;
  Result Run(const std::string& arguments) {
    return zx::test::RunCommand(std::string(ZX_ZXSIM) + " --root '" + root_.string() + "' " +
                                arguments);
  }
};

TEST_F(ServedZxsim, DemoManagementStack) {
  const Result list = Run("collection list");
  ASSERT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("Power Supplies          3"), std::string::npos) << list.out;
  EXPECT_EQ(Run("uid").out, "identification light: off (2), 1 light(s)\n");
  EXPECT_EQ(Run("datastore status").out, "data store available\n");
  EXPECT_EQ(Enumerate(L"ZX_SubsystemCollection").instances.size(), 6u);
  EXPECT_EQ(Enumerate(L"ZX_GroupHostedCollection").instances.size(), 6u);
}

TEST_F(ServedZxsim, ChangesReachTheComputerSystem) {
  // The counters the commands advance make the running list read again.
  Only(kSystem);
  Only(kSystem);
  const struct {
    std::string command;
    std::vector<WORD> status;
    DWORD indicator;
  } steps[] = {
      {"collection set Fans 2,6", {3}, 3},
      {"collection set Fans 6", {6}, 3},
      {"uid 4", {6}, 5},
      {"collection remove Fans", {3}, 5},
      {"collection set 'Power Supplies' 2", {2}, 5},
      {"datastore unavailable", {2}, 0},
      {"datastore available", {2}, 5},
      {"collection set Remote 6 --system "
       "'\\\\OTHER\\root\\QRT:ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\","
       "Name=\"other\"'",
       {2},
       5},
      {"collection set Gone 2 --offline", {0}, 5},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_EQ(Run(step.command).status, 0);
    auto system = Only(kSystem);
    ASSERT_TRUE(system);
    EXPECT_EQ(Numbers(system.Get(), L"OperationalStatus"), step.status);
    EXPECT_EQ(Number(system.Get(), L"LocationIndicator"), step.indicator);
  }
}

TEST_F(ServedZxsim, BadInputIsRefusedAndChangesNothing) {
  const struct {
    std::string command;
    int status;
    std::string message;
  } cases[] = {
      {"collection set Fans", 2, "STATUS"},
      {"collection set Fans 2,", 2, "STATUS must be numbers"},
      {"collection set Fans 70000", 2, "at most 65535"},
      {"collection set Fans two", 2, "must be a number"},
      {"collection set '' 2", 2, "NAME must not be empty"},
      {"collection set Fans 2 --system not-a-path", 2, "--system"},
      {"collection remove Nothing", 1, "no collection Nothing"},
      {"uid 256", 2, "at most 255"},
      {"uid 1 --lights 9", 2, "at most 8"},
      {"datastore maybe", 2, ""},
      {"testevent loud", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Result result = Run(c.command);
    EXPECT_EQ(result.status, c.status) << result.out;
    EXPECT_NE(result.out.find(c.message), std::string::npos) << result.out;
  }
  EXPECT_EQ(services().Collections().size(), 6u);
  EXPECT_EQ(services().FindCollection("Fans")->group_status, std::vector<std::uint16_t>{2});
  EXPECT_EQ(services().UidLightState(), 2);
  EXPECT_EQ(services().UidLightCount(), 1u);
}

TEST_F(ServedZxsim, GroupStatusForms) {
  ASSERT_EQ(Run("collection set A empty").status, 0);
  ASSERT_EQ(Run("collection set B null").status, 0);
  ASSERT_EQ(Run("collection set C 0x2,3").status, 0);
  EXPECT_EQ(services().FindCollection("a")->group_status, std::vector<std::uint16_t>{});
  EXPECT_FALSE(services().FindCollection("B")->group_status.has_value());
  EXPECT_EQ(services().FindCollection("C")->group_status, (std::vector<std::uint16_t>{2, 3}));
  const Result list = Run("collection list");
  EXPECT_NE(list.out.find("A                       empty"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("B                       null"), std::string::npos) << list.out;
}

TEST_F(ServedZxsim, EventServiceModes) {
  for (const char* mode : {"failed", "silent", "sent"}) {
    const Result result = Run(std::string("testevent ") + mode);
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string("event service answers: ") + mode + "\n");
    EXPECT_EQ(zx::sim::EventServiceModeName(services().EventMode()), mode);
  }
}

}  // namespace
}  // namespace zx::test
