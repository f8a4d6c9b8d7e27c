// The one function libzxwmi_describe.so exports (describe_plugin.h).
#include "tools/zxwmi/describe_command.h"
#include "tools/zxwmi/describe_plugin.h"

extern "C" const zx::zxwmi::DescribeFunctions* ZxwmiDescribeFunctions() {
  static const zx::zxwmi::DescribeFunctions functions{&zx::zxwmi::RunDescribeCommand};
  return &functions;
}
