#include "backends/platform_backends.h"

#include <map>
#include <mutex>

#include "compat/win32/state_root.h"
#include "hostplatform/platform_choice.h"
#include "ipmi/ipmi_platform.h"
#include "lmsensors/lmsensors_platform.h"
#include "sim/health_device.h"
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

bool g_agents = false;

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
  auto local = std::make_shared<sim::SimulatedPlatform>(root);
  if (choice->kind == hostplatform::PlatformKind::kIpmi) {
    // The management software's own pieces (data store, event service)
    // stay those of the root.
    auto ipmi = std::make_shared<ipmi::IpmiPlatform>(root, choice->ipmi, local);
    if (g_agents) ipmi->StartChangeAgent();
    made = std::move(ipmi);
  } else if (choice->kind == hostplatform::PlatformKind::kSensors) {
    made = std::make_shared<lmsensors::LmSensorsPlatform>(root, local);
  } else {
    made = std::move(local);
  }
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

void StartChangeAgents() {
  {
    std::lock_guard lock(g_mutex);
    g_agents = true;
  }
  try {
    auto platform = CurrentPlatform();
    if (auto* ipmi = dynamic_cast<ipmi::IpmiPlatform*>(platform.get())) ipmi->StartChangeAgent();
  } catch (const std::exception&) {
    // The agent starts with the platform once the root's choice can be read.
  }
}

}  // namespace zx::backends
