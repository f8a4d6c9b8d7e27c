// zxwmi: see zxwmi.h. Settings from the environment:
//   ZXWMI_ROOT        the state root when --root is not given
//   ZXWMI_EXTRA_MOF   folders (separated by ':') of further MOF files that
//                     the embedded object manager compiles after its own
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tools/common/stream_status.h"
#include "tools/zxwmi/zxwmi.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  zx::zxwmi::Settings settings;
  if (const char* extra = std::getenv("ZXWMI_EXTRA_MOF"); extra != nullptr) {
    std::string list(extra);
    std::size_t start = 0;
    while (start <= list.size()) {
      const std::size_t colon = std::min(list.find(':', start), list.size());
      if (colon > start) settings.extra_mof_folders.emplace_back(list.substr(start, colon - start));
      start = colon + 1;
    }
  }
  settings.remote = zx::zxwmi::DefaultRemoteConnector();
  settings.service = zx::zxwmi::DefaultServiceConnector();
  return zx::tools::FinishStreams(
      "zxwmi", zx::zxwmi::RunZxwmi(args, std::cin, std::cout, std::cerr, settings));
}
