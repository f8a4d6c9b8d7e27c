// The platform object of a state root, as its etc/platform.conf chooses
// (hostplatform/platform_choice.h): the simulated platform, or the server's
// management controller over IPMI. Host programs reach the platform only
// through this and the health device it registers.
#pragma once

#include <filesystem>
#include <memory>

#include "hostplatform/platform_backend.h"

namespace zx::backends {

// The platform of `root`. One object per root and process, made anew when
// the root's choice changes (a controller's connection and its change agent
// live as long as the object). Throws hostplatform::PlatformError when the
// choice cannot be read or the chosen platform cannot be set up.
std::shared_ptr<hostplatform::PlatformBackend> PlatformFor(const std::filesystem::path& root);

// The platform of the state root in force (compat/win32/state_root.h).
std::shared_ptr<hostplatform::PlatformBackend> CurrentPlatform();

// Registers "VrqHlth" with the Win32 stand-in: every open reaches the
// health device of the platform of the state root in force at that moment.
// A platform that cannot be set up refuses the open. Idempotent.
void RegisterHealthDevice();

// Starts the change agents of the platform of the state root in force, and
// of every platform made from now on: the IPMI platform's event-log and
// sensor watcher (the simulated platform's tools advance the counters
// themselves). For long-running hosts such as zxcimd.
void StartChangeAgents();

}  // namespace zx::backends
