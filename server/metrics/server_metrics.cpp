#include "server/metrics/server_metrics.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>

#include <array>
#include <string>

#include "server/cim_status.h"

namespace zx::metrics {

namespace {

// The intrinsic methods the dispatcher serves.
constexpr std::array<std::string_view, 16> kOperations = {
    "GetClass",       "EnumerateClasses",   "EnumerateClassNames",
    "GetInstance",    "EnumerateInstances", "EnumerateInstanceNames",
    "CreateInstance", "ModifyInstance",     "DeleteInstance",
    "GetProperty",    "SetProperty",        "ExecQuery",
    "Associators",    "AssociatorNames",    "References",
    "ReferenceNames",
};

// Request durations from half a millisecond (a reused answer) to ten
// seconds (a re-read of a large log under load).
const prometheus::Histogram::BucketBoundaries kDurationBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

prometheus::MetricFamily Family(const char* name, const char* help, prometheus::MetricType type,
                                double value) {
  prometheus::MetricFamily family;
  family.name = name;
  family.help = help;
  family.type = type;
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
  return family;
}

}  // namespace

ServerMetrics::ServerMetrics(std::function<ServerReadings()> readings)
    : readings_(std::move(readings)),
      registry_(std::make_shared<prometheus::Registry>()),
      requests_(prometheus::BuildCounter()
                    .Name("zxcimd_http_requests_total")
                    .Help("HTTP requests answered, by handler and HTTP status code.")
                    .Register(*registry_)),
      operations_(prometheus::BuildCounter()
                      .Name("zxcimd_cim_operations_total")
                      .Help("CIM operations answered, by operation and CIM status.")
                      .Register(*registry_)),
      durations_(prometheus::BuildHistogram()
                     .Name("zxcimd_cim_operation_duration_seconds")
                     .Help("Time from a CIM request's arrival to its answer, by operation.")
                     .Register(*registry_)) {}

std::string_view ServerMetrics::OperationLabel(std::string_view operation) {
  for (std::string_view known : kOperations) {
    if (known == operation) return known;
  }
  return "other";
}

std::string ServerMetrics::StatusLabel(std::uint32_t cim_status) {
  return cim_status == cimxml::CIM_ERR_OK ? std::string("OK") : cimxml::CimStatusName(cim_status);
}

void ServerMetrics::CountRequest(std::string_view path, int http_status) {
  const std::string handler = path == "/cimom" || path == "/metrics" ? std::string(path) : "other";
  requests_.Add({{"handler", handler}, {"code", std::to_string(http_status)}}).Increment();
}

void ServerMetrics::CountOperation(std::string_view operation, std::uint32_t cim_status,
                                   double seconds) {
  const std::string name(OperationLabel(operation));
  operations_.Add({{"operation", name}, {"status", StatusLabel(cim_status)}}).Increment();
  durations_.Add({{"operation", name}}, kDurationBuckets).Observe(seconds);
}

std::vector<prometheus::MetricFamily> ServerMetrics::Collect() const {
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  const ServerReadings now = readings_ ? readings_() : ServerReadings{};
  families.push_back(Family("zxcimd_open_connections", "Client connections being served.",
                            prometheus::MetricType::Gauge,
                            static_cast<double>(now.open_connections)));
  families.push_back(Family("zxcimd_answer_reuse_hits_total",
                            "Enumeration answers sent again unchanged instead of serialized anew.",
                            prometheus::MetricType::Counter,
                            static_cast<double>(now.answer_reuse_hits)));
  families.push_back(Family("zxcimd_answer_reuse_misses_total",
                            "Enumeration answers serialized because none could be reused.",
                            prometheus::MetricType::Counter,
                            static_cast<double>(now.answer_reuse_misses)));
  if (now.indications) {
    const ServerReadings::Indications& i = *now.indications;
    const auto counter = [&](const char* name, const char* help, std::uint64_t value) {
      families.push_back(
          Family(name, help, prometheus::MetricType::Counter, static_cast<double>(value)));
    };
    const auto gauge = [&](const char* name, const char* help, std::uint64_t value) {
      families.push_back(
          Family(name, help, prometheus::MetricType::Gauge, static_cast<double>(value)));
    };
    counter("zxcimd_indications_delivered_total", "Indications exported to their listeners.",
            i.delivered);
    counter("zxcimd_indications_failed_total",
            "Indications given up after every attempt to export them.", i.failed);
    counter("zxcimd_indications_dropped_total",
            "Indications pushed out of a listener's full queue.", i.dropped);
    counter("zxcimd_indication_export_retries_total", "Exports tried again after a failure.",
            i.retries);
    gauge("zxcimd_indications_queued", "Indications waiting for their listeners.", i.queued);
    gauge("zxcimd_indication_subscriptions", "Indication subscriptions delivering now.",
          i.subscriptions);
  }
  return families;
}

}  // namespace zx::metrics
