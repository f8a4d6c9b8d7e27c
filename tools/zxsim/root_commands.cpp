// zxsim init [--empty] and zxsim reboot.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <system_error>

#include "compat/win32/environment.h"
#include "compat/win32/files.h"
#include "compat/win32/registry.h"
#include "compat/win32/state_root.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim::root_commands {
namespace {

// Marks a folder as a state root made by init, so that re-creating one never
// erases a folder that is something else.
constexpr const char* kMarker = ".zxwmi-root";

bool LooksLikeStateRoot(const std::filesystem::path& root) {
  std::error_code ec;
  if (std::filesystem::exists(root / kMarker, ec)) return true;
  // A root made by the platform layer itself, before any init.
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name != "registry" && name != "run" && name.rfind("drive_", 0) != 0) return false;
  }
  return !ec;
}

void MakeFolder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw Failure("cannot create " + path.string() + ": " + ec.message());
}

void MakePlatformFolder(const std::wstring& platform_path) {
  const auto mapped = zx::platform::MapPath(platform_path);
  if (!mapped) throw Failure("the folder " + Narrow(platform_path) + " lies outside the root");
  MakeFolder(*mapped);
}

void Init(bool empty) {
  const std::filesystem::path root = zx::platform::StateRoot();
  std::error_code ec;
  if (std::filesystem::exists(root, ec)) {
    if (!std::filesystem::is_directory(root, ec)) {
      throw Failure(root.string() + " exists and is not a folder");
    }
    if (!std::filesystem::is_empty(root, ec) && !LooksLikeStateRoot(root)) {
      throw Failure("refusing to re-create " + root.string() +
                    ": it is not empty and not a state root (no " + kMarker + ")");
    }
    zx::platform::CloseRegistryConnections();
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
      std::error_code removed;
      std::filesystem::remove_all(entry.path(), removed);
      if (removed)
        throw Failure("cannot clear " + entry.path().string() + ": " + removed.message());
    }
  }
  MakeFolder(root);
  std::ofstream(root / kMarker) << "state root of the simulated platform\n";
  MakeFolder(root / "registry");
  MakeFolder(root / "run" / "locks");
  const std::wstring windows = zx::platform::WindowsDirectory();
  MakePlatformFolder(windows + L"\\System32\\wbem\\logs");
  MakePlatformFolder(
      zx::platform::EnvironmentVariable(L"ProgramFiles").value_or(L"C:\\Program Files"));
  // Opening the registry makes both hives.
  HKEY key = nullptr;
  if (const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key);
      status != ERROR_SUCCESS) {
    throw Failure("cannot create the registry hives: " + ErrorText(static_cast<DWORD>(status)));
  }
  RegCloseKey(key);
  if (!empty) {
    for (const SeedStepEntry& seed : SeedSteps()) {
      seed.step();
      std::cout << "seeded: " << seed.name << "\n";
    }
  }
  // Seeding wrote much; the next process to start should not replay it.
  zx::platform::CheckpointRegistry();
  std::cout << "state root ready: " << root.string() << "\n";
}

void Reboot() {
  RequireExistingRoot();
  if (const LSTATUS status = zx::platform::ResetVolatileState(); status != ERROR_SUCCESS) {
    throw Failure("cannot make the volatile hive " +
                  (zx::platform::StateRoot() / "run" / "volatile.db").string() +
                  " anew: " + ErrorText(static_cast<DWORD>(status)));
  }
  std::cout << "volatile state dropped\n";
}

void Setup(CLI::App& app) {
  auto* init = app.add_subcommand(
      "init", "Create (or re-create) a state root: folders, hives and the demo platform");
  auto empty = std::make_shared<bool>(false);
  init->add_flag("--empty", *empty, "Leave out the demo platform");
  init->callback([empty] {
    const bool leave_out = *empty;
    Select([leave_out] { Init(leave_out); });
  });
  auto* reboot = app.add_subcommand(
      "reboot", "Drop the volatile hive and everything volatile, as a restart would");
  reboot->callback([] { Select(Reboot); });
}

ZXSIM_COMMAND_GROUP("root", Setup);

}  // namespace
}  // namespace zxsim::root_commands
