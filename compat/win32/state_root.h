// The platform state root: the one folder under which the stand-in keeps
// everything a process touches (registry hives, lock files, mapped files,
// simulated devices, the diagnostic log). Several processes given the same
// root share one world.
#pragma once

#include <filesystem>

namespace zx::platform {

// The root in force: the one set by SetStateRoot, else $ZXWMI_ROOT, else
// ~/.local/state/zxwmi. The folder is not created here. With
// $ZXWMI_REQUIRE_ROOT set (non-empty), falling back to the home folder's root
// aborts the process instead: the test programs set it so that no code path
// can reach the root of whoever runs them.
std::filesystem::path StateRoot();

// Chooses the root for this process (the tools' --root option). Call it
// before the first use of any platform facility.
void SetStateRoot(const std::filesystem::path& root);

}  // namespace zx::platform
