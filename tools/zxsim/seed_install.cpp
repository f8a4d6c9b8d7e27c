// Seeding step: what an installation of the management stack leaves in the
// registry before anything runs. The configuration key and the owner-data
// key are persistent, so that the volatile counter keys other components
// create later hang below a persistent key, and owner data can be stored.
#include "compat/win32/registry.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim::seed_install {
namespace {

void SeedInstallKeys() {
  for (const wchar_t* path : {L"SOFTWARE\\Tessaline\\WBEM",
                              L"SOFTWARE\\Tessaline\\WBEM\\Server_NV\\ZX_WinComputerSystem"}) {
    HKEY key = nullptr;
    const LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                        nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
      throw Failure("cannot create HKLM\\" + Narrow(path) + ": " +
                    ErrorText(static_cast<DWORD>(status)));
    }
    RegCloseKey(key);
  }
}

ZXSIM_SEED_STEP(10, "installed registry keys", SeedInstallKeys);

}  // namespace
}  // namespace zxsim::seed_install
