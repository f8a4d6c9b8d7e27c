// Shared piece of the collection, uid, datastore and testevent command
// groups: the simulated management stack's services of the state root.
#pragma once

#include <string_view>

#include "sim/platform_services.h"
#include "tools/zxsim/simulated_only.h"

namespace zxsim {

// The services of the state root in force; the root must exist.
zx::sim::PlatformServices& Services();

// The simulated services of the state root in force, for a command that
// reads or changes `what` (the subsystem collections, the identification
// light): these are what the root shows only on the simulated platform. On
// another platform (the server's controller, lm-sensors) the command fails
// as RequireSimulatedPlatform says, rather than change something nothing
// reads.
zx::sim::PlatformServices& SimulatedServices(std::string_view what, const ServedElsewhere& instead);

}  // namespace zxsim
