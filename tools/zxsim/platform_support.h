// Shared pieces of the simulated platform's command groups (device, fault,
// log, rom, smbios): the health store of the state root and number
// arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/health_store.h"

namespace zxsim {

// The simulated driver's store of the state root in force; the root must
// exist. The health driver is registered with the device layer, so the
// device can be opened afterwards.
zx::sim::HealthStore& PlatformStore();

// A number written in decimal or with 0x in front, at most `limit`.
// UsageError naming `what` otherwise.
std::uint32_t ParseNumberArgument(const std::string& text, std::uint32_t limit, const char* what);

}  // namespace zxsim
