#include "tools/zxsim/services_support.h"

#include "compat/win32/state_root.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim {

zx::sim::PlatformServices& Services() {
  RequireExistingRoot();
  // The services object stays cached for the rest of the process.
  return *zx::sim::PlatformServices::Open(zx::platform::StateRoot());
}

zx::sim::PlatformServices& SimulatedServices(std::string_view what,
                                             const ServedElsewhere& instead) {
  RequireSimulatedPlatform(what, instead);
  return Services();
}

}  // namespace zxsim
