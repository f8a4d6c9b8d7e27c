// zxwmi's network side (the CIM-XML client for --url and the root's
// service, the served watch and the indication listener) lives in a plugin
// of its own, libzxwmi_network.so, so that a command on the embedded object
// manager never loads the HTTP, TLS and XML libraries. The plugin is loaded
// the first time a command needs it and stays for the rest of the process.
#pragma once

#include <iosfwd>
#include <string>

#include "tools/zxwmi/listen_command.h"
#include "tools/zxwmi/watch_command.h"
#include "tools/zxwmi/zxwmi.h"

namespace zx::zxwmi {

// What the plugin gives, through the one function it exports.
struct NetworkFunctions {
  RemoteConnector (*remote_connector)();
  ServiceConnector (*service_connector)();
  int (*run_served_watch)(Connection& connection, const std::wstring& name_space,
                          const WatchOptions& options, std::ostream& out, std::ostream& err);
  int (*run_listen)(const ListenOptions& options, std::ostream& out, std::ostream& err);
};

// The exported function's name; it returns a NetworkFunctions*.
inline constexpr char kNetworkEntryPoint[] = "ZxwmiNetworkFunctions";
inline constexpr char kNetworkPluginName[] = "libzxwmi_network.so";

// Inside the plugin: the connectors over the CIM-XML client
// (remote_connection.cpp).
RemoteConnector ClientRemoteConnector();
ServiceConnector ClientServiceConnector();

// The plugin's functions, loaded on first use; null with a reason when the
// plugin cannot be loaded.
const NetworkFunctions* LoadNetwork(std::string* error);

}  // namespace zx::zxwmi
