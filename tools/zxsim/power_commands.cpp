// zxsim power show: the shutdown and restart requests the operating system
// received on this state root (the power-management service's among them),
// oldest first, one line each:
//
//   2025-06-02T09:00:00.000Z restart timeout=30s force=yes user=root
//       (client, impersonate, authenticated) backend=simulated
//       message="ZX WBEM Power Management Service initiated shutdown/reboot."
//
// (one line in the output). The simulated backend only records; nothing
// here shuts anything down.
#include <iostream>

#include "compat/win32/shutdown.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim::power_commands {
namespace {

const char* LevelName(DWORD level) {
  switch (level) {
    case 1:
      return "anonymous";
    case 2:
      return "identify";
    case 3:
      return "impersonate";
    case 4:
      return "delegate";
    default:
      return "unknown level";
  }
}

// Who asked: the client the caller impersonated, or the process itself.
std::string Identity(const zx::platform::ShutdownRequest& request) {
  std::string text = "user=" + (request.user.empty() ? std::string("?") : Narrow(request.user));
  if (request.impersonating) {
    text += std::string(" (client, ") + LevelName(request.impersonation_level) + ", " +
            (request.authenticated ? "authenticated" : "not authenticated") + ")";
  } else {
    text += " (process)";
  }
  return text;
}

void Show() {
  RequireExistingRoot();
  const zx::platform::ShutdownRecords records = zx::platform::ReadShutdownRequests();
  if (records.requests.empty()) std::cout << "no shutdown requests recorded\n";
  for (const auto& request : records.requests) {
    std::cout << Narrow(request.time) << ' ' << (request.reboot ? "restart" : "shutdown")
              << " timeout=" << request.timeout_seconds << "s"
              << " force=" << (request.force ? "yes" : "no") << ' ' << Identity(request);
    if (!request.machine.empty()) std::cout << " machine=" << Narrow(request.machine);
    if (request.reason != 0) std::cout << " reason=" << request.reason;
    std::cout << " backend=" << Narrow(request.backend) << " message=\"" << Narrow(request.message)
              << "\"\n";
  }
  if (records.unreadable_lines != 0) {
    std::cout << records.unreadable_lines << " unreadable line(s) in "
              << zx::platform::ShutdownRequestsPath().string() << "\n";
  }
}

void Setup(CLI::App& app) {
  auto* power = app.add_subcommand("power", "The operating system's shutdown requests");
  power->require_subcommand(1);
  power->add_subcommand("show", "List the recorded shutdown and restart requests")->callback([] {
    Select([] { Show(); });
  });
}

ZXSIM_COMMAND_GROUP("power", Setup);

}  // namespace
}  // namespace zxsim::power_commands
