// zxcimd's own metrics: requests by handler and HTTP status, CIM operations
// by name and CIM status with their durations, and readings taken at
// collection time (connections being served, answer reuse, the delivery of
// indications, summed over the listeners).
//
// Label values come from fixed sets so that no client can grow the number
// of series: an operation outside the intrinsic methods (an extrinsic
// method call, or a name the server does not know) counts as "other", a
// path other than /cimom and /metrics as "other".
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace zx::metrics {

// What is read when the metrics are collected.
struct ServerReadings {
  std::size_t open_connections = 0;
  std::uint64_t answer_reuse_hits = 0;
  std::uint64_t answer_reuse_misses = 0;
  // The delivery of indications to listeners, when it runs.
  struct Indications {
    std::uint64_t delivered = 0;
    std::uint64_t failed = 0;   // given up after every attempt
    std::uint64_t dropped = 0;  // pushed out of a full queue
    std::uint64_t retries = 0;
    std::uint64_t queued = 0;
    std::size_t subscriptions = 0;
  };
  std::optional<Indications> indications;
};

class ServerMetrics final : public prometheus::Collectable {
 public:
  explicit ServerMetrics(std::function<ServerReadings()> readings);

  // One answered HTTP request.
  void CountRequest(std::string_view path, int http_status);
  // One CIM operation that got a CIM answer.
  void CountOperation(std::string_view operation, std::uint32_t cim_status, double seconds);

  std::vector<prometheus::MetricFamily> Collect() const override;

  // The label value an operation name gets.
  static std::string_view OperationLabel(std::string_view operation);
  // "OK", or the symbolic CIM status ("CIM_ERR_NOT_FOUND").
  static std::string StatusLabel(std::uint32_t cim_status);

 private:
  std::function<ServerReadings()> readings_;
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Counter>& operations_;
  prometheus::Family<prometheus::Histogram>& durations_;
};

}  // namespace zx::metrics
