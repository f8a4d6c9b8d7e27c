// The asset tag a platform without ROM variables still has: the SMBIOS
// chassis (type 3) Asset Tag string, served as the value of the ROM
// variable VRHLS2 in the layout the chassis provider writes and reads (at
// most two NUL-terminated strings in a 128-byte value).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zx::ipmi {

inline constexpr char kAssetTagVariable[] = "VRHLS2";
// The value the chassis provider reads: 128 bytes.
inline constexpr std::size_t kAssetTagValueSize = 128;
// Characters of the first string of a longer tag.
inline constexpr std::size_t kAssetTagFirstPart = 16;

// The Asset Tag string of the first chassis structure of an SMBIOS
// structure table; nullopt when there is none, it names no string, or the
// table ends before it. Never reads beyond the table.
std::optional<std::string> SmbiosChassisAssetTag(std::span<const std::uint8_t> table);

// `tag` as the variable holds it: up to 16 characters as one string and its
// NUL; longer tags as their first 16 characters, a NUL, the rest and a NUL.
// A tag longer than the 128-byte value can hold is cut to fit.
std::vector<std::uint8_t> AssetTagRomValue(std::string_view tag);

}  // namespace zx::ipmi
