// Indications end to end: wbemcli (the standard command-line CIM client)
// creates a filter, a listener destination and a subscription in
// root\interop of zxcimd; `zxwmi listen` is the listener; the simulator
// logs records. One record gives exactly one indication, a deleted
// subscription delivers nothing more, a restart keeps subscriptions, a
// listener that never answers holds up neither the others nor the server,
// a dead one is retried with a bounded queue, the delivery's counters show
// on /metrics, and bad filters and destinations are refused with their CIM
// errors. Nothing waits a fixed time for something not to happen: a later
// event that must arrive marks it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/events/http_probe.h"
#include "tests/events/json_lines.h"
#include "tests/events/processes.h"
#include "tests/server/tls_fixture.h"
#include "tests/support/scratch_dir.h"

namespace zx::events::test {
namespace {

using Json = nlohmann::json;

constexpr char kSystem[] =
    "CreationClassName=\"%s\",Name=\"%s\",SystemCreationClassName=\"CIM_ComputerSystem\","
    "SystemName=\"zx\"";
const std::string kLogQuery =
    "SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA "
    "'QRT_CommonLogEntry' AND TargetInstance.Severity >= 4";

std::string Keys(const std::string& class_name, const std::string& name) {
  char text[512];
  std::snprintf(text, sizeof text, kSystem, class_name.c_str(), name.c_str());
  return text;
}
std::string FilterPath(const std::string& name) {
  return "root/interop:CIM_IndicationFilter." + Keys("CIM_IndicationFilter", name);
}
std::string DestinationPath(const std::string& name) {
  return "root/interop:CIM_ListenerDestinationCIMXML." +
         Keys("CIM_ListenerDestinationCIMXML", name);
}

std::string Wbemcli() {
  for (const char* candidate : {"/usr/bin/wbemcli", "/usr/local/bin/wbemcli"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// The port a program announced on its standard error ("...127.0.0.1:PORT").
int AnnouncedPort(Process& process, const std::string& marker) {
  int port = 0;
  WaitFor([&] {
    const std::string text = process.err();
    const std::size_t at = text.find(marker);
    if (at != std::string::npos) {
      const std::size_t colon = text.find("127.0.0.1:", at);
      if (colon != std::string::npos) port = std::atoi(text.c_str() + colon + 10);
    }
    return port > 0 || !process.Running();
  });
  return port;
}

class IndicationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wbemcli_ = Wbemcli();
    ASSERT_FALSE(wbemcli_.empty()) << "wbemcli is not installed (Debian: sblim-wbemcli)";
    root_ = base_.path() / "root";
    ASSERT_EQ(RunProgram({ZX_ZXSIM, "--root", root_.string(), "init"}, base_.path()).status, 0);
    for (const char* user : {"alice", "bob"}) {
      std::ofstream(base_.path() / "password") << "s3cret\n";
      ASSERT_EQ(
          std::system(("'" + std::string(ZX_ZXCIMD) + "' --root '" + root_.string() + "' passwd " +
                       user + " < '" + (base_.path() / "password").string() + "' 2>/dev/null")
                          .c_str()),
          0);
    }
    std::filesystem::create_directories(root_ / "etc");
    // alice may manage subscriptions; bob holds no right.
    std::ofstream(root_ / "etc" / "rights") << "root alice all\n";
  }

  // Starts zxcimd on a free port (with local destinations allowed unless
  // `strict`) and returns its URL base with alice's credentials.
  void StartServer(Process& server, const std::string& name, bool strict = false,
                   std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {ZX_ZXCIMD, "--root", root_.string(), "--listen",
                                     "127.0.0.1:0"};
    if (!strict) args.push_back("--allow-local-destinations");
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server.Start(args, base_.path() / (name + ".out"), base_.path() / (name + ".err")));
    const int port = AnnouncedPort(server, "listening on");
    ASSERT_GT(port, 0) << server.err();
    port_ = port;
  }
  std::string Url(const std::string& user = "alice") const {
    return "http://" + user + ":s3cret@127.0.0.1:" + std::to_string(port_) + "/root/interop";
  }
  int StartListener(Process& listener, const std::string& name) {
    EXPECT_TRUE(listener.Start({ZX_ZXWMI, "-o", "json", "listen", "--listen", "127.0.0.1:0"},
                               base_.path() / (name + ".out"), base_.path() / (name + ".err")));
    return AnnouncedPort(listener, "listening on");
  }

  Outcome Cli(const std::vector<std::string>& args) {
    std::vector<std::string> all = {wbemcli_};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(all, base_.path());
  }
  Outcome CreateFilter(const std::string& name, const std::string& query,
                       const std::string& language = "WQL", const std::string& user = "alice") {
    return Cli(
        {"ci", Url(user) + ":CIM_IndicationFilter." + Keys("CIM_IndicationFilter", name),
         "Name=\"" + name + "\",Query=\"" + query + "\",QueryLanguage=\"" + language + "\""});
  }
  Outcome CreateDestination(const std::string& name, const std::string& url,
                            const std::string& user = "alice") {
    return Cli({"ci",
                Url(user) + ":CIM_ListenerDestinationCIMXML." +
                    Keys("CIM_ListenerDestinationCIMXML", name),
                "Name=\"" + name + "\",Destination=\"" + url + "\""});
  }
  std::string SubscriptionKeys(const std::string& filter, const std::string& destination) {
    return "Filter=" + FilterPath(filter) + ",Handler=" + DestinationPath(destination);
  }
  Outcome Subscribe(const std::string& filter, const std::string& destination) {
    const std::string keys = SubscriptionKeys(filter, destination);
    return Cli({"ci", Url() + ":CIM_IndicationSubscription." + keys, keys});
  }
  Outcome Unsubscribe(const std::string& filter, const std::string& destination) {
    return Cli(
        {"di", Url() + ":CIM_IndicationSubscription." + SubscriptionKeys(filter, destination)});
  }
  // A filter, a destination at the listener's port and their subscription.
  void SubscribeListener(const std::string& name, int listener_port) {
    ASSERT_EQ(CreateFilter(name, kLogQuery).status, 0);
    ASSERT_EQ(
        CreateDestination(name, "http://127.0.0.1:" + std::to_string(listener_port) + "/").status,
        0);
    const Outcome subscribed = Subscribe(name, name);
    ASSERT_EQ(subscribed.status, 0) << subscribed.err;
  }
  std::string AddRecord(const char* severity) {
    const Outcome added = RunProgram({ZX_ZXSIM, "--root", root_.string(), "log", "add", "--class",
                                      "7", "--code", "1", "--severity", severity},
                                     base_.path());
    EXPECT_EQ(added.status, 0) << added.err;
    return std::to_string(std::atoi(added.out.c_str()));
  }
  std::string AddCritical() { return AddRecord("15"); }
  // A sample of the server's /metrics (started with --open-metrics); -1
  // when it is not there.
  double Metric(const std::string& name) {
    const HttpReply reply = HttpExchange(port_, "GET", "/metrics");
    return MetricValue(reply.body, name).value_or(-1);
  }

  zx::test::ScratchDir base_{"zxindications"};
  std::filesystem::path root_;
  std::string wbemcli_;
  int port_ = 0;
};

TEST_F(IndicationsTest, OneRecordOneIndicationAndADeletedSubscriptionDeliversNoMore) {
  Process server;
  StartServer(server, "server");
  Process listener;
  const int listener_port = StartListener(listener, "listener");
  ASSERT_GT(listener_port, 0) << listener.err();
  SubscribeListener("critical", listener_port);
  // A second subscription to the same destination, for records that are
  // not critical: the marker that deliveries still flow once "critical" is
  // gone. (wbemcli puts the query into its XML as it stands: no '<'.)
  ASSERT_EQ(CreateFilter("informational",
                         "SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA "
                         "'QRT_CommonLogEntry' AND TargetInstance.Severity != 7")
                .status,
            0);
  ASSERT_EQ(Subscribe("informational", "critical").status, 0);
  const Outcome listed = Cli({"ein", Url() + ":CIM_IndicationSubscription"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("Name=\"critical\""), std::string::npos) << listed.out;

  const std::string record = AddCritical();
  ASSERT_TRUE(WaitFor([&] { return !JsonLines(listener.out()).empty(); })) << server.err();
  const auto first = JsonLines(listener.out());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["__CLASS"], "__InstanceCreationEvent");
  EXPECT_EQ(first[0]["TargetInstance"]["RecordID"], record);
  EXPECT_EQ(first[0]["TargetInstance"]["Severity"], 7);

  ASSERT_EQ(Unsubscribe("critical", "critical").status, 0);
  // The marker's is the one left.
  const Outcome left = Cli({"ein", Url() + ":CIM_IndicationSubscription"});
  EXPECT_EQ(std::count(left.out.begin(), left.out.end(), '\n'), 1) << left.out;
  EXPECT_NE(left.out.find("Name=\"informational\""), std::string::npos) << left.out;
  // The deletion was in effect when it was answered: of a critical record
  // and an informational one after it, only the second arrives.
  AddCritical();
  const std::string informational = AddRecord("2");
  ASSERT_TRUE(WaitFor([&] { return JsonLines(listener.out()).size() >= 2; })) << server.err();
  const auto got = JsonLines(listener.out());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["TargetInstance"]["RecordID"], informational);
  // With the subscription gone its filter may go too.
  EXPECT_EQ(Cli({"di", Url() + ":CIM_IndicationFilter." + Keys("CIM_IndicationFilter", "critical")})
                .status,
            0);
}

TEST_F(IndicationsTest, ARestartKeepsTheSubscriptions) {
  Process listener;
  const int listener_port = StartListener(listener, "listener");
  {
    Process server;
    StartServer(server, "first");
    SubscribeListener("kept", listener_port);
    server.Signal(SIGTERM);
    ASSERT_EQ(server.Wait(), 0) << server.err();
  }
  Process server;
  StartServer(server, "second");
  const std::string record = AddCritical();
  ASSERT_TRUE(WaitFor([&] { return !JsonLines(listener.out()).empty(); })) << server.err();
  EXPECT_EQ(JsonLines(listener.out())[0]["TargetInstance"]["RecordID"], record);
}

TEST_F(IndicationsTest, AListenerThatNeverAnswersHoldsUpNobodyElse) {
  // Accepts connections (the kernel does) and never reads or answers.
  const int dead = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(dead, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(dead, 16), 0);
  socklen_t length = sizeof address;
  getsockname(dead, reinterpret_cast<sockaddr*>(&address), &length);
  const int dead_port = ntohs(address.sin_port);

  Process server;
  // A listener may take an hour: were the destinations served one after
  // the other, nothing would reach the live one.
  StartServer(server, "server", false, {"--delivery-timeout", "3600"});
  SubscribeListener("dead", dead_port);
  Process listener;
  const int listener_port = StartListener(listener, "listener");
  SubscribeListener("live", listener_port);
  const std::string first = AddCritical();
  const std::string second = AddCritical();
  ASSERT_TRUE(WaitFor([&] { return JsonLines(listener.out()).size() >= 2; })) << server.err();
  const auto got = JsonLines(listener.out());
  EXPECT_EQ(got[0]["TargetInstance"]["RecordID"], first);
  EXPECT_EQ(got[1]["TargetInstance"]["RecordID"], second);
  // And the server answers its clients meanwhile.
  const Outcome read = Cli({"ein", "http://alice:s3cret@127.0.0.1:" + std::to_string(port_) +
                                       "/root/QRT:QRT_CommonRecordLog"});
  EXPECT_EQ(read.status, 0) << read.err;
  // A stop does not wait for the silent listener.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.err();
  close(dead);
}

// A listener that is down at first gets its indications once it is up, in
// order; while it is down its queue keeps the newest only.
TEST_F(IndicationsTest, RetriesAndABoundedQueue) {
  // A port with nobody listening on it (yet).
  const int port = UnusedLoopbackPort();
  ASSERT_GT(port, 0);

  Process server;
  StartServer(server, "server", false,
              {"--delivery-retry-attempts", "100", "--delivery-retry-interval", "0.2",
               "--delivery-queue", "2", "--open-metrics"});
  SubscribeListener("later", port);
  const std::string first = AddCritical();
  // The first is being retried; of the three after it the queue keeps the
  // last two.
  ASSERT_TRUE(WaitFor([&] { return server.err().find("did not take") != std::string::npos; }));
  AddCritical();  // dropped
  const std::string third = AddCritical();
  const std::string fourth = AddCritical();
  // The server's counters tell when all three were taken in.
  ASSERT_TRUE(WaitFor([&] {
    return Metric("zxcimd_indications_queued") == 2 &&
           Metric("zxcimd_indications_dropped_total") == 1;
  })) << HttpExchange(port_, "GET", "/metrics").body;
  EXPECT_GE(Metric("zxcimd_indication_export_retries_total"), 1);
  EXPECT_EQ(Metric("zxcimd_indications_delivered_total"), 0);
  Process listener;
  ASSERT_TRUE(listener.Start(
      {ZX_ZXWMI, "-o", "json", "listen", "--listen", "127.0.0.1:" + std::to_string(port)},
      base_.path() / "listener.out", base_.path() / "listener.err"));
  ASSERT_TRUE(WaitFor([&] { return JsonLines(listener.out()).size() >= 3; })) << server.err();
  // Delivered in order: one more record comes after whatever else would.
  const std::string fifth = AddCritical();
  ASSERT_TRUE(WaitFor([&] { return JsonLines(listener.out()).size() >= 4; })) << server.err();
  const auto got = JsonLines(listener.out());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["TargetInstance"]["RecordID"], first);
  EXPECT_EQ(got[1]["TargetInstance"]["RecordID"], third);
  EXPECT_EQ(got[2]["TargetInstance"]["RecordID"], fourth);
  EXPECT_EQ(got[3]["TargetInstance"]["RecordID"], fifth);
}

