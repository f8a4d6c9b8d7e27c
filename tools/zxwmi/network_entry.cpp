// The one function libzxwmi_network.so exports (network_plugin.h).
#include "tools/zxwmi/listen_command.h"
#include "tools/zxwmi/network_plugin.h"
#include "tools/zxwmi/served_watch.h"

extern "C" const zx::zxwmi::NetworkFunctions* ZxwmiNetworkFunctions() {
  static const zx::zxwmi::NetworkFunctions functions{
      &zx::zxwmi::ClientRemoteConnector, &zx::zxwmi::ClientServiceConnector,
      &zx::zxwmi::RunServedWatch, &zx::zxwmi::RunListen};
  return &functions;
}
