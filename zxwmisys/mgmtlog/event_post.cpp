// Event class 10: messages of the power-on self test.
#include <string_view>

#include "zxwmisys/mgmtlog/event_families.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {

// Code 1: "POST Error: %s" with the string from byte 1 (byte 0 is not read),
// its white space collapsed straight into the description.
void DescribePostEvent(WORD code, const BYTE* raw, char* buffer) {
  if (code != 1) return;
  TextWriter out = DescriptionWriter(buffer);
  out.Append("POST Error: ");
  CollapseWhitespace(out, EventData(raw).String(1));
}

}  // namespace zx::mgmtlog
