// zxmofc OUTPUT FOLDER...: compiles the MOF files of the folders into the
// precompiled repository OUTPUT (cimom/repository_image.h), as the build
// does for the repository's own folder. Exit status 0 on success, 1 with
// the reason on the standard error stream.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cimom/repository_image.h"
#include "compat/win32/text.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: zxmofc OUTPUT FOLDER...\n";
    return 2;
  }
  std::vector<std::filesystem::path> folders(argv + 2, argv + argc);
  std::wstring error;
  if (!zx::cimom::RepositoryImage::Write(folders, argv[1], &error)) {
    std::cerr << "zxmofc: " << zx::text::ToUtf8(error) << "\n";
    return 1;
  }
  return 0;
}
