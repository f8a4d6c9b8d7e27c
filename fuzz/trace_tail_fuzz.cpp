// The mutex trace log's trim: what it keeps of the file's tail, read back
// from a file anyone with write access to the log folder may have written.
//
// Input: the tail's bytes.
//
// Checked: the kept text is a suffix of the tail; with a CR in the tail it
// is exactly what follows the first CR (and the LF after it); without one
// the whole tail is kept.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zxwmisys/framework/trace_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string tail(reinterpret_cast<const char*>(bytes), size);
  const std::string kept = zx::framework::TrimmedTraceTail(tail);
  ZX_FUZZ_CHECK(kept.size() <= tail.size());
  ZX_FUZZ_CHECK(tail.compare(tail.size() - kept.size(), kept.size(), kept) == 0);
  const std::size_t cr = tail.find('\r');
  if (cr == std::string::npos) {
    ZX_FUZZ_CHECK(kept == tail);
  } else {
    std::size_t from = cr + 1;
    if (from < tail.size() && tail[from] == '\n') ++from;
    ZX_FUZZ_CHECK(kept == tail.substr(from));
  }
  return 0;
}
