#include "tools/zxwmi/network_plugin.h"

#include <dlfcn.h>

#include <mutex>

#include "compat/win32/library.h"

namespace zx::zxwmi {

namespace {

struct Loaded {
  const NetworkFunctions* functions = nullptr;
  std::string error;
};

const Loaded& Load() {
  static const Loaded loaded = [] {
    Loaded result;
    // Beside the compat library: the build tree's lib/, or the
    // installed lib/zxwmi.
    void* handle = ::dlopen((zx::platform::PrivateLibraryFolder() / kNetworkPluginName).c_str(),
                            RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      result.error = why != nullptr ? why : "cannot load " + std::string(kNetworkPluginName);
      return result;
    }
    using Entry = const NetworkFunctions* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, kNetworkEntryPoint));
    if (entry == nullptr || entry() == nullptr) {
      result.error = std::string(kNetworkPluginName) + " lacks " + kNetworkEntryPoint;
      return result;
    }
    result.functions = entry();
    return result;
  }();
  return loaded;
}

}  // namespace

const NetworkFunctions* LoadNetwork(std::string* error) {
  const Loaded& loaded = Load();
  if (loaded.functions == nullptr && error != nullptr) *error = loaded.error;
  return loaded.functions;
}

RemoteConnector DefaultRemoteConnector() {
  return [](const std::string& url, std::unique_ptr<Connection>* out, std::string* error) {
    const NetworkFunctions* network = LoadNetwork(error);
    return network != nullptr && network->remote_connector()(url, out, error);
  };
}

ServiceConnector DefaultServiceConnector() {
  return [](const std::filesystem::path& socket, const std::string& impersonation,
            std::unique_ptr<Connection>* out, std::string* error) {
    const NetworkFunctions* network = LoadNetwork(error);
    return network != nullptr && network->service_connector()(socket, impersonation, out, error);
  };
}

}  // namespace zx::zxwmi
