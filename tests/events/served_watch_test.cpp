// zxwmi watch through the root's service (zxcimd, which allows no local
// destinations here but one made through its local socket): the changes
// other processes make (the simulator's records, Repair and ClearLog by
// other zxwmi processes, embedded or through the service) arrive with the
// WHERE condition applied and print as the embedded watch prints them;
// the temporary filter, destination and subscription are gone after a
// watch that ended, and a killed watch's are removed by the service; a
// request to the watch's listener that is not the service's is not
// printed, and other users (wbemcli over TCP) do not see its secret path.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/events/http_probe.h"
#include "tests/events/json_lines.h"
#include "tests/events/processes.h"
#include "tests/support/scratch_dir.h"

namespace zx::events::test {
namespace {

using Json = nlohmann::json;

const std::string kLogEntry = "TargetInstance ISA 'QRT_CommonLogEntry'";
const char* const kInteropClasses[] = {"CIM_IndicationSubscription",
                                       "CIM_ListenerDestinationCIMXML", "CIM_IndicationFilter"};

// A POST of an export request to the watch's listener; the status line.
std::string Post(int port, const std::string& path, const std::string& body) {
  return HttpExchange(port, "POST", path,
                      "CIMExport: MethodRequest\r\nCIMExportMethod: ExportIndication\r\n"
                      "Content-Type: application/xml\r\n",
                      body)
      .status_line;
}

// A well-formed ExportIndication of a log entry creation, as a forger would
// send it.
const std::string kForgedIndication =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
    "<MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\"><SIMPLEEXPREQ><EXPMETHODCALL "
    "NAME=\"ExportIndication\"><EXPPARAMVALUE NAME=\"NewIndication\"><INSTANCE "
    "CLASSNAME=\"__InstanceCreationEvent\"><PROPERTY NAME=\"TIME_CREATED\" TYPE=\"uint64\">"
    "<VALUE>1</VALUE></PROPERTY></INSTANCE></EXPPARAMVALUE></EXPMETHODCALL></SIMPLEEXPREQ>"
    "</MESSAGE></CIM>";

class ServedWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base_.path() / "root";
    ASSERT_EQ(Sim({"init"}).status, 0);
    std::filesystem::create_directories(root_ / "etc");
    std::ofstream(root_ / "etc" / "rights") << "root * all\n";
    // A user of the server's own, for a look over TCP.
    std::ofstream(base_.path() / "password") << "s3cret\n";
    ASSERT_EQ(
        std::system(("'" + std::string(ZX_ZXCIMD) + "' --root '" + root_.string() +
                     "' passwd alice < '" + (base_.path() / "password").string() + "' 2>/dev/null")
                        .c_str()),
        0);
    // No local destinations but the ones made through the local socket; an
    // indication that fails is given up at once.
    ASSERT_TRUE(server_.Start({ZX_ZXCIMD, "--root", root_.string(), "--listen", "127.0.0.1:0",
                               "--delivery-retry-attempts", "0"},
                              base_.path() / "zxcimd.out", base_.path() / "zxcimd.err"));
    ASSERT_TRUE(WaitFor([&] {
      return server_.err().find("serving the root's clients") != std::string::npos ||
             !server_.Running();
    }));
    ASSERT_TRUE(server_.Running()) << server_.err();
    const std::string text = server_.err();
    const std::size_t at = text.find("listening on http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << text;
    http_port_ =
        std::atoi(text.c_str() + at + std::string("listening on http://127.0.0.1:").size());
  }

  Outcome Sim(std::vector<std::string> args) {
    args.insert(args.begin(), {ZX_ZXSIM, "--root", root_.string()});
    return RunProgram(args, base_.path());
  }
  // zxwmi through the service (or with --embedded in `args`).
  Outcome Wmi(std::vector<std::string> args) {
    args.insert(args.begin(), {ZX_ZXWMI, "--root", root_.string()});
    return RunProgram(args, base_.path());
  }
  // Starts `zxwmi -o json [GLOBAL...] watch ARGS...` and waits until it
  // has subscribed.
  void StartWatch(Process& watch, const std::string& name, std::vector<std::string> args,
                  const std::vector<std::string>& global = {}) {
    args.insert(args.begin(), "watch");
    args.insert(args.begin(), global.begin(), global.end());
    args.insert(args.begin(), {ZX_ZXWMI, "--root", root_.string(), "-o", "json"});
    ASSERT_TRUE(watch.Start(args, base_.path() / (name + ".out"), base_.path() / (name + ".err")));
    ASSERT_TRUE(WaitFor([&] {
      return watch.err().find("zxwmi: watching") != std::string::npos || !watch.Running();
    }));
    ASSERT_TRUE(watch.Running()) << watch.err();
  }
  // The instances of root\interop's subscription classes, through the
  // service.
  std::vector<Json> Interop(const std::string& class_name) {
    const Outcome listed = Wmi({"-n", "root\\interop", "-o", "json", "enum", class_name});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::vector<Json> out;
    if (listed.status == 0) {
      for (const Json& j : Json::parse(listed.out)) out.push_back(j);
    }
    return out;
  }
  bool InteropIsEmpty() {
    for (const char* class_name : kInteropClasses) {
      if (!Interop(class_name).empty()) return false;
    }
    return true;
  }
  std::string AddRecord(const char* severity) {
    const Outcome added =
        Sim({"log", "add", "--class", "7", "--code", "1", "--severity", severity});
    EXPECT_EQ(added.status, 0) << added.err;
    return std::to_string(std::atoi(added.out.c_str()));
  }

