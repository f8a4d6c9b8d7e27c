// GUID text as read back from the registry and from class registrations:
// ParseGuid, CLSIDFromString and UuidFromStringW, and GuidToString.
//
// Input: the text (bytes as characters, see WideFromBytes).
//
// Checked: what parses is written as the 38-character braced upper-case
// form that parses to the same GUID; CLSIDFromString agrees with ParseGuid
// on braced text and UuidFromStringW on bare text.
#include <cstdint>
#include <cstring>
#include <string>

#include "compat/com/guid.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::wstring text = zx::fuzz::WideFromBytes({bytes, size});
  const auto parsed = zx::com::ParseGuid(std::wstring_view(text));
  if (parsed) {
    const std::wstring written = zx::com::GuidToString(*parsed);
    ZX_FUZZ_CHECK(written.size() == 38 && written.front() == L'{' && written.back() == L'}');
    for (wchar_t c : written) ZX_FUZZ_CHECK(!(c >= L'a' && c <= L'f'));
    const auto again = zx::com::ParseGuid(std::wstring_view(written));
    ZX_FUZZ_CHECK(again && std::memcmp(&*again, &*parsed, sizeof(GUID)) == 0);
  }
  CLSID clsid{};
  const HRESULT hr = CLSIDFromString(text.c_str(), &clsid);
  if (SUCCEEDED(hr) && text.size() == 38) {
    ZX_FUZZ_CHECK(parsed && std::memcmp(&clsid, &*parsed, sizeof(GUID)) == 0);
  }
  UUID uuid{};
  std::wstring bare = text;
  if (UuidFromStringW(reinterpret_cast<RPC_WSTR>(bare.data()), &uuid) == RPC_S_OK &&
      text.size() == 36) {
    ZX_FUZZ_CHECK(parsed && std::memcmp(&uuid, &*parsed, sizeof(GUID)) == 0);
  }
  return 0;
}
