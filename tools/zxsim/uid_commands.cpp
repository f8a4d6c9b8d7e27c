// zxsim uid [STATE] [--lights N]: the unit-identification light. STATE is
// the light's own state code (1 on, 2 off, 4 blinking; 0 to 255 are
// accepted, as a faulty light may report anything); without it the state
// is shown.
#include <iostream>
#include <memory>
#include <optional>

#include "tools/zxsim/platform_support.h"
#include "tools/zxsim/services_support.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim::uid_commands {
namespace {

constexpr std::uint32_t kMaxLights = 8;

constexpr ServedElsewhere kLightElsewhere{
    "the light is the chassis identify light (LocationIndicator of zxwmi enum "
    "ZX_WinComputerSystem shows it; a put of LocationIndicator switches it)",
    "this platform has no identification light (LocationIndicator 0)"};

struct Args {
  std::optional<std::string> state;
  std::optional<std::string> lights;
};

void Run(const Args& args) {
  auto& services = SimulatedServices("identification light", kLightElsewhere);
  if (args.lights) {
    services.SetUidLightCount(ParseNumberArgument(*args.lights, kMaxLights, "--lights"));
  }
  if (args.state) {
    services.SetUidLightState(
        static_cast<std::uint8_t>(ParseNumberArgument(*args.state, 0xFF, "STATE")));
  }
  const std::uint8_t state = services.UidLightState();
  std::cout << "identification light: " << zx::sim::UidLightStateName(state) << " ("
            << static_cast<unsigned>(state) << "), " << services.UidLightCount() << " light(s)\n";
}

void Setup(CLI::App& app) {
  auto args = std::make_shared<Args>();
  auto* uid = app.add_subcommand(
      "uid", "Set or show the unit-identification light (simulated platform only)");
  uid->add_option("STATE", args->state, "UIDLightState, 0 to 255 (1 on, 2 off, 4 blinking)");
  uid->add_option("--lights", args->lights, "How many lights the platform reports (0 to 8)");
  uid->callback([args] {
    const Args copy = *args;
    Select([copy] { Run(copy); });
  });
}

ZXSIM_COMMAND_GROUP("uid", Setup);

}  // namespace
}  // namespace zxsim::uid_commands
