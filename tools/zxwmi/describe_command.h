// `zxwmi describe`: the event decoder from the command line.
//
//   zxwmi describe CLASS CODE [HEX]   the description of one event
//   zxwmi describe -                  one event per input line "CLASS CODE [HEX]"
//
// CLASS and CODE are decimal; HEX is the variable data as pairs of
// hexadecimal digits (at most 228 bytes), copied into zero-filled data.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zx::zxwmi {

// Prints one description per event on `out`: as it stands followed by a line
// feed, or with `json` as one JSON string literal per line. `args` are the
// words after "describe". Returns the exit status: 0; 1 when a line of the
// batch was malformed (each one is reported on `err` and the batch goes on);
// 2 for a usage error (nothing is decoded).
int RunDescribeCommand(const std::vector<std::string>& args, bool json, std::istream& in,
                       std::ostream& out, std::ostream& err);

}  // namespace zx::zxwmi
