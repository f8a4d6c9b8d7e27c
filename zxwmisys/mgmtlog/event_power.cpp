// Event class 11 (in progress).
#include "zxwmisys/mgmtlog/event_families.h"

namespace zx::mgmtlog {

void DescribePowerEvent(WORD /*code*/, const BYTE* /*data*/, char* /*buffer*/) {}

}  // namespace zx::mgmtlog
