// The other process of the cross-process tests of the shared services.
//
//   framework_test_helper ROOT log TAG COUNT
//       initialises a diagnostic log on ROOT as the module does and writes
//       COUNT Information lines "TAG <i>" under the label "Helper::Run".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "zxwmisys/framework/common_log.h"

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[2]) != "log") return 2;
  zx::platform::SetStateRoot(argv[1]);
  const std::wstring tag = zx::text::FromUtf8(argv[3]);
  const long count = std::strtol(argv[4], nullptr, 10);
  zx::framework::CCommonLog log;
  if (log.LogInit(zx::framework::kLogName, zx::framework::kLogModuleLabel) != 0) return 3;
  for (long i = 0; i < count; ++i) {
    if (log.Write(zx::framework::kLogInformation, L"Helper::Run", L"%ls %ld", tag.c_str(), i) !=
        0) {
      return 4;
    }
  }
  return 0;
}
