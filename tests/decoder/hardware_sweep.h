// A sweep over every code of an event class with variable data that leave no
// NUL where a string is expected: the description stays inside its buffer
// and ends with its NUL, and, because the data sit in a heap block of exactly
// the variable data's size, the address sanitizer reports any read past them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zxwmisys/mgmtlog/event_decoder.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog::testing {

inline void ExpectEveryCodeStaysInBounds(WORD event_class) {
  for (const int fill : {0x00, 0x20, 0x78, 0xFF}) {
    const std::vector<BYTE> data(kEventDataSize, static_cast<BYTE>(fill));
    for (unsigned code = 0; code <= 64; ++code) {
      char buffer[kDescriptionSize + 1];
      std::memset(buffer, '#', sizeof buffer);
      const int result = DescribeEvent(event_class, static_cast<WORD>(code), data.data(), buffer,
                                       kDescriptionSize);
      EXPECT_TRUE(result == 0 || result == 1);
      EXPECT_NE(std::memchr(buffer, '\0', kDescriptionSize), nullptr)
          << "class " << event_class << ", code " << code << ", fill " << fill;
      EXPECT_EQ(buffer[kDescriptionSize], '#') << "wrote past the buffer";
    }
  }
}

}  // namespace zx::mgmtlog::testing
