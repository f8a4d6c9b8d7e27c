// Event class 2 (in progress).
#include "zxwmisys/mgmtlog/event_families.h"

namespace zx::mgmtlog {

void DescribeEnvironmentEvent(WORD /*code*/, const BYTE* /*data*/, char* /*buffer*/) {}

}  // namespace zx::mgmtlog
