// The error reports of the node-controller boards (event class 37, codes
// 192 to 197), written into any writer: the family writes them into the
// description buffer, and tests into a larger one to see every detail byte.
#pragma once

#include "compat/com/types.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {

// Writes the text of error report `code` with its detail bytes (as many as
// byte 0 announces, never past the variable data). False, with nothing
// written, for any other code.
bool DescribeTorqErrorReport(WORD code, EventData data, TextWriter& out) noexcept;

}  // namespace zx::mgmtlog
