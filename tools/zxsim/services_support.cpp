#include "tools/zxsim/services_support.h"

#include <string>

#include "compat/win32/state_root.h"
#include "hostplatform/platform_choice.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim {

zx::sim::PlatformServices& Services() {
  RequireExistingRoot();
  // The services object stays cached for the rest of the process.
  return *zx::sim::PlatformServices::Open(zx::platform::StateRoot());
}

zx::sim::PlatformServices& SimulatedServices(std::string_view what) {
  RequireExistingRoot();
  namespace hp = zx::hostplatform;
  std::string error;
  const auto choice = hp::LoadPlatformChoice(zx::platform::StateRoot(), error);
  if (!choice) throw Failure(error);
  if (choice->kind != hp::PlatformKind::kSimulated) {
    const char* source = choice->kind == hp::PlatformKind::kIpmi
                             ? "the ipmi platform (the server's management controller)"
                             : "the sensors platform (this machine's hardware monitors)";
    throw Failure("this root runs on " + std::string(source) + ", which gives the root its " +
                  std::string(what) +
                  ": the simulated platform's are not used and stay as they are ('zxsim "
                  "platform simulated' switches the root back)");
  }
  return Services();
}

}  // namespace zxsim
