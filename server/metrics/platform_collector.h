// The server's state as metrics, read at each collection through the
// object manager, so that they say what a WBEM client would see and come
// from the providers' caches (an unchanged log is not read again).
//
// From root\QRT:
//   zxwmi_computer_system_health_state        HealthState (0 unknown, 5 OK, 10 degraded, 20 error)
//   zxwmi_computer_system_operational_status  OperationalStatus[0] (2 OK, 3 degraded, 6 error, ...)
//   zxwmi_subsystem_operational_status{subsystem}  GroupOperationalStatus[0] of each subsystem
//                                             collection the computer system hosts
//   zxwmi_identify_light{state}               1 for the light's state (on, off, blinking,
//                                             unknown), 0 for the others
//   zxwmi_system_info{model,serial_number,product_id}  1
//   zxwmi_log_entries{severity}               entries by severity (critical, caution,
//                                             informational, repaired, unknown)
//   zxwmi_log_last_change_timestamp_seconds   the log's TimeOfLastChange
//   zxwmi_firmware_info{instance_id,version,release_date}  1 per ROM image
//   zxwmi_collect_success{source}             1 when the source could be read, else 0 and
//                                             its metrics are left out
//
// Collections may run at once, each on its own thread. Each installs the
// call context it was given (OwnReads in zxcimd), else acts with whatever
// context its thread has.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "compat/com/com_ptr.h"
#include "compat/win32/security.h"
#include "compat/wmi/interfaces.h"
#include "server/backend.h"

namespace zx::metrics {

class PlatformCollector final : public prometheus::Collectable {
 public:
  explicit PlatformCollector(cimxml::Backend& backend,
                             std::shared_ptr<const platform::CallContext> identity = nullptr)
      : backend_(backend), identity_(std::move(identity)) {}

  std::vector<prometheus::MetricFamily> Collect() const override;

  // Log entries by CIM severity, the order of the severity labels.
  using SeverityCounts = std::array<std::size_t, 5>;

 private:
  cimxml::Backend& backend_;
  std::shared_ptr<const platform::CallContext> identity_;
  mutable std::mutex mutex_;  // guards the two below
  // The log entries the last counts were taken from: an enumeration that
  // hands out the very same objects again has the same counts. The
  // references keep the objects' identities from being reused.
  mutable std::vector<com::ComPtr<IWbemClassObject>> counted_entries_;
  mutable SeverityCounts counts_{};
};

// Seconds since 1970 of a CIM datetime "yyyymmddHHMMSS.mmmmmmsUUU"; false
// for an interval, wildcards or bad text.
bool CimDatetimeToUnixSeconds(std::wstring_view text, double* out);

}  // namespace zx::metrics
