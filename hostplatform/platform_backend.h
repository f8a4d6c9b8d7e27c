// What the host's built-in providers (cimom/providers/) and the health
// device channel need from the server platform underneath: the subsystem
// collections hosted by the computer system, the unit-identification light,
// the management data store's availability, the test-event service, the
// SMBIOS tables and the health device "VrqHlth" itself.
//
// Two platforms implement it: the simulated one (sim/simulated_platform.h),
// the default of every state root, and the server's management controller
// over IPMI (ipmi/ipmi_platform.h). A root names its platform in
// <root>/etc/platform.conf (platform_choice.h); backends/platform_backends.h
// hands out the object for a root.
//
// Every operation may throw PlatformError (a store or the controller failed);
// the providers turn that into WBEM_E_FAILED.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "compat/win32/devices.h"

namespace zx::hostplatform {

class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A subsystem collection (ZX_SubsystemCollection) and the association that
// says which computer system hosts it (ZX_GroupHostedCollection).
struct HostedCollection {
  // InstanceID and ElementName; names compare ignoring case.
  std::string name;
  // GroupOperationalStatus; nullopt: NULL.
  std::optional<std::vector<std::uint16_t>> group_status = std::vector<std::uint16_t>{2};
  // The Antecedent: empty for this computer system, else the object path of
  // another one, as given.
  std::string system;
  // The association is published but the collection's own object cannot be
  // read (its component has stopped answering).
  bool offline = false;
};

// A ZX_TestEvent (root\QRT\TestEvent). Keys: provider_name, class_name,
// event_id, compared ignoring case.
struct TestEvent {
  std::string provider_name;
  std::string class_name;
  std::string event_id;
  std::string status;
  std::string alerting_class_name;
  // Clock time (milliseconds since 1970) of the request.
  std::int64_t requested_ms = 0;
};
enum class TestEventPutMode { kCreateOrUpdate, kUpdateOnly, kCreateOnly };
enum class TestEventPutOutcome { kCreated, kUpdated, kAlreadyExists, kNotFound };

// The SMBIOS structure table and the version its entry point claims.
struct SmbiosTables {
  std::uint8_t major = 2;
  std::uint8_t minor = 8;
  std::vector<std::uint8_t> table;
};

// The light's state codes as UIDLightInfo reports them.
inline constexpr std::uint8_t kUidLightOn = 1;
inline constexpr std::uint8_t kUidLightOff = 2;
inline constexpr std::uint8_t kUidLightBlinking = 4;

class PlatformBackend {
 public:
  virtual ~PlatformBackend() = default;

  // "simulated", "ipmi", ... as platform.conf names it.
  virtual std::string_view Name() const = 0;

  // Collections in name order.
  virtual std::vector<HostedCollection> Collections() = 0;
  // By name, ignoring case; the default searches Collections().
  virtual std::optional<HostedCollection> FindCollection(std::string_view name);

  // How many lights the platform reports (0 for none) and their state code.
  virtual std::uint32_t UidLightCount() = 0;
  virtual std::uint8_t UidLightState() = 0;
  // Switches the light. A state the platform cannot show leaves the light
  // as it is; that is not a failure.
  virtual void SetUidLightState(std::uint8_t state) = 0;

  // Whether the management data store can be read.
  virtual bool DataAvailable() = 0;

  // The event service that answers test-indication requests.
  virtual std::vector<TestEvent> TestEvents() = 0;
  virtual std::optional<TestEvent> FindTestEvent(std::string_view provider_name,
                                                 std::string_view class_name,
                                                 std::string_view event_id) = 0;
  virtual TestEventPutOutcome PutTestEvent(const TestEvent& event, TestEventPutMode mode) = 0;
  virtual bool DeleteTestEvent(std::string_view provider_name, std::string_view class_name,
                               std::string_view event_id) = 0;

  // The SMBIOS tables; nullopt with a reason when the platform has none.
  virtual std::optional<SmbiosTables> Smbios(std::string& error) = 0;

  // One open of the health device; nullptr when the platform has none now
  // (the open then fails as for a device that is not there).
  virtual std::shared_ptr<zx::platform::DeviceBackend> OpenHealthDevice() = 0;
};

}  // namespace zx::hostplatform
