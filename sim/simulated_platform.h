// The simulated platform behind the platform interface: the services store
// (platform_services.h), the SMBIOS image or the host's tables
// (platform_data.h) and the simulated health device (health_device.h) of
// one state root.
#pragma once

#include <filesystem>
#include <memory>

#include "hostplatform/platform_backend.h"

namespace zx::sim {

class SimulatedPlatform final : public hostplatform::PlatformBackend {
 public:
  explicit SimulatedPlatform(std::filesystem::path root);

  std::string_view Name() const override { return "simulated"; }
  std::vector<hostplatform::HostedCollection> Collections() override;
  std::optional<hostplatform::HostedCollection> FindCollection(std::string_view name) override;
  std::uint32_t UidLightCount() override;
  std::uint8_t UidLightState() override;
  void SetUidLightState(std::uint8_t state) override;
  bool DataAvailable() override;
  std::vector<hostplatform::TestEvent> TestEvents() override;
  std::optional<hostplatform::TestEvent> FindTestEvent(std::string_view provider_name,
                                                       std::string_view class_name,
                                                       std::string_view event_id) override;
  hostplatform::TestEventPutOutcome PutTestEvent(const hostplatform::TestEvent& event,
                                                 hostplatform::TestEventPutMode mode) override;
  bool DeleteTestEvent(std::string_view provider_name, std::string_view class_name,
                       std::string_view event_id) override;
  std::optional<hostplatform::SmbiosTables> Smbios(std::string& error) override;
  std::shared_ptr<zx::platform::DeviceBackend> OpenHealthDevice() override;

 private:
  std::filesystem::path root_;
};

}  // namespace zx::sim
