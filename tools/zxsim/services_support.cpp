#include "tools/zxsim/services_support.h"

#include "compat/win32/state_root.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim {

zx::sim::PlatformServices& Services() {
  RequireExistingRoot();
  // The services object stays cached for the rest of the process.
  return *zx::sim::PlatformServices::Open(zx::platform::StateRoot());
}

}  // namespace zxsim