  zx::test::ScratchDir base_{"zxservedwatch"};
  std::filesystem::path root_;
  Process server_;
  int http_port_ = 0;
};

TEST_F(ServedWatchTest, ChangesByOtherProcessesArriveFilteredAndPrintAsEmbedded) {
  const std::string critical = "SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE " + kLogEntry +
                               " AND TargetInstance.Severity >= 4";
  Process created;
  StartWatch(created, "created", {"--count", "1", "--timeout", "90", critical});
  Process embedded;
  StartWatch(embedded, "embedded", {"--count", "1", "--timeout", "90", critical}, {"--embedded"});
  Process repaired;
  StartWatch(repaired, "repaired",
             {"--count", "2", "--timeout", "90",
              "SELECT * FROM __InstanceModificationEvent WITHIN 1 WHERE " + kLogEntry +
                  " AND PreviousInstance.Severity = 7"});

  // The informational record fails the condition; the critical one after
  // it is the event.
  AddRecord("2");
  const std::string record = AddRecord("15");
  ASSERT_EQ(created.Wait(), 0) << created.err();
  ASSERT_EQ(embedded.Wait(), 0) << embedded.err();
  auto served = JsonLines(created.out());
  auto own = JsonLines(embedded.out());
  ASSERT_EQ(served.size(), 1u) << created.out();
  ASSERT_EQ(own.size(), 1u) << embedded.out();
  EXPECT_EQ(served[0]["TargetInstance"]["RecordID"], record);
  // Printed as the embedded watch prints it (the events' own time aside).
  served[0].erase("TIME_CREATED");
  own[0].erase("TIME_CREATED");
  EXPECT_EQ(served[0], own[0]);

  // Repairs by another process: an embedded zxwmi, with caches of its own,
  // and one through the service.
  const Outcome first =
      Wmi({"--embedded", "call", "QRT_CommonLogEntry.InstanceID=\"QRT:14\"", "Repair"});
  ASSERT_EQ(first.status, 0) << first.err;
  const Outcome second =
      Wmi({"call", "QRT_CommonLogEntry.InstanceID=\"QRT:" + record + "\"", "Repair"});
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_EQ(repaired.Wait(), 0) << repaired.err();
  const auto modifications = JsonLines(repaired.out());
  ASSERT_EQ(modifications.size(), 2u) << repaired.out();
  std::vector<std::string> repaired_ids;
  for (const Json& m : modifications) {
    repaired_ids.push_back(m["TargetInstance"]["InstanceID"]);
    EXPECT_EQ(m["PreviousInstance"]["Severity"], 7);
    EXPECT_EQ(m["TargetInstance"]["Severity"], 3);
  }
  // One poll may see both: in either order.
  std::sort(repaired_ids.begin(), repaired_ids.end());
  EXPECT_EQ(repaired_ids, (std::vector<std::string>{"QRT:14", "QRT:" + record}));

  // ClearLog by an embedded zxwmi: a deletion for every entry still
  // critical, and for no other.
  const Outcome still =
      Wmi({"-o", "json", "query", "SELECT InstanceID FROM QRT_CommonLogEntry WHERE Severity = 7"});
  ASSERT_EQ(still.status, 0) << still.err;
  std::vector<std::string> critical_ids;
  for (const Json& entry : Json::parse(still.out)) critical_ids.push_back(entry["InstanceID"]);
  ASSERT_FALSE(critical_ids.empty());
  Process deleted;
  StartWatch(deleted, "deleted",
             {"--count", std::to_string(critical_ids.size()), "--timeout", "90",
              "SELECT * FROM __InstanceDeletionEvent WITHIN 1 WHERE " + kLogEntry +
                  " AND TargetInstance.Severity = 7"});
  const Outcome cleared =
      Wmi({"--embedded", "call", "QRT_CommonRecordLog.InstanceID=\"QRT:QRT_CommonRecordLog\"",
           "ClearLog"});
  ASSERT_EQ(cleared.status, 0) << cleared.err;
  ASSERT_EQ(deleted.Wait(), 0) << deleted.err();
  std::vector<std::string> deleted_ids;
  for (const Json& d : JsonLines(deleted.out()))
    deleted_ids.push_back(d["TargetInstance"]["InstanceID"]);
  std::sort(critical_ids.begin(), critical_ids.end());
  std::sort(deleted_ids.begin(), deleted_ids.end());
  EXPECT_EQ(deleted_ids, critical_ids);
  EXPECT_TRUE(InteropIsEmpty());
}

TEST_F(ServedWatchTest, NothingIsLeftBehindHoweverTheWatchEnds) {
  const std::string query = "SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE " + kLogEntry;
  // Ends the watch its own way, with the temporary instances in place
  // until then.
  const struct {
    const char* how;
    int signal_number;  // 0: --count
    const char* lease;
    bool event_after;  // a record logged once the watch is gone
  } cases[] = {
      {"count", 0, "600", false},
      {"SIGTERM", SIGTERM, "600", false},
      // Killed: the lease runs out.
      {"SIGKILL, lease", SIGKILL, "2", false},
      // Killed: the next indication fails, and the subscription asked to be
      // removed then (its lease would keep it ten minutes).
      {"SIGKILL, failed delivery", SIGKILL, "600", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Process watch;
    StartWatch(watch, "watch", {"--lease", c.lease, "--count", "1", "--timeout", "90", query});
    const auto subscriptions = Interop("CIM_IndicationSubscription");
    ASSERT_EQ(subscriptions.size(), 1u);
    EXPECT_EQ(subscriptions[0]["OnFatalErrorPolicy"], 4);
    EXPECT_EQ(subscriptions[0]["SubscriptionDuration"], std::stoi(c.lease));
    const auto destinations = Interop("CIM_ListenerDestinationCIMXML");
    ASSERT_EQ(destinations.size(), 1u);
    EXPECT_EQ(destinations[0]["PersistenceType"], 3);
    if (c.signal_number == 0) {
      AddRecord("2");
      EXPECT_EQ(watch.Wait(), 0) << watch.err();
    } else {
      watch.Signal(c.signal_number);
      EXPECT_EQ(watch.Wait(), c.signal_number == SIGKILL ? -1 : 0) << watch.err();
    }
    if (c.event_after) AddRecord("2");
    EXPECT_TRUE(WaitFor([&] { return InteropIsEmpty(); })) << server_.err();
  }
}

TEST_F(ServedWatchTest, RequestsThatAreNotTheServicesAreNotPrinted) {
  Process watch;
  StartWatch(watch, "watch",
             {"--count", "1", "--timeout", "90",
              "SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE " + kLogEntry});
  // The creator sees the whole destination: the port and the secret path.
  const auto destinations = Interop("CIM_ListenerDestinationCIMXML");
  ASSERT_EQ(destinations.size(), 1u);
  const std::string url = destinations[0]["Destination"];
  const std::string origin = "http://127.0.0.1:";
  ASSERT_EQ(url.rfind(origin, 0), 0u) << url;
  const int port = std::atoi(url.c_str() + origin.size());
  const std::string path = url.substr(url.find('/', origin.size()));
  ASSERT_EQ(path.size(), std::string("/watch/").size() + 64) << path;

  // Anyone else who may read root\\interop sees it without the path.
  const Outcome seen = RunProgram({"/usr/bin/wbemcli", "ei",
                                   "http://alice:s3cret@127.0.0.1:" + std::to_string(http_port_) +
                                       "/root/interop:CIM_ListenerDestinationCIMXML"},
                                  base_.path());
  ASSERT_EQ(seen.status, 0) << seen.err;
  EXPECT_NE(seen.out.find("Destination=\"http://127.0.0.1:" + std::to_string(port) + "/\""),
            std::string::npos)
      << seen.out;
  EXPECT_EQ(seen.out.find(path.substr(std::string("/watch/").size())), std::string::npos);

  std::string guessed = path;
  guessed.back() = guessed.back() == '0' ? '1' : '0';
  for (const std::string& wrong : {std::string("/"), guessed, path + "/"}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(Post(port, wrong, kForgedIndication), "HTTP/1.1 404 Not Found");
  }
  // What is not an indication is refused on the right path too.
  EXPECT_EQ(Post(port, path, "<CIM/>"), "HTTP/1.1 400 Bad Request");
  // The one printed is the service's.
  const std::string record = AddRecord("2");
  ASSERT_EQ(watch.Wait(), 0) << watch.err();
  const auto events = JsonLines(watch.out());
  ASSERT_EQ(events.size(), 1u) << watch.out();
  EXPECT_EQ(events[0]["TargetInstance"]["RecordID"], record);
}

}  // namespace
}  // namespace zx::events::test
