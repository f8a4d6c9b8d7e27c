// The guard of the commands that change or show a piece of the simulated
// platform only: its health driver and management log, ROM variables,
// fault switches, subsystem collections and identification light. On a
// root that runs on another platform (the server's management controller,
// this machine's hardware monitors) nothing reads those pieces, so such a
// command would change something nobody sees; it fails instead, naming the
// root's platform and what serves that piece there.
#pragma once

#include <string_view>

namespace zxsim {

// What serves a piece on each platform other than the simulated one, for
// the message.
struct ServedElsewhere {
  std::string_view ipmi;
  std::string_view sensors;
};

// Fails (exit 1) unless the state root in force exists and runs on the
// simulated platform. `what` names the simulated piece ("management
// log"). Reads only the root's platform choice: nothing is opened,
// created or written, and no controller is contacted.
void RequireSimulatedPlatform(std::string_view what, const ServedElsewhere& instead);

}  // namespace zxsim
