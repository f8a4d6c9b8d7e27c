// The batch form of `zxwmi describe -`: one event per input line.
//
// Input: a flag byte (bit 0: JSON output), then the lines.
//
// Checked: the status is 0 or 1 (1 exactly when some line was reported on
// the error stream); with JSON every output line is one JSON string and
// there are no more of them than input lines (the plain form prints a
// description as it stands, line feeds from the event data included).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tools/zxwmi/describe_command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  zx::fuzz::Input input(bytes, size);
  const bool json = (input.Byte() & 1) != 0;
  const auto rest = input.Rest();
  const std::string batch(rest.begin(), rest.end());
  std::istringstream in(batch);
  std::ostringstream out;
  std::ostringstream err;
  const int status = zx::zxwmi::RunDescribeCommand({"-"}, json, in, out, err);
  ZX_FUZZ_CHECK(status == 0 || status == 1);
  ZX_FUZZ_CHECK((status == 1) == !err.str().empty());
  std::size_t input_lines = 0;
  for (char c : batch) input_lines += c == '\n';
  if (!batch.empty() && batch.back() != '\n') ++input_lines;
  std::istringstream produced(out.str());
  std::string line;
  std::size_t descriptions = 0;
  while (std::getline(produced, line)) {
    ++descriptions;
    ZX_FUZZ_CHECK(line.size() < 256 || json);
    if (json) {
      const auto parsed = nlohmann::json::parse(line, nullptr, false);
      ZX_FUZZ_CHECK(parsed.is_string());
    }
  }
  if (json) ZX_FUZZ_CHECK(descriptions <= input_lines);
  if (!out.str().empty()) ZX_FUZZ_CHECK(out.str().back() == '\n');
  return 0;
}
