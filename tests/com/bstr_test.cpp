/*
 * Checks the BSTR functions and the Bstr wrapper that owns such a string. Lengths are expected to
 * come from the stored size, so embedded NULs and odd byte counts must survive allocation, copying
 * and adoption. Raw strings made by the Sys functions are freed by hand, while those handed to a
 * wrapper through Adopt, Attach or its address slot become the wrapper's to free.
 */
#include "compat/com/bstr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using zx::com::Bstr;

TEST(Bstr, LengthsCountCharactersAndBytes) {
  struct Case {
    const char* name;
    BSTR text;
    UINT chars;
    UINT bytes;
  };
  const wchar_t with_nul[] = {L'a', L'\0', L'b'};
  const Case cases[] = {
      {"plain", SysAllocString(L"abc"), 3, 3 * sizeof(wchar_t)},
      {"empty", SysAllocString(L""), 0, 0},
      {"embedded NUL", SysAllocStringLen(with_nul, 3), 3, 3 * sizeof(wchar_t)},
      {"zeroed", SysAllocStringLen(nullptr, 4), 4, 4 * sizeof(wchar_t)},
      {"odd bytes", SysAllocStringByteLen("xyzzy", 5), 1, 5},
      {"null", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SysStringLen(c.text), c.chars);
    EXPECT_EQ(SysStringByteLen(c.text), c.bytes);
    if (c.text != nullptr) {
      // A NUL wide character follows the content, even an odd byte count.
      const wchar_t nul = 0;
      // Compared as bytes because the terminator can be misaligned: in the five-byte case it
      // starts at offset 5.
      EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(c.text) + c.bytes, &nul, sizeof(nul)), 0);
    }
    SysFreeString(c.text);
  }
}

TEST(Bstr, EmbeddedNulsSurviveCopies) {
  const wchar_t raw[] = {L'x', L'\0', L'y', L'\0'};
  Bstr text(std::wstring_view(raw, 4));
  Bstr copy = text;
  ASSERT_EQ(copy.Length(), 4u);
  EXPECT_EQ(copy.View(), std::wstring_view(raw, 4));
  EXPECT_NE(copy.Get(), text.Get());

  BSTR bytes = SysAllocStringByteLen("\x01\x02\x03", 3);
  Bstr adopted = Bstr::Adopt(bytes);
  BSTR duplicate = adopted.Copy();
  ASSERT_EQ(SysStringByteLen(duplicate), 3u);
  EXPECT_EQ(std::memcmp(duplicate, "\x01\x02\x03", 3), 0);
  SysFreeString(duplicate);
}

TEST(Bstr, AllocationRefusesLengthsBeyondThirtyTwoBits) {
  // The odd-bytes case above, where 5 bytes make 1 character, implies a four-byte wchar_t. At that
  // size 0x40000000 characters need 2^32 bytes, one more than a 32-bit length can express.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x40000000u), nullptr);
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

TEST(Bstr, ReAllocMayReadFromTheStringItReplaces) {
  BSTR text = SysAllocString(L"hello world");
  // The source points into the string being replaced, so the new string must be complete before
  // the old one is freed.
  ASSERT_EQ(SysReAllocString(&text, text + 6), TRUE);
  EXPECT_STREQ(text, L"world");
  ASSERT_EQ(SysReAllocStringLen(&text, text, 3), TRUE);
  EXPECT_STREQ(text, L"wor");
  EXPECT_EQ(SysStringLen(text), 3u);
  EXPECT_EQ(SysReAllocString(nullptr, L"x"), FALSE);
  ASSERT_EQ(SysReAllocString(&text, nullptr), TRUE);
  EXPECT_EQ(text, nullptr);
  SysFreeString(nullptr);  // accepted
}

TEST(Bstr, WrapperOwnsExactlyOneString) {
  Bstr a(L"one");
  Bstr b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_TRUE(b == L"one");
  a = b;
  b = Bstr(L"two");
  EXPECT_EQ(a.Str(), L"one");
  EXPECT_EQ(b.Str(), L"two");
  BSTR detached = b.Detach();
  EXPECT_FALSE(b);
  b.Attach(detached);
  EXPECT_EQ(b.View(), L"two");
  // Frees "two" and exposes the slot, now null; a string stored through it belongs to b.
  BSTR* slot = b.ReleaseAndGetAddressOf();
  EXPECT_EQ(*slot, nullptr);
  *slot = SysAllocString(L"three");
  EXPECT_EQ(b.Str(), L"three");
  EXPECT_TRUE(Bstr(L"") && Bstr(L"").Length() == 0) << "empty text is not a null string";
}

}  // namespace
