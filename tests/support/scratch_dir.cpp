#include "tests/support/scratch_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "compat/win32/registry.h"
#include "compat/win32/state_root.h"

namespace zx::test {

ScratchDir::ScratchDir(std::string_view label) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(label) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScratchRoot::ScratchRoot(std::string_view label)
    : ScratchDir(label), previous_(platform::StateRoot()) {
  platform::CloseRegistryConnections();
  platform::SetStateRoot(path());
}

ScratchRoot::~ScratchRoot() {
  platform::CloseRegistryConnections();
  platform::SetStateRoot(previous_);
}

}  // namespace zx::test
