// CIM names: class, property, method and qualifier names compare without
// regard to case (DMTF DSP0004, "Names"), and have the shape of identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwctype>
#include <string_view>

namespace zx::wmi {

inline bool NamesEqual(std::wstring_view a, std::wstring_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] &&
        std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A hash of the name as NamesEqual folds it, so that names NamesEqual finds
// equal hash alike: ASCII letters are lowered in place (towlower does the
// same to them), every other character goes through towlower. Only the
// length and a few characters (the first, the middle and the last two) are
// hashed: names of one class differ there often enough, and a hit is
// confirmed by comparing the whole name anyway.
inline std::uint32_t FoldedNameChar(wchar_t c) noexcept {
  if (static_cast<std::uint32_t>(c) < 0x80) {
    return static_cast<std::uint32_t>(c) | ((c >= L'A' && c <= L'Z') ? 0x20u : 0u);
  }
  return static_cast<std::uint32_t>(std::towlower(static_cast<wint_t>(c)));
}

inline std::size_t FoldedNameHash(std::wstring_view name) noexcept {
  const std::size_t n = name.size();
  std::uint32_t hash = (2166136261u ^ static_cast<std::uint32_t>(n)) * 16777619u;  // FNV-1a
  if (n == 0) return hash;
  for (const std::size_t i : {std::size_t{0}, n / 2, n - 1, n >= 2 ? n - 2 : 0}) {
    hash = (hash ^ FoldedNameChar(name[i])) * 16777619u;
  }
  return hash;
}

// A letter or underscore, then letters, digits and underscores. Letters
// beyond ASCII are accepted as DSP0004 allows them in names.
inline bool IsIdentifier(std::wstring_view name) noexcept {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const wchar_t c = name[i];
    const bool letter = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_' ||
                        (c >= 0x80 && c != 0xFEFF && std::iswalpha(static_cast<wint_t>(c)));
    const bool digit = c >= L'0' && c <= L'9';
    if (!(letter || (digit && i > 0))) return false;
  }
  return true;
}

// System property names start with two underscores.
inline bool IsSystemName(std::wstring_view name) noexcept {
  return name.size() >= 2 && name[0] == L'_' && name[1] == L'_';
}

}  // namespace zx::wmi
