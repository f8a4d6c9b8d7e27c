#include "backends/platform_backends.h"

#include <map>
#include <mutex>

#include "compat/win32/state_root.h"
#include "hostplatform/platform_choice.h"
#include "sim/health_driver.h"
#include "sim/simulated_platform.h"

namespace zx::backends {
namespace {

struct Cached {
  std::string choice_text;
  std::shared_ptr<hostplatform::PlatformBackend> platform;
};

std::mutex g_mutex;
std::map<std::filesystem::path, Cached>& Cache() {
  static auto* cache = new std::map<std::filesystem::path, Cached>();
  return *cache;
}

}  // namespace

std::shared_ptr<hostplatform::PlatformBackend> PlatformFor(const std::filesystem::path& root) {
  std::string error;
  const auto choice = hostplatform::LoadPlatformChoice(root, error);
  if (!choice) throw hostplatform::PlatformError(error);
  const std::string text = hostplatform::FormatPlatformChoice(*choice);
  std::lock_guard lock(g_mutex);
  Cached& cached = Cache()[root];
  if (cached.platform && cached.choice_text == text) return cached.platform;
  std::shared_ptr<hostplatform::PlatformBackend> made;
  if (choice->kind == hostplatform::PlatformKind::kIpmi) {
    throw hostplatform::PlatformError("the ipmi platform is not part of this build");
  }
  made = std::make_shared<sim::SimulatedPlatform>(root);
  cached = Cached{text, made};
  return made;
}

std::shared_ptr<hostplatform::PlatformBackend> CurrentPlatform() {
  return PlatformFor(zx::platform::StateRoot());
}

void RegisterHealthDevice() {
  zx::platform::RegisterDeviceBackend(sim::kHealthDeviceName,
                                      [](DWORD) -> std::shared_ptr<zx::platform::DeviceBackend> {
                                        try {
                                          return CurrentPlatform()->OpenHealthDevice();
                                        } catch (const std::exception&) {
                                          return nullptr;
                                        }
                                      });
}

}  // namespace zx::backends
