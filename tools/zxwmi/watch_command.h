// zxwmi watch QUERY: subscribes to an event query and prints each event as
// it arrives, until --count events came, --timeout seconds passed, SIGINT
// or SIGTERM, or the subscription ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "compat/wmi/interfaces.h"
#include "tools/zxwmi/output.h"

namespace zx::zxwmi {

struct WatchOptions {
  std::string query;
  Format format = Format::kText;
  std::vector<std::wstring> properties;
  std::optional<std::size_t> count;
  std::optional<double> timeout_seconds;
  // Through the service: how long the service keeps the watch's
  // subscription without a renewal (served_watch.h).
  std::uint64_t lease_seconds = 60;
};

// Exit status: 0 after --count events, at the time-out when no --count was
// asked for, or on SIGINT/SIGTERM; 1 when the query was refused, the
// subscription ended by itself, or the time-out came before --count events
// (with one line on `err` each time).
int RunWatch(IWbemServices* services, const WatchOptions& options, std::ostream& out,
             std::ostream& err);

}  // namespace zx::zxwmi
