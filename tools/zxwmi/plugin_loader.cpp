#include "tools/zxwmi/plugin_loader.h"

#include <dlfcn.h>

#include "compat/win32/library.h"

namespace zx::zxwmi {

void* LoadPluginEntry(const char* file, const char* entry_point, std::string* error) {
  void* handle =
      ::dlopen((zx::platform::PrivateLibraryFolder() / file).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    *error = why != nullptr ? why : "cannot load " + std::string(file);
    return nullptr;
  }
  void* entry = ::dlsym(handle, entry_point);
  if (entry == nullptr) *error = std::string(file) + " lacks " + entry_point;
  return entry;
}

}  // namespace zx::zxwmi
