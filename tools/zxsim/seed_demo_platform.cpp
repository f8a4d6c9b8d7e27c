// Seeding step: the demo platform's health driver, SMBIOS tables, ROM
// variables and management log.
#include "compat/win32/state_root.h"
#include "sim/demo_platform.h"
#include "tools/zxsim/platform_support.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim::seed_demo_platform {
namespace {

void SeedDemo() {
  std::string error;
  if (!zx::sim::SeedDemoPlatform(zx::platform::StateRoot(), error)) {
    throw Failure("cannot seed the demo platform: " + error);
  }
  // The agents that logged the demo's events advanced the change counters
  // as they did; with both counters set, the log reader can trust an
  // unchanged log-state stamp from the first requests on.
  AdvanceVolatileCounter(kSensorIndicationKey, kLogEventCounter);
  AdvanceVolatileCounter(kProcessorIndicationKey, kProcessorEventCounter);
}

ZXSIM_SEED_STEP(20, "demo platform (health driver, SMBIOS, ROM variables, management log)",
                SeedDemo);

}  // namespace
}  // namespace zxsim::seed_demo_platform
