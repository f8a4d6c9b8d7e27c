#include "tools/zxwmi/watch_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>

#include "compat/com/bstr.h"
#include "compat/com/hresult.h"
#include "compat/win32/clock.h"
#include "compat/win32/text.h"
#include "tools/zxwmi/stop_signals.h"

namespace zx::zxwmi {

namespace {

using com::Bstr;
using com::ComPtr;

constexpr int kOk = 0;
constexpr int kFailed = 1;
// How often the wait for the next event looks at the stop signals.
constexpr LONG kSliceMilliseconds = 100;

}  // namespace

int RunWatch(IWbemServices* services, const WatchOptions& options, std::ostream& out,
             std::ostream& err) {
  const StopSignals signals;
  Bstr language(L"WQL");
  Bstr query(text::FromUtf8(options.query));
  ComPtr<IEnumWbemClassObject> events;
  const HRESULT subscribed = services->ExecNotificationQuery(
      language.Get(), query.Get(), WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr,
      &events);
  if (FAILED(subscribed)) {
    err << "zxwmi: " << DescribeHresult(subscribed) << " watching " << options.query << "\n";
    return kFailed;
  }
  // The subscription is in place: changes from now on are seen.
  err << "zxwmi: watching " << options.query << "\n";
  err.flush();
  if (options.count && *options.count == 0) return kOk;
  platform::Clock& clock = platform::CurrentClock();
  std::optional<std::uint64_t> deadline;
  if (options.timeout_seconds) {
    deadline = clock.TickMilliseconds() +
               static_cast<std::uint64_t>(std::llround(*options.timeout_seconds * 1000.0));
  }
  std::size_t seen = 0;
  for (;;) {
    if (signals.raised()) return kOk;
    LONG wait = kSliceMilliseconds;
    if (deadline) {
      const std::uint64_t now = clock.TickMilliseconds();
      if (now >= *deadline) {
        if (!options.count) return kOk;
        err << "zxwmi: " << seen << " of " << *options.count
            << " events came before the time-out\n";
        return kFailed;
      }
      wait = static_cast<LONG>(std::min<std::uint64_t>(*deadline - now, kSliceMilliseconds));
    }
    IWbemClassObject* event = nullptr;
    ULONG returned = 0;
    const HRESULT hr = events->Next(wait, 1, &event, &returned);
    if (returned == 1) {
      const ComPtr<IWbemClassObject> held = com::AdoptRef(event);
      PrintEvent(held.Get(), options.format, options.properties, seen == 0, out);
      if (!out) {
        // A reader that went away (a closed pipe) ends the watch.
        return kFailed;
      }
      if (options.count && ++seen >= *options.count) return kOk;
      if (!options.count) ++seen;
      continue;
    }
    if (hr == WBEM_S_TIMEDOUT) continue;
    // The subscription ended: the object manager stopped, or the client's
    // right went away.
    err << "zxwmi: " << DescribeHresult(FAILED(hr) ? hr : WBEM_E_CALL_CANCELLED)
        << " the subscription ended: " << options.query << "\n";
    return kFailed;
  }
}

}  // namespace zx::zxwmi
