#include "tools/zxwmi/network_plugin.h"

#include "tools/zxwmi/plugin_loader.h"

namespace zx::zxwmi {

namespace {

struct Loaded {
  const NetworkFunctions* functions = nullptr;
  std::string error;
};

const Loaded& Load() {
  static const Loaded loaded = [] {
    Loaded result;
    result.functions =
        LoadPluginTable<NetworkFunctions>(kNetworkPluginName, kNetworkEntryPoint, &result.error);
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
