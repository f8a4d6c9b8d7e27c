// The one function libzxcontrollers.so exports (controller_plugin.h).
#include "backends/controller_plugin.h"
#include "ipmi/ipmi_platform.h"
#include "lmsensors/lmsensors_platform.h"

namespace zx::backends {
namespace {

std::shared_ptr<hostplatform::PlatformBackend> MakeIpmi(
    const std::filesystem::path& root, const hostplatform::IpmiSettings& settings,
    std::shared_ptr<hostplatform::PlatformBackend> local) {
  return std::make_shared<ipmi::IpmiPlatform>(root, settings, std::move(local));
}

std::shared_ptr<hostplatform::PlatformBackend> MakeSensors(
    const std::filesystem::path& root, std::shared_ptr<hostplatform::PlatformBackend> local) {
  return std::make_shared<lmsensors::LmSensorsPlatform>(root, std::move(local));
}

void StartChangeAgent(hostplatform::PlatformBackend& platform) {
  if (auto* ipmi = dynamic_cast<ipmi::IpmiPlatform*>(&platform)) ipmi->StartChangeAgent();
}

}  // namespace
}  // namespace zx::backends

extern "C" const zx::backends::ControllerPlatforms* ZxControllerPlatforms() {
  static const zx::backends::ControllerPlatforms platforms{
      &zx::backends::MakeIpmi, &zx::backends::MakeSensors, &zx::backends::StartChangeAgent};
  return &platforms;
}
