// `zxwmi describe` lives in a plugin of its own, libzxwmi_describe.so, with
// the event decoder: the decoder's template tables are large and hold
// pointers, so that every process linking them has the loader write them
// at start (a copy of each of their pages). Every other command runs
// without them; `describe` loads the plugin and stays with it.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zx::zxwmi {

// What the plugin gives, through the one function it exports.
struct DescribeFunctions {
  // RunDescribeCommand (describe_command.h).
  int (*run_describe)(const std::vector<std::string>& args, bool json, std::istream& in,
                      std::ostream& out, std::ostream& err);
};

// The exported function's name; it returns a DescribeFunctions*.
inline constexpr char kDescribeEntryPoint[] = "ZxwmiDescribeFunctions";
inline constexpr char kDescribePluginName[] = "libzxwmi_describe.so";

// The plugin's functions, loaded on first use; null with a reason when the
// plugin cannot be loaded.
const DescribeFunctions* LoadDescribe(std::string* error);

}  // namespace zx::zxwmi
