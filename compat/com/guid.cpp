/*
 * Converts GUIDs between the struct, a 16-byte storage form and text, and hashes them. Shared
 * private formatters produce the text, and a bounded parser screens braced input before ParseGuid
 * reads the digits. The C-style functions at the end wrap these, adding argument checks, status
 * codes and buffer ownership. Allocated strings come from two different allocators, so each must
 * go back through its matching free function.
 */
#include "compat/com/guid.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

#include "compat/com/activation.h"

namespace zx::com {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Writes the 36 characters of the unbraced form.
template <class Char>
void FormatUnbraced(REFGUID guid, const char* digits, Char* out) {
  std::size_t pos = 0;
  auto put_hex = [&](std::uint32_t value, int nibbles) {
    // Highest nibble first, leading zeros kept: 0x1067 with 4 nibbles shifts by 12, 8, 4 and 0,
    // giving 1, 0, 6, 7.
    for (int shift = (nibbles - 1) * 4; shift >= 0; shift -= 4) {
      out[pos++] = static_cast<Char>(digits[(value >> shift) & 0xFu]);
    }
  };
  put_hex(guid.Data1, 8);
  out[pos++] = '-';
  put_hex(guid.Data2, 4);
  out[pos++] = '-';
  put_hex(guid.Data3, 4);
  out[pos++] = '-';
  put_hex(guid.Data4[0], 2);
  put_hex(guid.Data4[1], 2);
  out[pos++] = '-';
  for (std::size_t i = 2; i < 8; ++i) put_hex(guid.Data4[i], 2);
}

// Braced upper-case form with its terminator: 39 characters.
void FormatBraced(REFGUID guid, wchar_t* out) {
  out[0] = L'{';
  // Fills indexes 1 to 36 and writes no terminator, so the closing brace lands at 37 and the NUL
  // at 38.
  FormatUnbraced(guid, kUpperHex, out + 1);
  out[37] = L'}';
  out[38] = L'\0';
}

// The braced form, exactly 38 characters, NUL-terminated.
std::optional<GUID> ParseBraced(LPCOLESTR text) {
  if (text == nullptr) return std::nullopt;
  // Bounded scan: anything longer than the form is refused without reading
  // past its 39th character.
  std::size_t length = 0;
  while (length < 39 && text[length] != L'\0') ++length;
  // ParseGuid would also take the 36-character unbraced form; this check keeps it out.
  if (length != 38) return std::nullopt;
  return ParseGuid(std::wstring_view(text, length));
}

}  // namespace

GUID GuidFromBytes(std::span<const std::uint8_t, 16> bytes) {
  GUID guid{};
  // Each byte is widened before shifting, since a byte of 0x80 or more moved up 24 bits would not
  // fit an int. Bytes 40 FC 29 6B give 0x6B29FC40.
  guid.Data1 = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
               static_cast<std::uint32_t>(bytes[2]) << 16 |
               static_cast<std::uint32_t>(bytes[3]) << 24;
  guid.Data2 = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
  guid.Data3 = static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8);
  for (std::size_t i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
  return guid;
}

std::array<std::uint8_t, 16> GuidToBytes(REFGUID guid) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(guid.Data1 >> (8 * i));
  for (std::size_t i = 0; i < 2; ++i) {
    bytes[4 + i] = static_cast<std::uint8_t>(guid.Data2 >> (8 * i));
    bytes[6 + i] = static_cast<std::uint8_t>(guid.Data3 >> (8 * i));
  }
  for (std::size_t i = 0; i < 8; ++i) bytes[8 + i] = guid.Data4[i];
  return bytes;
}

std::wstring GuidToString(REFGUID guid) {
  wchar_t text[39];
  FormatBraced(guid, text);
  return std::wstring(text, 38);
}

std::wstring GuidToUuidString(REFGUID guid) {
  std::wstring text(36, L'\0');
  FormatUnbraced(guid, kLowerHex, text.data());
  return text;
}

std::string GuidToNarrowString(REFGUID guid) {
  std::string text(38, '\0');
  text[0] = '{';
  FormatUnbraced(guid, kUpperHex, text.data() + 1);
  text[37] = '}';
  return text;
}

std::size_t GuidHash::operator()(REFGUID guid) const noexcept {
  // FNV-1a over the storage bytes.
  std::uint64_t hash = 14695981039346656037ull;
  // Hashing the GuidToBytes form makes equal GUIDs hash alike and keeps the byte sequence
  // independent of the host's byte order.
  for (std::uint8_t byte : GuidToBytes(guid)) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return static_cast<std::size_t>(hash);
}

}  // namespace zx::com

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (clsid == nullptr) return E_INVALIDARG;
  const auto guid = zx::com::ParseBraced(text);
  *clsid = guid.value_or(GUID_NULL);
  return guid ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR text, LPGUID iid) {
  if (iid == nullptr) return E_INVALIDARG;
  const auto guid = zx::com::ParseBraced(text);
  *iid = guid.value_or(GUID_NULL);
  return guid ? S_OK : E_INVALIDARG;
}

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int capacity) {
  // Capacity counts characters, not bytes; a short buffer is left untouched.
  if (buffer == nullptr || capacity < 39) return 0;
  zx::com::FormatBraced(guid, buffer);
  return 39;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
  if (text == nullptr) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (*text == nullptr) return E_OUTOFMEMORY;
  zx::com::FormatBraced(clsid, *text);
  return S_OK;
}

HRESULT StringFromIID(REFIID iid, LPOLESTR* text) { return StringFromCLSID(iid, text); }

RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text) {
  if (text == nullptr) return RPC_S_INVALID_ARG;
  // Allocated with new[] because RpcStringFreeW uses delete[]; the nothrow form turns exhaustion
  // into a status code instead of an exception. The size is 36 characters plus the NUL.
  auto* buffer = new (std::nothrow) wchar_t[37];
  if (buffer == nullptr) return RPC_S_OUT_OF_MEMORY;
  zx::com::FormatUnbraced(uuid != nullptr ? *uuid : GUID_NULL, zx::com::kLowerHex, buffer);
  buffer[36] = L'\0';
  *text = buffer;
  return RPC_S_OK;
}

RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid) {
  if (uuid == nullptr) return RPC_S_INVALID_ARG;
  if (text == nullptr) {
    *uuid = GUID_NULL;
    return RPC_S_OK;
  }
  std::size_t length = 0;
  while (length < 37 && text[length] != L'\0') ++length;
  // The scan stops at 37, so a braced 38-character text is refused here, though ParseGuid would
  // accept it. On failure *uuid keeps its old value.
  if (length != 36) return RPC_S_INVALID_STRING_UUID;
  const auto guid = zx::com::ParseGuid(std::wstring_view(text, length));
  if (!guid) return RPC_S_INVALID_STRING_UUID;
  *uuid = *guid;
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeW(RPC_WSTR* text) {
  if (text == nullptr) return RPC_S_INVALID_ARG;
  // Deleting null does nothing and the slot is cleared next, so a second call on the same variable
  // has no effect.
  delete[] * text;
  *text = nullptr;
  return RPC_S_OK;
}
