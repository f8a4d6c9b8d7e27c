// The server's management controller behind the platform interface, over
// IPMI: the management log from its event log (SEL), the subsystem
// collections from the sensors of its SDR repository, the identification
// light from the chassis identify state. What IPMI does not have stays as a
// missing piece does: there are no ROM variables (the asset tag's variable
// answers with the SMBIOS chassis asset tag, writes fail), SMBIOS comes from
// the root's tables (the host's own, or an image loaded into the root), and the management
// software's own components (the data store's status, the test-event service) are those of the root
// (`local`).
//
// The log is read incrementally: a Get SEL Info per log-state request, and
// Get SEL Entry only for records after the last one read; a full walk only
// after the log was cleared (by us or behind our back). The change agent
// (StartChangeAgent) looks at the SEL's info every poll interval and
// advances the change counters the module watches, so that a new entry
// shows in the next enumeration without a read per request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "hostplatform/platform_backend.h"
#include "hostplatform/platform_choice.h"
#include "ipmi/ipmi_connection.h"
#include "ipmi/ipmi_health_device.h"
#include "ipmi/sel_index.h"

namespace zx::ipmi {

// The collection names per sensor type; other types are named by the
// library's text for them.
std::string CollectionNameOf(std::uint8_t sensor_type);

class IpmiPlatform final : public hostplatform::PlatformBackend,
                           public HealthLog,
                           public std::enable_shared_from_this<IpmiPlatform> {
 public:
  IpmiPlatform(std::filesystem::path root, hostplatform::IpmiSettings settings,
               std::shared_ptr<hostplatform::PlatformBackend> local);
  ~IpmiPlatform() override;

  std::string_view Name() const override { return "ipmi"; }
  std::vector<hostplatform::HostedCollection> Collections() override;
  std::uint32_t UidLightCount() override { return 1; }
  std::uint8_t UidLightState() override;
  void SetUidLightState(std::uint8_t state) override;
  bool DataAvailable() override { return local_->DataAvailable(); }
  std::vector<hostplatform::TestEvent> TestEvents() override { return local_->TestEvents(); }
  std::optional<hostplatform::TestEvent> FindTestEvent(std::string_view provider_name,
                                                       std::string_view class_name,
                                                       std::string_view event_id) override {
    return local_->FindTestEvent(provider_name, class_name, event_id);
  }
  hostplatform::TestEventPutOutcome PutTestEvent(const hostplatform::TestEvent& event,
                                                 hostplatform::TestEventPutMode mode) override {
    return local_->PutTestEvent(event, mode);
  }
  bool DeleteTestEvent(std::string_view provider_name, std::string_view class_name,
                       std::string_view event_id) override {
    return local_->DeleteTestEvent(provider_name, class_name, event_id);
  }
  std::optional<hostplatform::SmbiosTables> Smbios(std::string& error) override;
  std::shared_ptr<zx::platform::DeviceBackend> OpenHealthDevice() override;

  // The management log, as the health device serves it. Each throws
  // IpmiError when the controller fails, after keeping what it had read.
  LogStateReply SyncLog() override;
  std::optional<IndexedRecord> ReadRecord(std::uint32_t number) override;
  std::uint32_t AddRecord(std::span<const std::uint8_t> record) override;
  bool UpdateRecord(std::uint32_t number, std::span<const std::uint8_t> record) override;
  void ClearLog() override;

  void StartChangeAgent();
  // Called with each SEL record ID a walk has just filed, under the
  // platform's lock (tests stop the controller in the middle of a walk).
  void SetWalkObserverForTesting(std::function<void(std::uint16_t)> observer);
  // Requests sent to the controller so far (the benchmark's count).
  std::uint64_t RequestCount();

 private:
  void SyncLocked(const SelInfo& info);
  void WalkLocked(std::uint16_t first, bool match_existing);
  const Sensor* SensorFor(const SelBytes& sel);
  std::vector<hostplatform::HostedCollection> ReadCollectionsLocked();
  void AgentLoop();

  std::filesystem::path root_;
  hostplatform::IpmiSettings settings_;
  std::shared_ptr<hostplatform::PlatformBackend> local_;
  std::mutex mutex_;
  IpmiConnection connection_;
  SelIndex index_;
  std::function<void(std::uint16_t)> walk_observer_;
  std::vector<hostplatform::HostedCollection> collections_;
  std::chrono::steady_clock::time_point collections_read_{};
  bool collections_valid_ = false;

  std::thread agent_;
  std::mutex agent_mutex_;
  std::condition_variable agent_wake_;
  bool agent_stop_ = false;
};

}  // namespace zx::ipmi
