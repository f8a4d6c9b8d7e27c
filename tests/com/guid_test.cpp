/*
 * Checks conversion of GUIDs to and from text and bytes. Two text forms are kept apart: the class
 * and interface functions use upper-case digits in braces, while the UUID functions write
 * lower-case digits and refuse braces. Most tests compare against one sample built at compile
 * time, so a parser is checked against a value it did not produce itself. Text allocated by a
 * function goes back through the matching free call.
 */
#include "compat/com/guid.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "compat/com/activation.h"

namespace {

constexpr GUID kSample = zx::com::MakeGuid("{6B29FC40-CA47-1067-B31D-00DD010662DA}");
static_assert(kSample.Data1 == 0x6B29FC40 && kSample.Data2 == 0xCA47 && kSample.Data3 == 0x1067);
static_assert(kSample.Data4[0] == 0xB3 && kSample.Data4[7] == 0xDA);
// MakeGuid takes text without braces and in lower case, unlike CLSIDFromString, which refuses the
// unbraced form below.
static_assert(zx::com::MakeGuid("6b29fc40-ca47-1067-b31d-00dd010662da") == kSample);

TEST(Guid, BracedTextRoundTrips) {
  const wchar_t* texts[] = {
      L"{6B29FC40-CA47-1067-B31D-00DD010662DA}",
      L"{00000000-0000-0000-0000-000000000000}",
      L"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}",
      L"{00000323-0000-0000-C000-000000000046}",
  };
  for (const wchar_t* text : texts) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(text)));
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromString(text, &clsid), S_OK);
    // Room for 32 digits, 4 dashes, 2 braces and the terminator: 39 characters, which is also the
    // count returned.
    wchar_t buffer[39];
    ASSERT_EQ(StringFromGUID2(clsid, buffer, 39), 39);
    EXPECT_STREQ(buffer, text);
    EXPECT_EQ(zx::com::GuidToString(clsid), text);
  }
}

TEST(Guid, LowerCaseInputFormatsUpperCase) {
  IID iid{};
  ASSERT_EQ(IIDFromString(L"{6b29fc40-ca47-1067-b31d-00dd010662da}", &iid), S_OK);
  EXPECT_EQ(iid, kSample);
  EXPECT_EQ(zx::com::GuidToNarrowString(iid), "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
}

TEST(Guid, MalformedTextIsRefused) {
  const wchar_t* texts[] = {
      L"",
      L"{}",
      L"6B29FC40-CA47-1067-B31D-00DD010662DA",     // braces required here
      L"{6B29FC40-CA47-1067-B31D-00DD010662DA",    // no closing brace
      L"{6B29FC40-CA47-1067-B31D-00DD010662DA}x",  // trailing text
      L"{6B29FC40-CA47-1067-B31D00DD-010662DA}",   // dash misplaced
      L"{6B29FC4G-CA47-1067-B31D-00DD010662DA}",   // not a hex digit
      L"{ 6B29FC4-CA47-1067-B31D-00DD010662DA}",   // blank
      L"{+B29FC40-CA47-1067-B31D-00DD010662DA}",   // sign
      L"(6B29FC40-CA47-1067-B31D-00DD010662DA)",   // other brackets
      L"{6B29FC40-CA47-1067-B31D-00DD010662DA}{6B29FC40-CA47-1067-B31D-00DD010662DA}",
  };
  for (const wchar_t* text : texts) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(text)));
    // Starts from a value that is not null, so the check below proves that a failed parse clears
    // the output.
    CLSID clsid = kSample;
    EXPECT_EQ(CLSIDFromString(text, &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(clsid, GUID_NULL);
    IID iid = kSample;
    // The same bad text gives a different error code here than from CLSIDFromString.
    EXPECT_EQ(IIDFromString(text, &iid), E_INVALIDARG);
    EXPECT_EQ(iid, GUID_NULL);
  }
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromString(nullptr, &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromString(L"{6B29FC40-CA47-1067-B31D-00DD010662DA}", nullptr), E_INVALIDARG);
}

TEST(Guid, StringFromGUID2NeedsRoomForTheTerminator) {
  wchar_t buffer[39] = {L'x'};
  // One short of the 39 needed: the text would fit but its terminator would not.
  EXPECT_EQ(StringFromGUID2(kSample, buffer, 38), 0);
  EXPECT_EQ(buffer[0], L'x') << "nothing written into a short buffer";
  EXPECT_EQ(StringFromGUID2(kSample, nullptr, 39), 0);

  LPOLESTR allocated = nullptr;
  ASSERT_EQ(StringFromCLSID(kSample, &allocated), S_OK);
  EXPECT_STREQ(allocated, L"{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  CoTaskMemFree(allocated);
}

// The storage form keeps the first three fields little-endian, so the bytes
// read back from a table print with those fields reversed.
TEST(Guid, UuidToStringWritesTheStorageBytesAsNumbers) {
  // Bytes 00 11 22 33 read as a little-endian number give 33221100, and 44 55 give 5544. The last
  // eight bytes are no number and print in stored order.
  const std::array<std::uint8_t, 16> bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const UUID uuid = zx::com::GuidFromBytes(bytes);
  RPC_WSTR text = nullptr;
  ASSERT_EQ(UuidToStringW(&uuid, &text), RPC_S_OK);
  EXPECT_STREQ(text, L"33221100-5544-7766-8899-aabbccddeeff");
  EXPECT_EQ(zx::com::GuidToUuidString(uuid), text);
  EXPECT_EQ(zx::com::GuidToBytes(uuid), bytes);

  UUID parsed{};
  ASSERT_EQ(UuidFromStringW(text, &parsed), RPC_S_OK);
  EXPECT_EQ(parsed, uuid);
  // Takes the address of the pointer so that it can null it after freeing; the text must not be
  // used past this point.
  ASSERT_EQ(RpcStringFreeW(&text), RPC_S_OK);
  EXPECT_EQ(text, nullptr);

  wchar_t braced[] = L"{33221100-5544-7766-8899-aabbccddeeff}";
  EXPECT_EQ(UuidFromStringW(braced, &parsed), RPC_S_INVALID_STRING_UUID);
  EXPECT_EQ(UuidToStringW(&uuid, nullptr), RPC_S_INVALID_ARG);
}

TEST(Guid, HashAndEqualityTellGuidsApart) {
  GUID other = kSample;
  // Flips the lowest bit of the last byte, 0xDA to 0xDB, so a comparison or hash that skips the
  // tail would fail here.
  other.Data4[7] ^= 1;
  EXPECT_FALSE(other == kSample);
  EXPECT_TRUE(IsEqualGUID(kSample, kSample));
  EXPECT_NE(std::hash<GUID>{}(other), std::hash<GUID>{}(kSample));
}

}  // namespace
