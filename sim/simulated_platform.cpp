#include "sim/simulated_platform.h"

#include "sim/health_device.h"
#include "sim/platform_data.h"
#include "sim/platform_services.h"

namespace zx::sim {

SimulatedPlatform::SimulatedPlatform(std::filesystem::path root) : root_(std::move(root)) {}

std::vector<hostplatform::HostedCollection> SimulatedPlatform::Collections() {
  return PlatformServices::Open(root_)->Collections();
}

std::optional<hostplatform::HostedCollection> SimulatedPlatform::FindCollection(
    std::string_view name) {
  return PlatformServices::Open(root_)->FindCollection(name);
}

std::uint32_t SimulatedPlatform::UidLightCount() {
  return PlatformServices::Open(root_)->UidLightCount();
}

std::uint8_t SimulatedPlatform::UidLightState() {
  return PlatformServices::Open(root_)->UidLightState();
}

void SimulatedPlatform::SetUidLightState(std::uint8_t state) {
  PlatformServices::Open(root_)->SetUidLightState(state);
}

bool SimulatedPlatform::DataAvailable() { return PlatformServices::Open(root_)->DataAvailable(); }

std::vector<hostplatform::TestEvent> SimulatedPlatform::TestEvents() {
  return PlatformServices::Open(root_)->TestEvents();
}

std::optional<hostplatform::TestEvent> SimulatedPlatform::FindTestEvent(
    std::string_view provider_name, std::string_view class_name, std::string_view event_id) {
  return PlatformServices::Open(root_)->FindTestEvent(provider_name, class_name, event_id);
}

hostplatform::TestEventPutOutcome SimulatedPlatform::PutTestEvent(
    const hostplatform::TestEvent& event, hostplatform::TestEventPutMode mode) {
  return PlatformServices::Open(root_)->PutTestEvent(event, mode);
}

bool SimulatedPlatform::DeleteTestEvent(std::string_view provider_name, std::string_view class_name,
                                        std::string_view event_id) {
  return PlatformServices::Open(root_)->DeleteTestEvent(provider_name, class_name, event_id);
}

std::optional<hostplatform::SmbiosTables> SimulatedPlatform::Smbios(std::string& error) {
  auto image = CurrentSmbios(root_, error);
  if (!image) return std::nullopt;
  return hostplatform::SmbiosTables{image->major, image->minor, std::move(image->table)};
}

std::shared_ptr<zx::platform::DeviceBackend> SimulatedPlatform::OpenHealthDevice() {
  return OpenSimulatedHealthDevice(root_);
}

}  // namespace zx::sim
