// The components of the management stack around the module, simulated:
// the subsystem collections hosted by the computer system, the
// unit-identification light, the management data store's availability and
// the event service that answers test-indication requests. The host's
// built-in providers serve them as WMI classes (cimom/providers/); zxsim
// changes them.
//
// Storage: one SQLite database, <root>/sim/services.db (WAL, busy
// time-out), every operation one transaction, so zxsim in one process and
// the object manager in another see each other's changes at once. Failures
// of the database itself throw StoreError.
//
// The components advance the change counters of the volatile registry key
// SOFTWARE\Tessaline\WBEM\Server\ZX_SensorHardwareIndication as the real
// ones do when hardware events occur: a collection's status changes
// advance ZX_IndicationToLogEvent; a change of the light, and of whether
// its data can be read, advance ZX_UIDStateChangeEvent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostplatform/platform_backend.h"
#include "sim/health_store.h"

struct sqlite3;

namespace zx::sim {

std::filesystem::path ServicesDatabasePath(const std::filesystem::path& root);

// The collections and test events are the platform interface's own types.
using HostedCollection = hostplatform::HostedCollection;
using TestEvent = hostplatform::TestEvent;

// How the event service answers a test-indication request.
enum class EventServiceMode {
  kSent,    // "Sent" after kEventServiceDelay
  kFailed,  // "Failed" after kEventServiceDelay
  kSilent,  // never answers: Status stays "Requested"
};
inline constexpr std::chrono::milliseconds kEventServiceDelay{3000};
std::string_view EventServiceModeName(EventServiceMode mode);
std::optional<EventServiceMode> ParseEventServiceMode(std::string_view name);

// The light's state as the demo shows it: 2, off.
inline constexpr std::uint8_t kDefaultUidLightState = 2;

class PlatformServices {
 public:
  // The services of `root`, created on first use; one connection per root
  // and process, shared by its threads.
  static std::shared_ptr<PlatformServices> Open(const std::filesystem::path& root);
  PlatformServices(const PlatformServices&) = delete;
  PlatformServices& operator=(const PlatformServices&) = delete;
  ~PlatformServices();

  // Collections, in name order.
  std::vector<HostedCollection> Collections();
  std::optional<HostedCollection> FindCollection(std::string_view name);
  // Adds or replaces the collection of that name; advances
  // ZX_IndicationToLogEvent.
  void SetCollection(const HostedCollection& collection);
  // False when there was none; advances ZX_IndicationToLogEvent otherwise.
  bool RemoveCollection(std::string_view name);

  // The identification light: its state code (1 on, 2 off, 4 blinking;
  // any other code is shown as it is) and how many lights the platform
  // reports (1; 0 for none). Changing the state advances
  // ZX_UIDStateChangeEvent.
  std::uint8_t UidLightState();
  void SetUidLightState(std::uint8_t state);
  std::uint32_t UidLightCount();
  void SetUidLightCount(std::uint32_t count);

  // Whether the management data store can be read. A change advances
  // ZX_UIDStateChangeEvent: the light's data appear or disappear with it.
  bool DataAvailable();
  void SetDataAvailable(bool available);

  // The event service. Reads apply its answer first: a "Requested" event
  // at least kEventServiceDelay old (by the platform clock) becomes "Sent"
  // or "Failed", as the mode in force says.
  EventServiceMode EventMode();
  void SetEventMode(EventServiceMode mode);
  std::vector<TestEvent> TestEvents();
  std::optional<TestEvent> FindTestEvent(std::string_view provider_name,
                                         std::string_view class_name, std::string_view event_id);
  using PutMode = hostplatform::TestEventPutMode;
  using PutOutcome = hostplatform::TestEventPutOutcome;
  // Stores the event with the request time of now.
  PutOutcome PutTestEvent(const TestEvent& event, PutMode mode);
  bool DeleteTestEvent(std::string_view provider_name, std::string_view class_name,
                       std::string_view event_id);

 private:
  explicit PlatformServices(const std::filesystem::path& database);
  class Statement;
  class Transaction;

  std::optional<std::int64_t> Setting(std::string_view key);
  void PutSetting(std::string_view key, std::int64_t value);
  void AnswerRequests();

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

// Advances a counter of the volatile key by one (0 is skipped: it means
// "no counter"). Throws StoreError when the registry refuses.
void AdvanceChangeCounter(const wchar_t* value_name);

// The light state names zxsim prints.
std::string UidLightStateName(std::uint8_t state);

}  // namespace zx::sim
