// Shared piece of the collection, uid, datastore and testevent command
// groups: the simulated management stack's services of the state root.
#pragma once

#include "sim/platform_services.h"

namespace zxsim {

// The services of the state root in force; the root must exist.
zx::sim::PlatformServices& Services();

}  // namespace zxsim
