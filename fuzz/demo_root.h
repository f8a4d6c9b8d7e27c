// A demo state root for the targets that run over the real object manager:
// made once per fuzzing process by this build's zxsim (`zxsim init`, which
// also registers this build's module), with the simulated health driver
// serving the module and the object manager started on this build's MOF
// files with the host's built-in providers.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cimom/object_manager.h"
#include "cimom/providers/builtin_providers.h"
#include "compat/com/activation.h"
#include "fuzz/fuzz_support.h"
#include "sim/health_device.h"

namespace zx::fuzz {

inline cimom::ObjectManager& DemoObjectManager() {
  struct Demo {
    std::unique_ptr<cimom::ObjectManager> manager;
    Demo() {
      const std::filesystem::path root = PrivateStateRoot() / "demo";
      const std::string init =
          std::string(ZX_ZXSIM) + " --root '" + root.string() + "' init > /dev/null";
      if (std::system(init.c_str()) != 0) Fail("zxsim init", __FILE__, __LINE__);
      platform::SetStateRoot(root);
      sim::RegisterHealthDriver();
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      cimom::ObjectManager::Options options;
      options.mof_folders = {ZX_MOF_BUILD_DIR};
      options.builtin_providers = cimom::BuiltinProviders();
      std::wstring error;
      if (FAILED(cimom::ObjectManager::Start(std::move(options), &manager, &error))) {
        Fail("the object manager did not start", __FILE__, __LINE__);
      }
    }
  };
  static Demo demo;
  return *demo.manager;
}

}  // namespace zx::fuzz
