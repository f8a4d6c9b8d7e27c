#include "zxwmisys/system/asset_tag.h"

#include <algorithm>
#include <atomic>
#include <cwctype>

#include "compat/win32/handles.h"
#include "zxwmisys/platform/health_driver.h"

namespace zx::system {

namespace {

std::atomic<bool>& Flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

void SetAssetTagChanged(bool changed) { Flag().store(changed, std::memory_order_release); }

bool AssetTagChanged() { return Flag().load(std::memory_order_acquire); }

std::wstring AssetTagFromRomValue(std::span<const BYTE> value) {
  std::wstring text;
  std::size_t pos = 0;
  for (int part = 0; part < 2 && pos < value.size(); ++part) {
    const auto begin = value.begin() + static_cast<std::ptrdiff_t>(pos);
    const auto end = std::find(begin, value.end(), BYTE{0});
    if (begin == end) break;  // an empty string ends the text
    for (auto it = begin; it != end; ++it) text.push_back(static_cast<wchar_t>(*it));
    pos = static_cast<std::size_t>(end - value.begin()) + 1;
  }
  return text;
}

std::optional<std::wstring> ReadRomAssetTag() {
  HANDLE device = zx::hw::OpenHealthDevice();
  if (device == INVALID_HANDLE_VALUE) return std::nullopt;
  std::array<BYTE, kAssetTagBufferSize> buffer{};
  DWORD length = kAssetTagBufferSize;
  std::wstring text;
  if (zx::hw::ReadRomVariable(device, kAssetTagVariable, buffer.data(), &length) == 0) {
    text = AssetTagFromRomValue(buffer);
  }
  CloseHandle(device);
  return text;
}

std::wstring TrimText(std::wstring_view text) {
  const auto is_space = [](wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; };
  const auto first = std::find_if_not(text.begin(), text.end(), is_space);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), is_space).base();
  return first < last ? std::wstring(first, last) : std::wstring();
}

AssetTagLayoutError LayOutAssetTag(std::wstring_view text, AssetTagLayout* layout) {
  if (text.size() > kAssetTagMaxChars) return AssetTagLayoutError::kTooLong;
  for (wchar_t c : text) {
    if (c == L'\0' || static_cast<std::uint32_t>(c) > 0xFF) {
      return AssetTagLayoutError::kNotSingleByte;
    }
  }
  layout->bytes.fill(0);
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The second string starts after the NUL that ends the first 16.
    if (i == kAssetTagStringChars) ++out;
    layout->bytes[out++] = static_cast<BYTE>(text[i]);
  }
  layout->length = static_cast<DWORD>(text.size() + (text.size() > kAssetTagStringChars ? 2 : 1));
  return AssetTagLayoutError::kNone;
}

}  // namespace zx::system
