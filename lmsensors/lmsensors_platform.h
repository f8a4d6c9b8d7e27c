// The platform of a machine without a management controller: its own
// hardware monitors through lm-sensors' library (libsensors) give the
// subsystem collections (temperatures, fans, voltages with their alarm
// flags); the management log is empty but for the records the module writes
// itself (the marker of a clear), kept in the root's index as on the IPMI
// platform; there is no identification light and there are no ROM
// variables (the asset tag comes from SMBIOS); SMBIOS comes from the root's
// tables. The data store's status
// and the test-event service are the root's own (`local`).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "hostplatform/platform_backend.h"
#include "ipmi/ipmi_health_device.h"
#include "ipmi/sel_index.h"
#include "lmsensors/sensor_alarms.h"

namespace zx::lmsensors {

// The alarms of every temperature, fan and voltage sensor libsensors finds
// (initialised once per process). Throws hostplatform::PlatformError when
// the library cannot start.
std::vector<SensorAlarms> ReadSensorAlarms();

class LmSensorsPlatform final : public hostplatform::PlatformBackend,
                                public ipmi::HealthLog,
                                public std::enable_shared_from_this<LmSensorsPlatform> {
 public:
  LmSensorsPlatform(std::filesystem::path root,
                    std::shared_ptr<hostplatform::PlatformBackend> local);

  std::string_view Name() const override { return "sensors"; }
  std::vector<hostplatform::HostedCollection> Collections() override;
  std::uint32_t UidLightCount() override { return 0; }
  std::uint8_t UidLightState() override { return hostplatform::kUidLightOff; }
  void SetUidLightState(std::uint8_t) override {}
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

  // The log: the module's own records only.
  ipmi::LogStateReply SyncLog() override;
  std::optional<ipmi::IndexedRecord> ReadRecord(std::uint32_t number) override;
  std::uint32_t AddRecord(std::span<const std::uint8_t> record) override;
  bool UpdateRecord(std::uint32_t number, std::span<const std::uint8_t> record) override;
  void ClearLog() override;

 private:
  std::filesystem::path root_;
  std::shared_ptr<hostplatform::PlatformBackend> local_;
  std::mutex mutex_;
  ipmi::SelIndex index_;
};

}  // namespace zx::lmsensors