// The delivery's counters on /metrics: a live listener's indications
// counted as delivered, a dead one's as retried and then failed, both
// subscriptions active, nothing left queued.
TEST_F(IndicationsTest, MetricsCountDeliveriesRetriesAndFailures) {
  const int dead_port = UnusedLoopbackPort();  // nobody listens there
  ASSERT_GT(dead_port, 0);

  Process server;
  StartServer(
      server, "server", false,
      {"--delivery-retry-attempts", "1", "--delivery-retry-interval", "0.1", "--open-metrics"});
  Process listener;
  const int listener_port = StartListener(listener, "listener");
  ASSERT_GT(listener_port, 0) << listener.err();
  SubscribeListener("live", listener_port);
  SubscribeListener("dead", dead_port);
  AddCritical();
  AddCritical();
  ASSERT_TRUE(WaitFor([&] {
    return Metric("zxcimd_indications_delivered_total") == 2 &&
           Metric("zxcimd_indications_failed_total") == 2;
  })) << HttpExchange(port_, "GET", "/metrics").body;
  EXPECT_EQ(JsonLines(listener.out()).size(), 2u);
  EXPECT_EQ(Metric("zxcimd_indication_export_retries_total"), 2);
  EXPECT_EQ(Metric("zxcimd_indications_dropped_total"), 0);
  EXPECT_EQ(Metric("zxcimd_indications_queued"), 0);
  EXPECT_EQ(Metric("zxcimd_indication_subscriptions"), 2);
}

