// A mixed corpus of management-log events for the decoder's benchmark: every
// family, every enclosure kind, strings and remarks present.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compat/com/types.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::bench {

// One event: its fixed bytes from offset 0, then its strings one after the
// other, each with its NUL.
struct CorpusRecord {
  WORD event_class;
  WORD code;
  std::vector<int> bytes;
  std::vector<std::string> strings = {};
};

// An event laid out as the decoder reads it.
struct CorpusEvent {
  WORD event_class;
  WORD code;
  std::array<BYTE, mgmtlog::kEventDataSize> data;
};

std::span<const CorpusRecord> DecoderCorpus();
std::vector<CorpusEvent> BuildCorpus(std::span<const CorpusRecord> records);

// The description of each corpus record, in the corpus's order, cut into the
// pieces a template fill appends: the literal texts of its template and its
// arguments already formatted (an empty piece left out). Concatenated they
// are the description; the floor benchmark checks that they still are.
std::span<const std::vector<std::string_view>> DecoderCorpusPieces();

}  // namespace zx::bench
