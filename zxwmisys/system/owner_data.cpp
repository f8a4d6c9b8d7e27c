#include "zxwmisys/system/owner_data.h"

#include <algorithm>

#include "compat/win32/text.h"
#include "zxwmisys/system/computer_system.h"

namespace zx::system {

bool ReadOwnerString(HKEY key, const wchar_t* name, std::wstring* text) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  if (size % 2 != 0 || size < 2) return false;
  std::vector<BYTE> data(size);
  if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS ||
      size != data.size()) {
    return false;
  }
  if (data[size - 1] != 0 || data[size - 2] != 0) return false;
  std::optional<std::wstring> decoded = zx::platform::RegistryStringFromBytes(data.data(), size);
  if (!decoded) return false;
  *text = std::move(*decoded);
  return true;
}

LSTATUS WriteOwnerString(HKEY key, const wchar_t* name, const std::wstring& text) {
  const std::vector<BYTE> bytes = zx::platform::RegistryStringBytes(text);
  return RegSetValueExW(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

DWORD ReadRolesCount(HKEY key) {
  DWORD count = 0;
  DWORD size = sizeof count;
  RegQueryValueExW(key, kRolesCountValue, nullptr, nullptr, reinterpret_cast<BYTE*>(&count), &size);
  return count;
}

std::wstring RoleValueName(DWORD index) { return kRoleValuePrefix + std::to_wstring(index); }

namespace {

// The index of a value named as "Roles_%d" names one: the prefix in any
// case, then decimal digits without a leading zero (except "0" itself).
bool ParseRoleIndex(const std::wstring& name, DWORD* index) {
  const std::wstring_view prefix = kRoleValuePrefix;
  if (name.size() <= prefix.size() ||
      !zx::text::EqualsIgnoreCase(std::wstring_view(name).substr(0, prefix.size()), prefix)) {
    return false;
  }
  const std::wstring_view digits = std::wstring_view(name).substr(prefix.size());
  if (digits.size() > 10 || (digits.size() > 1 && digits[0] == L'0')) return false;
  std::uint64_t value = 0;
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  // "%d" writes indexes above 0x7FFFFFFF as negative numbers; no count of
  // roles reaches them.
  if (value > 0x7FFFFFFF) return false;
  *index = static_cast<DWORD>(value);
  return true;
}

}  // namespace

std::vector<RoleValue> FindRoleValues(HKEY key, DWORD first, DWORD limit) {
  std::vector<RoleValue> roles;
  if (first >= limit) return roles;
  DWORD values = 0;
  DWORD longest = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &longest,
                       nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return roles;
  }
  std::vector<wchar_t> name(static_cast<std::size_t>(longest) + 1);
  for (DWORD i = 0; i < values; ++i) {
    DWORD length = static_cast<DWORD>(name.size());
    if (RegEnumValueW(key, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      continue;
    }
    std::wstring text(name.data(), length);
    DWORD index = 0;
    if (ParseRoleIndex(text, &index) && index >= first && index < limit) {
      roles.push_back({index, std::move(text)});
    }
  }
  std::sort(roles.begin(), roles.end(),
            [](const RoleValue& a, const RoleValue& b) { return a.index < b.index; });
  return roles;
}

}  // namespace zx::system
