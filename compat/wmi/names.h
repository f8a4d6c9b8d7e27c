// CIM names: class, property, method and qualifier names compare without
// regard to case (DMTF DSP0004, "Names"), and have the shape of identifiers.
#pragma once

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
