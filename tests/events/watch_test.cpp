// zxwmi watch against the module on a demo root, as a person runs it: log
// entries created by the simulator (another process, seen by polling),
// modified by Repair and deleted by ClearLog, each with its WHERE condition
// applied; the test indication that SendTestIndication causes; the way a
// watch ends (count, time-out, SIGINT and SIGTERM) and the refusal of bad
// queries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/events/json_lines.h"
#include "tests/events/processes.h"
#include "tests/support/scratch_dir.h"

namespace zx::events::test {
namespace {

using Json = nlohmann::json;

const std::string kLogEntry = "TargetInstance ISA 'QRT_CommonLogEntry'";

// Each line of a watch's output as JSON.

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base_.path() / "root";
    ASSERT_EQ(Sim({"init"}).status, 0);
    std::ofstream(root_ / "etc" / "rights") << "root * all\n";
  }

  Outcome Sim(std::vector<std::string> args) {
    args.insert(args.begin(), {ZX_ZXSIM, "--root", root_.string()});
    return RunProgram(args, base_.path());
  }
  Outcome Wmi(std::vector<std::string> args) {
    args.insert(args.begin(), {ZX_ZXWMI, "--root", root_.string()});
    return RunProgram(args, base_.path());
  }
  // Starts `zxwmi -o json watch ARGS...` and waits until it has subscribed.
  void StartWatch(Process& watch, const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {ZX_ZXWMI, "--root", root_.string(), "-o", "json", "watch"});
    ASSERT_TRUE(watch.Start(args, base_.path() / (name + ".out"), base_.path() / (name + ".err")));
    ASSERT_TRUE(WaitFor([&] {
      return watch.err().find("zxwmi: watching") != std::string::npos || !watch.Running();
    }));
    ASSERT_TRUE(watch.Running()) << watch.err();
  }

  zx::test::ScratchDir base_{"zxevents"};
  std::filesystem::path root_;
};

// The simulator runs in a process of its own: the watch sees its records
// by polling. (Repair and ClearLog by other processes are checked through
// the service, served_watch_test.cpp, and through the watching object
// manager, served_events_test.cpp.)
TEST_F(WatchTest, LogEntriesAddedElsewhereWithTheConditionApplied) {
  Process created;
  StartWatch(created, "created",
             {"--count", "2", "--timeout", "90",
              "SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE " + kLogEntry +
                  " AND TargetInstance.Severity >= 4"});
  // Informational records fail the condition; the critical ones are the
  // events.
  std::vector<std::string> critical;
  for (const char* severity : {"2", "15", "2", "15"}) {
    const Outcome added =
        Sim({"log", "add", "--class", "7", "--code", "1", "--severity", severity});
    ASSERT_EQ(added.status, 0) << added.err;
    if (std::string(severity) == "15") critical.push_back(std::to_string(std::stoi(added.out)));
  }
  ASSERT_EQ(created.Wait(), 0) << created.err();
  const auto creations = JsonLines(created.out());
  ASSERT_EQ(creations.size(), 2u) << created.out();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(creations[i]["__CLASS"], "__InstanceCreationEvent");
    EXPECT_EQ(creations[i]["TargetInstance"]["RecordID"], critical[i]);
    EXPECT_EQ(creations[i]["TargetInstance"]["Severity"], 7);
    EXPECT_FALSE(creations[i]["TargetInstance"]["Description"].get<std::string>().empty());
  }
}

TEST_F(WatchTest, TheTestIndicationIsSeenAsTheCreationOfItsTestEvent) {
  Process watch;
  StartWatch(watch, "testevent",
             {"-n", "root\\QRT\\TestEvent", "--count", "1", "--timeout", "90",
              "SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA "
              "'ZX_TestEvent'"});
  const Outcome systems = Wmi({"-o", "json", "enum", "ZX_WinComputerSystem"});
  ASSERT_EQ(systems.status, 0) << systems.err;
  const std::string path = Json::parse(systems.out)[0]["__RELPATH"];
  const Outcome sent = Wmi({"call", path, "SendTestIndication", "TestIndicationID=102"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.out.find("ReturnValue = 0"), std::string::npos) << sent.out;
  ASSERT_EQ(watch.Wait(), 0) << watch.err();
  const auto events = JsonLines(watch.out());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["TargetInstance"]["ClassName"], "ZX_TestHardwareIndication");
  EXPECT_EQ(events[0]["TargetInstance"]["EventID"], "2");
}

TEST_F(WatchTest, HowAWatchEnds) {
  const std::string query = "SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE " + kLogEntry;
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    Process watch;
    StartWatch(watch, "signalled", {query});
    watch.Signal(signal_number);
    EXPECT_EQ(watch.Wait(), 0) << watch.err();
    EXPECT_EQ(watch.out(), "");
  }
  // A time-out is the end asked for, unless events were counted on.
  EXPECT_EQ(Wmi({"watch", "--timeout", "0.5", query}).status, 0);
  const Outcome short_of_count = Wmi({"watch", "--timeout", "0.5", "--count", "2", query});
  EXPECT_EQ(short_of_count.status, 1);
  EXPECT_NE(short_of_count.err.find("0 of 2 events came before the time-out"), std::string::npos)
      << short_of_count.err;
}

TEST_F(WatchTest, BadQueriesGetTheirCodeAndExitStatus1) {
  const struct {
    std::string query;
    std::string code;
  } cases[] = {
      {"SELECT * FROM __InstanceCreationEvent WITHIN WHERE " + kLogEntry, "WBEM_E_INVALID_QUERY"},
      {"SELECT * FROM __InstanceCreationEvent WITHIN 0 WHERE " + kLogEntry, "WBEM_E_INVALID_QUERY"},
      {"SELECT * FROM __InstanceCreationEvent WHERE " + kLogEntry,
       "WBEMESS_E_REGISTRATION_TOO_PRECISE"},
      {"SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA 'QRT_NoSuch'",
       "WBEM_E_INVALID_CLASS"},
      {"SELECT * FROM QRT_CommonLogEntry WITHIN 1 WHERE " + kLogEntry, "WBEM_E_NOT_EVENT_CLASS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Outcome outcome = Wmi({"watch", c.query});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.rfind("zxwmi: " + c.code, 0), 0u) << outcome.err;
  }
}

}  // namespace
}  // namespace zx::events::test
