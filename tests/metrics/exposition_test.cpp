// The exposition as Prometheus' own checker reads it, label values that
// need escaping, and the server's counters keeping their label sets small.
#include "server/metrics/exposition.h"

#include <gtest/gtest.h>
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "server/cim_status.h"
#include "server/metrics/server_metrics.h"

namespace zx::metrics {
namespace {

// promtool's verdict on an exposition: its exit status and what it said.
int PromtoolCheck(const std::string& exposition, std::string* said) {
  char pattern[] = "/tmp/zxmetrics-exposition-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return -1;
  FILE* file = fdopen(fd, "w");
  std::fwrite(exposition.data(), 1, exposition.size(), file);
  std::fclose(file);
  const std::string command = std::string("promtool check metrics < ") + pattern + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[512];
  while (pipe != nullptr && std::fgets(buffer, sizeof(buffer), pipe) != nullptr) *said += buffer;
  const int status = pipe == nullptr ? -1 : pclose(pipe);
  std::remove(pattern);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Labelled final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily family;
    family.name = "zxtest_subsystem_status";
    family.help = "Status by subsystem.";
    family.type = prometheus::MetricType::Gauge;
    for (const char* name : {"Power \"A\"", "C:\\Drive", "two\nlines", "Lüfter"}) {
      prometheus::ClientMetric& metric = family.metric.emplace_back();
      metric.label.push_back({"subsystem", name});
      metric.gauge.value = 2;
    }
    return {family};
  }
};

class Throws final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    throw std::runtime_error("source gone");
  }
};

TEST(MetricsExposition, PromtoolAcceptsEscapedLabelsAndServerCounters) {
  ServerMetrics server([] {
    ServerReadings now{3, 7, 2, {}};
    now.indications = ServerReadings::Indications{12, 1, 4, 5, 6, 2};
    return now;
  });
  // Without indication delivery, its metrics are left out (not shown as 0).
  const ServerMetrics quiet([] { return ServerReadings{}; });
  EXPECT_EQ(RenderExposition({&quiet}).find("indication"), std::string::npos);
  server.CountRequest("/cimom", 200);
  server.CountRequest("/cimom", 401);
  server.CountRequest("/favicon.ico", 404);
  server.CountOperation("EnumerateInstances", cimxml::CIM_ERR_OK, 0.002);
  server.CountOperation("GetInstance", cimxml::CIM_ERR_NOT_FOUND, 0.02);
  server.CountOperation("Repair", cimxml::CIM_ERR_OK, 0.3);
  server.CountOperation("NoSuchMethod", cimxml::CIM_ERR_NOT_SUPPORTED, 0.001);
  const Labelled labelled;
  const Throws throws;
  const std::string text = RenderExposition({&server, &throws, &labelled});

  std::string said;
  EXPECT_EQ(PromtoolCheck(text, &said), 0) << said << "\n" << text;
  EXPECT_EQ(said.find("lint"), std::string::npos) << said;

  for (const char* line : {
           "zxtest_subsystem_status{subsystem=\"Power \\\"A\\\"\"} 2",
           "zxtest_subsystem_status{subsystem=\"C:\\\\Drive\"} 2",
           "zxtest_subsystem_status{subsystem=\"two\\nlines\"} 2",
           "zxtest_subsystem_status{subsystem=\"Lüfter\"} 2",
           "zxcimd_http_requests_total{code=\"404\",handler=\"other\"} 1",
           "zxcimd_cim_operations_total{operation=\"GetInstance\",status=\"CIM_ERR_NOT_FOUND\"} 1",
           "zxcimd_cim_operations_total{operation=\"EnumerateInstances\",status=\"OK\"} 1",
           // An extrinsic call and an unknown name share one label value.
           "zxcimd_cim_operations_total{operation=\"other\",status=\"OK\"} 1",
           "zxcimd_cim_operations_total{operation=\"other\",status=\"CIM_ERR_NOT_SUPPORTED\"} 1",
           "zxcimd_cim_operation_duration_seconds_bucket{operation=\"other\",le=\"0.5\"} 2",
           "zxcimd_cim_operation_duration_seconds_bucket{operation=\"GetInstance\",le=\"0.01\"} 0",
           "zxcimd_open_connections 3",
           "zxcimd_answer_reuse_hits_total 7",
           "zxcimd_answer_reuse_misses_total 2",
           "zxcimd_indications_delivered_total 12",
           "zxcimd_indications_failed_total 1",
           "zxcimd_indications_dropped_total 4",
           "zxcimd_indication_export_retries_total 5",
           "zxcimd_indications_queued 6",
           "zxcimd_indication_subscriptions 2",
       }) {
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n"
                                                                             << text;
  }
  EXPECT_EQ(text.find("NoSuchMethod"), std::string::npos);
  EXPECT_EQ(text.find("favicon"), std::string::npos);
}

}  // namespace
}  // namespace zx::metrics
