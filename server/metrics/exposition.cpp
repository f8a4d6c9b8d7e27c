#include "server/metrics/exposition.h"

#include <prometheus/text_serializer.h>

#include <sstream>

namespace zx::metrics {

std::string RenderExposition(const std::vector<const prometheus::Collectable*>& sources) {
  std::vector<prometheus::MetricFamily> families;
  for (const prometheus::Collectable* source : sources) {
    if (source == nullptr) continue;
    try {
      std::vector<prometheus::MetricFamily> more = source->Collect();
      for (prometheus::MetricFamily& family : more) families.push_back(std::move(family));
    } catch (const std::exception&) {
      // The families of the other sources still go out.
    }
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

}  // namespace zx::metrics
