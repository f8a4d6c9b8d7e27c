// The Prometheus text exposition format (version 0.0.4) of metric families,
// as prometheus-cpp's serializer writes it.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <string>
#include <vector>

namespace zx::metrics {

// The Content-Type of an exposition.
inline constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// The families of every source, in order, as one exposition text. A source
// that throws contributes nothing.
std::string RenderExposition(const std::vector<const prometheus::Collectable*>& sources);

}  // namespace zx::metrics
