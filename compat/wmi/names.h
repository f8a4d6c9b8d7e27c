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
// same to them), every other character goes through towlower.
inline std::size_t FoldedNameHash(std::wstring_view name) noexcept {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const wchar_t c : name) {
    std::uint32_t folded;
    if (static_cast<std::uint32_t>(c) < 0x80) {
      folded = static_cast<std::uint32_t>(c) | ((c >= L'A' && c <= L'Z') ? 0x20u : 0u);
    } else {
      folded = static_cast<std::uint32_t>(std::towlower(static_cast<wint_t>(c)));
    }
    hash = (hash ^ folded) * 16777619u;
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
