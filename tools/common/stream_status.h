// The last check of every tool: did it read all of its standard input and
// did what it wrote reach its standard output? A read error (standard input
// is a folder, a device fails) looks like the end of the input to a reader,
// and a full disk, a closed pipe or /dev/full lose the output without the
// writer noticing until the buffers are flushed, so each main ends with
// FinishStreams.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace zx::tools {

// Flushes std::cout and stdout, then looks at both standard streams. On a
// read or write error prints "PROGRAM: cannot read the input: REASON" or
// "PROGRAM: cannot write the output: REASON" and answers 1 in place of a 0
// `status`; a failure the tool reported already keeps its own status.
inline int FinishStreams(const char* program, int status) {
  int result = status;
  if (std::ferror(stdin) != 0 || std::cin.bad()) {
    std::fprintf(stderr, "%s: cannot read the input\n", program);
    if (result == 0) result = 1;
  }
  errno = 0;
  std::cout.flush();
  const bool flushed = std::fflush(stdout) == 0;
  if (!flushed || !std::cout.good() || std::ferror(stdout) != 0) {
    const int error = errno;
    std::fprintf(stderr, "%s: cannot write the output: %s\n", program,
                 error != 0 ? std::strerror(error) : "write error");
    if (result == 0) result = 1;
  }
  return result;
}

}  // namespace zx::tools
