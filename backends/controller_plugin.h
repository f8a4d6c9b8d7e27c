// The platforms of a server's management controller (ipmi/, over FreeIPMI)
// and of a machine's hardware monitors (lmsensors/, over lm-sensors) live
// in a plugin of their own, libzxcontrollers.so, so that a root on the
// simulated platform never loads those libraries. PlatformFor loads it the
// first time a root chooses one of them; it stays for the rest of the
// process.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "hostplatform/platform_backend.h"
#include "hostplatform/platform_choice.h"

namespace zx::backends {

// What the plugin gives, through the one function it exports. `local` is
// the root's own platform, which serves what the controller does not hold
// (data store, test events). The makers throw hostplatform::PlatformError
// as the platforms' constructors do.
struct ControllerPlatforms {
  std::shared_ptr<hostplatform::PlatformBackend> (*make_ipmi)(
      const std::filesystem::path& root, const hostplatform::IpmiSettings& settings,
      std::shared_ptr<hostplatform::PlatformBackend> local);
  std::shared_ptr<hostplatform::PlatformBackend> (*make_sensors)(
      const std::filesystem::path& root, std::shared_ptr<hostplatform::PlatformBackend> local);
  // Starts the change agent of a platform made by make_ipmi; nothing for
  // any other.
  void (*start_change_agent)(hostplatform::PlatformBackend& platform);
};

inline constexpr char kControllersEntryPoint[] = "ZxControllerPlatforms";
inline constexpr char kControllersPluginName[] = "libzxcontrollers.so";

}  // namespace zx::backends
