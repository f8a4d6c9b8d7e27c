// Every text the decoder prints for the benchmark's corpus and a sweep of
// every class and code stays as it was when golden_descriptions.txt was
// written (see golden_records.h for the records and the file's lines).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/decoder/golden_records.h"

namespace zx::mgmtlog::golden {
namespace {

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(GoldenDescriptionsTest, EveryTextAsWritten) {
  const std::vector<std::string> expected =
      ReadLines(ZX_SOURCE_DIR "/tests/decoder/golden_descriptions.txt");
  ASSERT_FALSE(expected.empty()) << "golden_descriptions.txt not found";
  const std::vector<std::string> actual = GoldenFileLines();
  int differences = 0;
  for (std::size_t i = 0; i < expected.size() && i < actual.size() && differences < 20; ++i) {
    if (actual[i] != expected[i]) {
      ++differences;
      ADD_FAILURE() << "line " << i + 1 << "\n  expected: " << expected[i]
                    << "\n  actual:   " << actual[i];
    }
  }
  EXPECT_EQ(actual.size(), expected.size());
  EXPECT_EQ(actual.back(), expected.back()) << "the digest over all records";
}

}  // namespace
}  // namespace zx::mgmtlog::golden
