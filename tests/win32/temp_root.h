// A fresh platform state root for one test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "compat/win32/state_root.h"

namespace zx::test {

// Build it before touching any platform state, since the constructor is what redirects that state.
// Copying is deleted because two owners would remove the same folder.
class TempRoot {
 public:
  TempRoot() {
    // mkdtemp replaces the X characters in place, so afterwards pattern holds the real folder
    // name.
    std::string pattern = (std::filesystem::temp_directory_path() / "zxwin32-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
    zx::platform::SetStateRoot(path_);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  ~TempRoot() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zx::test
