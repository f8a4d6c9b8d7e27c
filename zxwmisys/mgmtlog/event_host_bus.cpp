// Event class 6. Placeholder so that the decoder links: it writes nothing,
// so every event of the class gets the dispatcher's generic text until the
// family's templates land here.
#include "zxwmisys/mgmtlog/event_families.h"

namespace zx::mgmtlog {

void DescribeHostBusEvent(WORD /*code*/, const BYTE* /*data*/, char* /*buffer*/) {}

}  // namespace zx::mgmtlog
