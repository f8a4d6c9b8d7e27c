// The server's asset-tracking text: kept by the ROM in its environment
// variable "VRHLS2" as one or two NUL-terminated single-byte strings of at
// most 16 characters each, or, on a platform without the health driver, the
// Asset Tag Number of the SMBIOS System Enclosure structure (SMBIOS 7.4,
// offset 08h).
//
// The chassis and the computer system both show it; the chassis writes it.
// After a write the process-wide asset-tag-changed flag tells the
// computer-system list to read its identity again.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "compat/com/types.h"

namespace zx::system {

inline constexpr char kAssetTagVariable[] = "VRHLS2";
// The buffer the variable is read into and laid out in.
inline constexpr DWORD kAssetTagBufferSize = 128;
// Characters the ROM keeps: two strings of 16.
inline constexpr std::size_t kAssetTagStringChars = 16;
inline constexpr std::size_t kAssetTagMaxChars = 2 * kAssetTagStringChars;

// The asset-tag-changed flag. Set by the chassis provider after it wrote a
// new tag, read and cleared by the computer-system list. Atomic, so that
// the writer and the reader, which hold different locks, never race.
void SetAssetTagChanged(bool changed);
bool AssetTagChanged();

// The text of a VRHLS2 value: the first NUL-terminated string, followed by
// the second one unless the first is empty; each byte widened as it is
// (ISO 8859-1). A string without its NUL ends at the end of the buffer.
std::wstring AssetTagFromRomValue(std::span<const BYTE> value);

// Reads VRHLS2 through the health driver. nullopt when the device does not
// open; the empty text when the read fails.
std::optional<std::wstring> ReadRomAssetTag();

// White space removed at both ends.
std::wstring TrimText(std::wstring_view text);

// The bytes written to VRHLS2 for `text`.
struct AssetTagLayout {
  std::array<BYTE, kAssetTagBufferSize> bytes{};
  DWORD length = 0;
};

enum class AssetTagLayoutError {
  kNone,
  kTooLong,        // more than 32 characters
  kNotSingleByte,  // a character outside U+0001..U+00FF
};

// Up to 16 characters: one string, length = characters + 1. 17 to 32: the
// first 16, a NUL, the rest, a NUL, length = characters + 2. The empty text
// is one empty string of length 1.
//
// Only characters that read back unchanged are accepted: the value is read
// byte by byte (AssetTagFromRomValue), so a character above U+00FF cannot
// be stored, and a NUL would cut the text short on the way back.
AssetTagLayoutError LayOutAssetTag(std::wstring_view text, AssetTagLayout* layout);

}  // namespace zx::system