// An https listener is verified: with its certificate among the server's
// destination certificates it gets its indications, without it nothing is
// sent to it.
TEST_F(IndicationsTest, HttpsListenersAreVerified) {
  const auto cert = base_.path() / "listener.pem";
  const auto key = base_.path() / "listener.key";
  ASSERT_TRUE(zx::cimxml::test::MakeSelfSignedCertificate(cert, key));
  Process listener;
  ASSERT_TRUE(listener.Start({ZX_ZXWMI, "-o", "json", "listen", "--listen", "127.0.0.1:0",
                              "--tls-cert", cert.string(), "--tls-key", key.string()},
                             base_.path() / "listener.out", base_.path() / "listener.err"));
  const int listener_port = AnnouncedPort(listener, "listening on https");
  ASSERT_GT(listener_port, 0) << listener.err();
  {
    Process unverified;
    StartServer(unverified, "unverified", false,
                {"--delivery-retry-attempts", "1", "--delivery-retry-interval", "0.1"});
    ASSERT_EQ(CreateFilter("tls", kLogQuery).status, 0);
    ASSERT_EQ(
        CreateDestination("tls", "https://127.0.0.1:" + std::to_string(listener_port) + "/").status,
        0);
    ASSERT_EQ(Subscribe("tls", "tls").status, 0);
    AddCritical();
    ASSERT_TRUE(WaitFor([&] { return unverified.err().find("given up") != std::string::npos; }))
        << unverified.err();
    unverified.Signal(SIGTERM);
    ASSERT_EQ(unverified.Wait(), 0);
  }
  EXPECT_EQ(listener.out(), "");
  Process verified;
  StartServer(verified, "verified", false, {"--destination-ca", cert.string()});
  const std::string record = AddCritical();
  ASSERT_TRUE(WaitFor([&] { return !JsonLines(listener.out()).empty(); })) << verified.err();
  const auto got = JsonLines(listener.out());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["TargetInstance"]["RecordID"], record);
}

