// zxsim device present|absent|status: whether the platform has its health
// driver. Programs that open \\.\VrqHlth see the change at their next open;
// a change advances ZX_IndicationToLogEvent, so that long-running hosts
// open it again. The simulated platform's device only: on another platform
// these commands refuse.
#include <iostream>

#include "compat/win32/state_root.h"
#include "sim/health_device.h"
#include "tools/zxsim/platform_support.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim::device_commands {
namespace {

constexpr char kDevice[] = "health device";
constexpr ServedElsewhere kDeviceElsewhere{
    "the health device answers from the controller ('zxsim platform show' says how it is "
    "reached)",
    "the health device answers from the root's own log index ('zxsim platform show')"};

void SetPresent(bool present) {
  auto& store = SimulatedStore(kDevice, kDeviceElsewhere);
  const bool before = store.DevicePresent();
  store.SetDevicePresent(present);
  std::cout << "health device " << (present ? "present" : "absent") << "\n";
  if (before != present) {
    SignalLogReaders(std::string("the health device was made ") + (present ? "present" : "absent"));
  }
}

void Status() {
  auto& store = SimulatedStore(kDevice, kDeviceElsewhere);
  const bool opens = zx::sim::HealthDevicePresent(zx::platform::StateRoot());
  std::cout << "health device " << (store.DevicePresent() ? "present" : "absent");
  if (store.DevicePresent() && !opens) std::cout << " (held absent by a fault switch)";
  std::cout << "\nSMBIOS tables: " << (store.UseHostSmbios() ? "the host's" : "simulated image")
            << "\n";
}

void Setup(CLI::App& app) {
  auto* device = app.add_subcommand(
      "device", "Make the health driver present or absent (simulated platform only)");
  device->require_subcommand(1);
  device->add_subcommand("present", "The health device can be opened")->callback([] {
    Select([] { SetPresent(true); });
  });
  device->add_subcommand("absent", "The health device cannot be opened")->callback([] {
    Select([] { SetPresent(false); });
  });
  device->add_subcommand("status", "Show whether the device opens and which tables it shows")
      ->callback([] { Select(Status); });
}

ZXSIM_COMMAND_GROUP("device", Setup);

}  // namespace
}  // namespace zxsim::device_commands
