// Globally unique identifiers: the 128-bit GUID with its two text forms.
//
// The braced form "{6B29FC40-CA47-1067-B31D-00DD010662DA}" names classes,
// interfaces and type libraries in the registry; the unbraced lower-case form
// is the one UuidToStringW writes. In both, the first three fields are written
// as numbers (most significant digit first), the last eight bytes in storage
// order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "compat/com/hresult.h"
#include "compat/com/types.h"

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

using IID = GUID;
using CLSID = GUID;
using UUID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPGUID = GUID*;
using LPCLSID = CLSID*;

constexpr bool IsEqualGUID(REFGUID a, REFGUID b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
constexpr bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
constexpr bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
constexpr bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }

inline constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_NULL = GUID_NULL;
inline constexpr CLSID CLSID_NULL = GUID_NULL;

namespace zx::com {

namespace detail {

constexpr int HexDigitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Reads `count` hex digits at `pos`; nullopt on any other character.
constexpr std::optional<std::uint32_t> ReadHex(std::wstring_view text, std::size_t pos,
                                               std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int digit = HexDigitValue(text[pos + i]);
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return value;
}

}  // namespace detail

// Parses the 36-character form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", with
// or without the surrounding braces, hex digits in either case. Anything
// else (other lengths, a missing brace or dash, a non-hex digit, blanks)
// gives nullopt.
constexpr std::optional<GUID> ParseGuid(std::wstring_view text) {
  if (text.size() == 38) {
    if (text.front() != L'{' || text.back() != L'}') return std::nullopt;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  if (text[8] != L'-' || text[13] != L'-' || text[18] != L'-' || text[23] != L'-') {
    return std::nullopt;
  }
  const auto d1 = detail::ReadHex(text, 0, 8);
  const auto d2 = detail::ReadHex(text, 9, 4);
  const auto d3 = detail::ReadHex(text, 14, 4);
  if (!d1 || !d2 || !d3) return std::nullopt;
  GUID guid{*d1, static_cast<std::uint16_t>(*d2), static_cast<std::uint16_t>(*d3), {}};
  constexpr std::array<std::size_t, 8> kBytePos{19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t i = 0; i < 8; ++i) {
    const auto byte = detail::ReadHex(text, kBytePos[i], 2);
    if (!byte) return std::nullopt;
    guid.Data4[i] = static_cast<std::uint8_t>(*byte);
  }
  return guid;
}

// Narrow overload so that GUID literals can be written in plain text.
constexpr std::optional<GUID> ParseGuid(std::string_view text) {
  if (text.size() > 38) return std::nullopt;
  std::array<wchar_t, 38> wide{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
  }
  return ParseGuid(std::wstring_view(wide.data(), text.size()));
}

// Compile-time GUID literal: `static constexpr IID kIid = MakeGuid("{...}")`.
// Malformed text is a compile error.
consteval GUID MakeGuid(std::string_view text) {
  const auto guid = ParseGuid(text);
  if (!guid) throw "malformed GUID text";
  return *guid;
}

// Reads a GUID from its 16-byte storage form: the first three fields
// little-endian, as UUIDs are stored in SMBIOS tables (SMBIOS 7.2.1) and in
// memory on this platform.
GUID GuidFromBytes(std::span<const std::uint8_t, 16> bytes);
std::array<std::uint8_t, 16> GuidToBytes(REFGUID guid);

// "{6B29FC40-CA47-1067-B31D-00DD010662DA}": braced, upper case, 38 characters.
std::wstring GuidToString(REFGUID guid);
// "6b29fc40-ca47-1067-b31d-00dd010662da": unbraced, lower case, 36 characters.
std::wstring GuidToUuidString(REFGUID guid);
// Narrow braced upper-case form, for log lines and registry key names.
std::string GuidToNarrowString(REFGUID guid);

struct GuidHash {
  std::size_t operator()(REFGUID guid) const noexcept;
};

}  // namespace zx::com

template <>
struct std::hash<GUID> : zx::com::GuidHash {};

// Parses the braced form only. Bad text: CO_E_CLASSSTRING, *clsid set to
// GUID_NULL.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
// Parses the braced form only. Bad text: E_INVALIDARG, *iid set to GUID_NULL.
HRESULT IIDFromString(LPCOLESTR text, LPGUID iid);
// Writes the braced upper-case form; returns the characters written including
// the terminating NUL (39), or 0 when the buffer holds fewer than 39.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int capacity);
// Allocates the braced form with CoTaskMemAlloc; the caller frees it with
// CoTaskMemFree.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
HRESULT StringFromIID(REFIID iid, LPOLESTR* text);

using RPC_STATUS = LONG;
using RPC_WSTR = wchar_t*;
inline constexpr RPC_STATUS RPC_S_OK = 0;
inline constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
inline constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
inline constexpr RPC_STATUS RPC_S_INVALID_STRING_UUID = 1705;

// Allocates the unbraced lower-case 36-character form; free it with
// RpcStringFreeW. A null uuid formats GUID_NULL.
RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text);
// Parses the unbraced form; a null text gives GUID_NULL.
RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid);
// Frees a string from UuidToStringW and sets the pointer to null.
RPC_STATUS RpcStringFreeW(RPC_WSTR* text);
