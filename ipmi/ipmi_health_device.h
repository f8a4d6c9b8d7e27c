// The health device "VrqHlth" of the IPMI platform: the same channel, the
// same requests and replies as the simulated driver (sim/health_driver.h),
// answered from the controller. The log requests go to the platform's
// event-log index; ROM variables answer "no variable" (IPMI has none), a
// write fails as a ROM write fails; physical memory holds the host's SMBIOS
// tables. A request the controller cannot answer fails the DeviceIoControl
// call (ERROR_GEN_FAILURE), as a failing driver does.
#pragma once

#include <memory>

#include "compat/win32/devices.h"

namespace zx::ipmi {

class IpmiPlatform;

std::shared_ptr<zx::platform::DeviceBackend> MakeIpmiHealthDevice(
    std::shared_ptr<IpmiPlatform> platform);

}  // namespace zx::ipmi
