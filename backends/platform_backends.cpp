#include "backends/platform_backends.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "backends/controller_plugin.h"
#include "compat/win32/library.h"
#include "compat/win32/state_root.h"
#include "hostplatform/platform_choice.h"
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

// The controller plugin once loaded (written under g_mutex).
const ControllerPlatforms* g_controllers = nullptr;

// The controller plugin, loaded on first use (under g_mutex); throws
// PlatformError when it cannot be loaded.
const ControllerPlatforms& Controllers() {
  const ControllerPlatforms*& loaded = g_controllers;
  if (loaded != nullptr) return *loaded;
  // Beside the compat library: the build tree's lib/, or the
  // installed lib/zxwmi.
  void* handle = ::dlopen((zx::platform::PrivateLibraryFolder() / kControllersPluginName).c_str(),
                          RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw hostplatform::PlatformError(
        why != nullptr ? why : std::string("cannot load ") + kControllersPluginName);
  }
  using Entry = const ControllerPlatforms* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kControllersEntryPoint));
  loaded = entry != nullptr ? entry() : nullptr;
  if (loaded == nullptr) {
    throw hostplatform::PlatformError(std::string(kControllersPluginName) + " lacks " +
                                      kControllersEntryPoint);
  }
  return *loaded;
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
  auto local = std::make_shared<sim::SimulatedPlatform>(root);
  if (choice->kind == hostplatform::PlatformKind::kIpmi) {
    // The management software's own pieces (data store, event service)
    // stay those of the root.
    const ControllerPlatforms& controllers = Controllers();
    made = controllers.make_ipmi(root, choice->ipmi, local);
    if (g_agents) controllers.start_change_agent(*made);
  } else if (choice->kind == hostplatform::PlatformKind::kSensors) {
    made = Controllers().make_sensors(root, local);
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
    // Only the plugin makes platforms with an agent.
    const ControllerPlatforms* controllers = nullptr;
    {
      std::lock_guard lock(g_mutex);
      controllers = g_controllers;
    }
    if (controllers != nullptr) controllers->start_change_agent(*platform);
  } catch (const std::exception&) {
    // The agent starts with the platform once the root's choice can be read.
  }
}

}  // namespace zx::backends
