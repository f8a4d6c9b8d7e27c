#include "ipmi/rom_asset_tag.h"

#include <algorithm>

namespace zx::ipmi {
namespace {

constexpr std::uint8_t kChassisType = 3;
constexpr std::uint8_t kEndOfTable = 127;
constexpr std::size_t kAssetTagOffset = 0x08;

}  // namespace

std::optional<std::string> SmbiosChassisAssetTag(std::span<const std::uint8_t> table) {
  std::size_t at = 0;
  while (at + 4 <= table.size()) {
    const std::uint8_t type = table[at];
    const std::size_t length = table[at + 1];
    if (length < 4 || at + length > table.size()) return std::nullopt;
    // The string set: NUL-terminated strings closed by one more NUL (two
    // NULs when the structure has none).
    const std::size_t strings = at + length;
    std::size_t end = strings;
    while (end + 1 < table.size() && !(table[end] == 0 && table[end + 1] == 0)) ++end;
    if (end + 1 >= table.size()) return std::nullopt;
    if (type == kChassisType) {
      if (length <= kAssetTagOffset) return std::nullopt;
      const std::uint8_t wanted = table[at + kAssetTagOffset];
      if (wanted == 0) return std::nullopt;
      std::size_t start = strings;
      for (std::uint8_t number = 1; start < end; ++number) {
        const auto nul =
            std::find(table.begin() + static_cast<std::ptrdiff_t>(start),
                      table.begin() + static_cast<std::ptrdiff_t>(end + 1), std::uint8_t{0});
        const auto stop = static_cast<std::size_t>(nul - table.begin());
        if (number == wanted) {
          return std::string(table.begin() + static_cast<std::ptrdiff_t>(start), nul);
        }
        start = stop + 1;
      }
      return std::nullopt;
    }
    if (type == kEndOfTable) return std::nullopt;
    at = end + 2;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> AssetTagRomValue(std::string_view tag) {
  // Two strings and their NULs fill the value at most.
  tag = tag.substr(0, std::min(tag.size(), kAssetTagValueSize - 2));
  std::vector<std::uint8_t> value(tag.begin(), tag.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                 tag.size(), kAssetTagFirstPart)));
  value.push_back(0);
  if (tag.size() > kAssetTagFirstPart) {
    value.insert(value.end(), tag.begin() + kAssetTagFirstPart, tag.end());
    value.push_back(0);
  }
  return value;
}

}  // namespace zx::ipmi
