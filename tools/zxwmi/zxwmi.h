// zxwmi, the command line that runs the system's main job for a person:
//
//   zxwmi [--root DIR] [--url URL | --embedded] [-n|--namespace NS]
//         [-o|--format text|json|table] [--props A,B,...]
//         [--impersonation anonymous|identify|impersonate|delegate]
//         COMMAND ...
//     enum CLASS                                 every instance of CLASS
//     get OBJECT-PATH                            one instance
//     put OBJECT-PATH NAME=VALUE ...             fetch, change, PutInstance
//     call OBJECT-PATH METHOD [NAME=VALUE ...]   run a method, print its out-parameters
//     query "WQL"                                a WQL query
//     classes                                    the classes of the namespace
//     assoc OBJECT-PATH [--assoc-class C] [--result-class C] [--role R] [--result-role R]
//     refs OBJECT-PATH [--result-class C] [--role R]
//     describe CLASS CODE [HEX]                  an event's description
//     watch "WQL" [--count N] [--timeout S] [--lease S]
//                                                events as they arrive (watch_command.h)
//     listen --listen ADDR:PORT [--count N] [--timeout S] [--tls-cert F --tls-key F]
//                                                a CIM-XML indication listener (listen_command.h)
//
// Requests go to the object manager service of the platform state root
// (--root, else $ZXWMI_ROOT, else ~/.local/state/zxwmi) whenever one
// answers on the root's socket (zxcimd, <root>/run/zxcimd.sock): then every
// client of the root shares the service's caches. The service knows the
// client by its process's credentials and carries the impersonation level
// it states. Otherwise, or with --embedded, the object manager runs in
// this process over the root (a note on the standard error stream says so
// when --embedded passes over a running service; `watch` through the
// service subscribes in root\interop and listens itself, served_watch.h).
// A root that does not
// exist yet (or an empty folder) is first created and seeded with the demo
// platform by `zxsim init`, the simulator beside zxwmi, so that it gets
// exactly the seeding zxsim gives. Requests carry the identity of the user
// running zxwmi at the chosen impersonation level (default impersonate).
// The commands talk to an IWbemServices only, so a remote connection
// (--url) serves them as well; CIM-XML over TCP carries no impersonation
// level, so --impersonation with --url is a usage error.
//
// Exit status: 0 success; 1 the operation failed, with one line on the
// standard error stream such as
//   zxwmi: WBEM_E_NOT_FOUND (0x80041002) getting QRT_CommonLogEntry.InstanceID="QRT:99"
// 2 for a usage error.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "compat/com/types.h"
#include "compat/wmi/interfaces.h"

namespace zx::zxwmi {

// Where requests go: namespaces of the embedded object manager or of a
// remote server.
class Connection {
 public:
  virtual ~Connection() = default;
  // A connection to `name_space` ("root\QRT").
  virtual HRESULT Open(const std::wstring& name_space, IWbemServices** out) = 0;
};

// Makes the connection for --url; false with a reason when it cannot. An
// empty function: this build has no remote client.
using RemoteConnector = std::function<bool(const std::string& url, std::unique_ptr<Connection>* out,
                                           std::string* error)>;

// Makes the connection to the service listening on `socket`, stating
// `impersonation` ("identify", ...) as the level the requests allow; false
// with a reason when it cannot. An empty function: this build cannot reach
// a service, and the object manager always runs in the process.
using ServiceConnector =
    std::function<bool(const std::filesystem::path& socket, const std::string& impersonation,
                       std::unique_ptr<Connection>* out, std::string* error)>;

struct Settings {
  // MOF folders of the embedded object manager (empty: beside the program)
  // and folders compiled after them (test classes).
  std::vector<std::filesystem::path> mof_folders;
  std::vector<std::filesystem::path> extra_mof_folders;
  // The simulator that seeds a missing root (empty: zxsim beside the
  // program).
  std::filesystem::path zxsim;
  RemoteConnector remote;
  ServiceConnector service;
};

// Runs one command line (`args` without the program name) and returns the
// exit status. Never throws.
int RunZxwmi(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err, const Settings& settings);

// The remote and service connectors of this build: they load the network
// plugin on first use (network_plugin.h).
RemoteConnector DefaultRemoteConnector();
ServiceConnector DefaultServiceConnector();

}  // namespace zx::zxwmi
