#include "tools/zxsim/simulated_only.h"

#include <string>

#include "compat/win32/state_root.h"
#include "hostplatform/platform_choice.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim {
namespace {

namespace hp = zx::hostplatform;

// "ipmi (the server's management controller at bmc:623)".
std::string DescribePlatform(const hp::PlatformChoice& choice) {
  if (choice.kind == hp::PlatformKind::kSensors) {
    return "sensors (this machine's hardware monitors, no management controller)";
  }
  const hp::IpmiSettings& ipmi = choice.ipmi;
  if (ipmi.access == hp::IpmiAccess::kInband) {
    return "ipmi (the server's management controller, through the kernel's IPMI device)";
  }
  return "ipmi (the server's management controller at " + ipmi.host + ":" +
         std::to_string(ipmi.port) + ")";
}

}  // namespace

void RequireSimulatedPlatform(std::string_view what, const ServedElsewhere& instead) {
  RequireExistingRoot();
  std::string error;
  const auto choice = hp::LoadPlatformChoice(zx::platform::StateRoot(), error);
  if (!choice) throw Failure(error);
  if (choice->kind == hp::PlatformKind::kSimulated) return;
  const std::string_view served =
      choice->kind == hp::PlatformKind::kIpmi ? instead.ipmi : instead.sensors;
  throw Failure("this root's platform is " + DescribePlatform(*choice) +
                "; nothing on it reads the simulated " + std::string(what) + ": " +
                std::string(served) +
                ". Nothing was changed ('zxsim platform simulated' switches the root back)");
}

}  // namespace zxsim
