// Small fixtures for the decoder's tests: variable data written as bytes and
// strings, and tables of (class, code, data, expected text, expected result).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "zxwmisys/mgmtlog/event_decoder.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog::testing {

// Variable data: the bytes given from offset 0, then each string added with
// `Str` and its NUL, one after the other; the rest zero.
class EventBytes {
 public:
  EventBytes(std::initializer_list<int> bytes = {}) {
    for (int b : bytes) Put(static_cast<BYTE>(b));
  }
  EventBytes&& Str(std::string_view text) && {
    for (char c : text) Put(static_cast<BYTE>(c));
    Put(0);
    return std::move(*this);
  }
  EventBytes& Str(std::string_view text) & {
    for (char c : text) Put(static_cast<BYTE>(c));
    Put(0);
    return *this;
  }
  // Fills from the current end to the end of the block with `c` (no NUL).
  EventBytes&& FillTo(char c) && {
    while (size_ < bytes_.size()) Put(static_cast<BYTE>(c));
    return std::move(*this);
  }
  const BYTE* data() const { return bytes_.data(); }
  std::size_t size() const { return size_; }

 private:
  void Put(BYTE b) {
    if (size_ < bytes_.size()) bytes_[size_++] = b;
  }
  std::array<BYTE, kEventDataSize> bytes_{};
  std::size_t size_ = 0;
};

struct EventCase {
  WORD event_class;
  WORD code;
  EventBytes data;
  std::string text;
  int result = 1;
};

// The description in a 256-byte buffer as the log reader passes it.
inline std::string Describe(WORD event_class, WORD code, const EventBytes& data,
                            int* result = nullptr) {
  char buffer[kDescriptionSize];
  std::memset(buffer, 'x', sizeof buffer);
  const int r = DescribeEvent(event_class, code, data.data(), buffer, sizeof buffer);
  if (result != nullptr) *result = r;
  return std::string(buffer);
}

inline void ExpectCases(std::span<const EventCase> cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const EventCase& c = cases[i];
    int result = -1;
    EXPECT_EQ(Describe(c.event_class, c.code, c.data, &result), c.text)
        << "case " << i << ": class " << c.event_class << ", code " << c.code;
    EXPECT_EQ(result, c.result) << "case " << i << ": class " << c.event_class << ", code "
                                << c.code;
  }
}

// The same for a table written in place: ExpectCases({{...}, {...}}).
inline void ExpectCases(std::initializer_list<EventCase> cases) {
  ExpectCases(std::span<const EventCase>(cases.begin(), cases.size()));
}

}  // namespace zx::mgmtlog::testing
