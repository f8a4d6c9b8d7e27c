#include "tools/zxwmi/describe_plugin.h"

#include "tools/zxwmi/plugin_loader.h"

namespace zx::zxwmi {

const DescribeFunctions* LoadDescribe(std::string* error) {
  struct Loaded {
    const DescribeFunctions* functions = nullptr;
    std::string error;
  };
  static const Loaded loaded = [] {
    Loaded result;
    result.functions =
        LoadPluginTable<DescribeFunctions>(kDescribePluginName, kDescribeEntryPoint, &result.error);
    return result;
  }();
  if (loaded.functions == nullptr && error != nullptr) *error = loaded.error;
  return loaded.functions;
}

}  // namespace zx::zxwmi
