#include "compat/win32/state_root.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zx::platform {
namespace {

std::mutex& RootMutex() {
  static std::mutex mutex;
  return mutex;
}

std::filesystem::path& ChosenRoot() {
  static std::filesystem::path root;
  return root;
}

std::filesystem::path DefaultRoot() {
  if (const char* env = std::getenv("ZXWMI_ROOT"); env != nullptr && *env != '\0') {
    return std::filesystem::path(env);
  }
  if (const char* required = std::getenv("ZXWMI_REQUIRE_ROOT");
      required != nullptr && *required != '\0') {
    // A host (or a test run) that must never touch a home folder's root.
    std::fputs(
        "zxwmi: no state root was chosen (--root, ZXWMI_ROOT) and ZXWMI_REQUIRE_ROOT "
        "forbids the default one\n",
        stderr);
    std::abort();
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "state" / "zxwmi";
  }
  return std::filesystem::path(".zxwmi");
}

}  // namespace

std::filesystem::path StateRoot() {
  std::lock_guard lock(RootMutex());
  if (ChosenRoot().empty()) ChosenRoot() = std::filesystem::absolute(DefaultRoot());
  return ChosenRoot();
}

void SetStateRoot(const std::filesystem::path& root) {
  std::lock_guard lock(RootMutex());
  ChosenRoot() = std::filesystem::absolute(root);
}

}  // namespace zx::platform