TEST_F(IndicationsTest, BadFiltersAndDestinationsAreRefused) {
  Process server;
  StartServer(server, "strict", true);
  const struct {
    const char* what;
    bool filter;
    std::string value;  // the query or the URL
    std::string user;
    const char* error;
  } cases[] = {
      {"WITHIN 0", true,
       "SELECT * FROM __InstanceCreationEvent WITHIN 0 WHERE TargetInstance ISA "
       "'QRT_CommonLogEntry'",
       "alice", "(15) CIM_ERR_INVALID_QUERY"},
      {"no WITHIN", true,
       "SELECT * FROM __InstanceCreationEvent WHERE TargetInstance ISA 'QRT_CommonLogEntry'",
       "alice", "(15) CIM_ERR_INVALID_QUERY"},
      {"malformed", true, "SELECT * FROM", "alice", "(15) CIM_ERR_INVALID_QUERY"},
      {"unknown class", true,
       "SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA 'QRT_Nothing'",
       "alice", "(5) CIM_ERR_INVALID_CLASS"},
      {"a reader", true, kLogQuery, "bob", "(2) CIM_ERR_ACCESS_DENIED"},
      {"ftp", false, "ftp://192.0.2.1/", "alice", "(4) CIM_ERR_INVALID_PARAMETER"},
      {"no scheme", false, "192.0.2.1:5990", "alice", "(4) CIM_ERR_INVALID_PARAMETER"},
      {"credentials", false, "http://user:pw@192.0.2.1/", "alice", "(4) CIM_ERR_INVALID_PARAMETER"},
      {"loopback", false, "http://127.0.0.1:5990/", "alice", "(2) CIM_ERR_ACCESS_DENIED"},
      {"localhost", false, "http://localhost:5990/", "alice", "(2) CIM_ERR_ACCESS_DENIED"},
      {"IPv6 loopback", false, "http://[::1]:5990/", "alice", "(2) CIM_ERR_ACCESS_DENIED"},
      {"link-local", false, "http://169.254.169.254/latest", "alice", "(2) CIM_ERR_ACCESS_DENIED"},
      {"mapped loopback", false, "http://[::ffff:127.0.0.1]/", "alice",
       "(2) CIM_ERR_ACCESS_DENIED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = c.filter ? CreateFilter("bad", c.value, "WQL", c.user)
                                     : CreateDestination("bad", c.value, c.user);
    EXPECT_EQ(outcome.status, 16);
    EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
  }
  const Outcome other_language = CreateFilter("cql", kLogQuery, "DMTF:CQL");
  EXPECT_NE(other_language.err.find("(7) CIM_ERR_NOT_SUPPORTED"), std::string::npos)
      << other_language.err;
  // A subscription needs both ends.
  const Outcome dangling = Subscribe("none", "none");
  EXPECT_NE(dangling.err.find("(6) CIM_ERR_NOT_FOUND"), std::string::npos) << dangling.err;
  // Nothing was kept.
  for (const char* class_name :
       {"CIM_IndicationFilter", "CIM_ListenerDestinationCIMXML", "CIM_IndicationSubscription"}) {
    const Outcome listed = Cli({"ein", Url() + ":" + class_name});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "") << class_name;
  }
}

}  // namespace
}  // namespace zx::events::test
