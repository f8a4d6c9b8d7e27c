// The event decoder: one management-log record in, one line of English out.
//
// A pure function of its arguments: no input or output, no state, no lock, no
// heap. Any number of threads may call it at once.
#pragma once

#include "compat/com/types.h"

namespace zx::mgmtlog {

// Decodes the record in `record` (kRecordSize bytes, zero past the record's
// end): class at offset 8, code at offset 10, variable data from offset 28.
int GetEventDescription(const BYTE* record, char* buffer, DWORD length) noexcept;

// Writes the description of one event into `buffer` (all `length` bytes are
// zeroed first; the text is cut to length - 1 characters and NUL-terminated).
// `data` points to kEventDataSize readable bytes (null reads as zeros).
// Returns 1 when class and code produced a description, 0 when the generic
// "Unknown Event (Class %d, Code %d)" text was written instead.
int DescribeEvent(WORD event_class, WORD code, const BYTE* data, char* buffer,
                  DWORD length) noexcept;

}  // namespace zx::mgmtlog
