// zxsim register MODULE and zxsim unregister MODULE: load an in-process
// server and call its DllRegisterServer or DllUnregisterServer, as the
// platform's registration tool does; and the seeding step of `zxsim init`
// that registers the module built beside the tools (<bin>/../lib/
// ZXWmiSys.so), so that a fresh state root is ready to serve.
//
// The module runs inside this process against the state root in force, so
// what it writes lands in that root's registry. Output: one line naming the
// export and its result ("DllRegisterServer in X: S_OK (0x00000000)");
// a failing export makes the command fail with that line.
#include <dlfcn.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "compat/com/hresult.h"
#include "compat/win32/library.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim::module_commands {
namespace {

using ExportFunction = HRESULT (*)();

// Calls `export_name` of the library at `module`; the HRESULT it returned.
HRESULT CallExport(const std::string& module, const char* export_name) {
  // A path that names a file is loaded as that file (dlopen would search
  // the library path for a bare name).
  std::error_code ec;
  std::string path = module;
  if (std::filesystem::exists(module, ec)) path = std::filesystem::absolute(module, ec).string();
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    throw Failure("cannot load " + module + ": " + (reason != nullptr ? reason : "unknown error"));
  }
  struct Closer {
    void operator()(void* h) const { dlclose(h); }
  };
  const std::unique_ptr<void, Closer> library(handle);
  // POSIX lets a function pointer travel through the void* dlsym returns.
  const auto function = reinterpret_cast<ExportFunction>(dlsym(handle, export_name));
  if (function == nullptr) throw Failure(module + " exports no " + export_name);
  return function();
}

void RunExport(const std::string& module, const char* export_name) {
  RequireExistingRoot();
  const HRESULT hr = CallExport(module, export_name);
  const std::string line = std::string(export_name) + " in " + module + ": " + DescribeHresult(hr);
  if (FAILED(hr)) throw Failure(line);
  std::cout << line << "\n";
}

// The module of this build: <folder of zxsim>/../lib/ZXWmiSys.so, or the
// installed one in <folder of zxsim>/../lib/zxwmi/.
std::filesystem::path ModuleBesideTheTools() {
  std::vector<wchar_t> buffer(4096);
  const DWORD length =
      GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return {};
  const std::filesystem::path program(std::wstring(buffer.data(), length));
  std::error_code ec;
  const std::filesystem::path lib = program.parent_path() / ".." / "lib";
  std::filesystem::path built = std::filesystem::weakly_canonical(lib / "ZXWmiSys.so", ec);
  if (std::filesystem::exists(built, ec)) return built;
  const std::filesystem::path installed =
      std::filesystem::weakly_canonical(lib / "zxwmi" / "ZXWmiSys.so", ec);
  return std::filesystem::exists(installed, ec) ? installed : built;
}

// Without a module beside the tools (a build of the tools alone) the root
// is made all the same, and the user is told why nothing serves.
void SeedModuleRegistration() {
  const std::filesystem::path module = ModuleBesideTheTools();
  std::error_code ec;
  if (module.empty() || !std::filesystem::exists(module, ec)) {
    std::cerr << "zxsim: no module beside the tools ("
              << (module.empty() ? std::string("unknown folder") : module.string())
              << "); not registered\n";
    return;
  }
  const HRESULT hr = CallExport(module.string(), "DllRegisterServer");
  if (FAILED(hr)) {
    throw Failure("DllRegisterServer in " + module.string() + ": " + DescribeHresult(hr));
  }
}

void Setup(CLI::App& app) {
  for (const auto& [name, export_name, help] :
       {std::tuple{"register", "DllRegisterServer",
                   "Register an in-process server (its COM classes)"},
        std::tuple{"unregister", "DllUnregisterServer",
                   "Remove an in-process server's registration"}}) {
    auto* command = app.add_subcommand(name, help);
    auto module = std::make_shared<std::string>();
    command->add_option("MODULE", *module, "The server's shared library")->required();
    const char* exported = export_name;
    command->callback([module, exported] {
      const std::string path = *module;
      Select([path, exported] { RunExport(path, exported); });
    });
  }
}

ZXSIM_COMMAND_GROUP("module", Setup);
ZXSIM_SEED_STEP(90, "registered module", SeedModuleRegistration);

}  // namespace
}  // namespace zxsim::module_commands
