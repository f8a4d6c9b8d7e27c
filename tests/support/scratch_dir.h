// Scratch folders for tests and fuzz targets.
//
// ScratchDir is a fresh, private folder under the temporary folder, removed
// with everything in it when the object goes. ScratchRoot is one made the
// process's platform state root for the object's life: registry connections
// to the root in force are closed before the switch and again after, and the
// root in force before comes back at the end, so a test leaves nothing open
// on a folder that is about to vanish.
#pragma once

#include <filesystem>
#include <string_view>

namespace zx::test {

class ScratchDir {
 public:
  // `label` starts the folder's name, to tell leftovers apart. Throws
  // std::system_error when no folder can be made.
  explicit ScratchDir(std::string_view label = "zxtest");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScratchRoot : public ScratchDir {
 public:
  explicit ScratchRoot(std::string_view label = "zxroot");
  ~ScratchRoot();
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace zx::test
