// Event class 10: messages of the power-on self test.
#include <string_view>

#include "zxwmisys/mgmtlog/event_families.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {

// Code 1: the message is the string from byte 1 (byte 0 is not read), with
// its white space collapsed; the collapsed text is never longer than the
// string, so a buffer of the description's size holds it.
void DescribePostEvent(WORD code, const BYTE* raw, char* buffer) {
  if (code != 1) return;
  TextBuffer<kDescriptionSize> message;
  CollapseWhitespace(message, EventData(raw).String(1));
  TextWriter out = DescriptionWriter(buffer);
  Fill(out, "POST Error: %s"_template, message);
}

}  // namespace zx::mgmtlog
