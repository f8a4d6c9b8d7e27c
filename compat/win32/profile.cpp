#include "compat/win32/profile.h"

#include <cwchar>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compat/win32/environment.h"
#include "compat/win32/errors.h"
#include "compat/win32/files.h"
#include "compat/win32/text.h"

namespace {

// Larger files are not read: no ini file of the platform comes near it.
constexpr std::size_t kMaxFileBytes = 16u << 20;

struct Entry {
  std::wstring key;
  std::wstring value;
};

struct Section {
  std::wstring name;
  std::vector<Entry> entries;
};

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring_view Trim(std::wstring_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::wstring Decode(const std::string& bytes) {
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  if (bytes.size() >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    return zx::text::FromUtf16Le(std::span<const BYTE>(data + 2, bytes.size() - 2));
  }
  if (bytes.size() >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
    std::vector<BYTE> swapped(data + 2, data + bytes.size());
    for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    return zx::text::FromUtf16Le(swapped);
  }
  if (bytes.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
    return zx::text::FromUtf8(std::string_view(bytes).substr(3));
  }
  return zx::text::FromAnsi(bytes);
}

std::vector<Section> Parse(std::wstring_view text) {
  std::vector<Section> sections;
  Section* current = nullptr;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find_first_of(L"\r\n", pos);
    if (end == std::wstring_view::npos) end = text.size();
    const std::wstring_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (end < text.size() && text[end] == L'\r' && pos < text.size() && text[pos] == L'\n') ++pos;
    if (line.empty() || line.front() == L';') continue;
    if (line.front() == L'[') {
      const std::size_t close = line.find(L']');
      const std::wstring_view name = Trim(
          line.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1));
      sections.push_back({std::wstring(name), {}});
      current = &sections.back();
      continue;
    }
    if (current == nullptr) continue;
    const std::size_t eq = line.find(L'=');
    Entry entry;
    entry.key = std::wstring(Trim(line.substr(0, eq)));
    if (eq != std::wstring_view::npos) {
      std::wstring_view value = Trim(line.substr(eq + 1));
      if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      entry.value = std::wstring(value);
    }
    current->entries.push_back(std::move(entry));
  }
  return sections;
}

const Section* FindSection(const std::vector<Section>& sections, std::wstring_view name) {
  for (const auto& s : sections) {
    if (zx::text::EqualsIgnoreCase(s.name, name)) return &s;
  }
  return nullptr;
}

const Entry* FindEntry(const Section& section, std::wstring_view key) {
  for (const auto& e : section.entries) {
    if (zx::text::EqualsIgnoreCase(e.key, key)) return &e;
  }
  return nullptr;
}

std::optional<std::wstring> ReadFileText(LPCWSTR file_name) {
  std::wstring name = file_name;
  if (name.find_first_of(L"\\/") == std::wstring::npos) {
    name = zx::platform::WindowsDirectory() + L"\\" + name;
  }
  const auto path = zx::platform::MapPath(name);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxFileBytes) return std::nullopt;
  }
  return Decode(bytes);
}

DWORD CopyValue(std::wstring_view value, LPWSTR buffer, DWORD size) {
  const std::size_t n = std::min<std::size_t>(value.size(), size - 1);
  std::wmemcpy(buffer, value.data(), n);
  buffer[n] = L'\0';
  return static_cast<DWORD>(n);
}

// A list of names, each NUL-terminated, ended by one more NUL.
DWORD CopyList(const std::vector<std::wstring>& names, LPWSTR buffer, DWORD size) {
  if (size < 2) {
    buffer[0] = L'\0';
    return 0;
  }
  std::size_t used = 0;  // characters written before the final NUL
  for (const auto& name : names) {
    if (used + name.size() + 1 > size - 1) {
      // Cut short: as much of this name as fits, then two NULs. The names
      // before it may already fill the buffer up to its last two places.
      const std::size_t room = used < size - 2 ? size - 2 - used : 0;
      std::wmemcpy(buffer + used, name.data(), std::min(room, name.size()));
      buffer[size - 2] = L'\0';
      buffer[size - 1] = L'\0';
      return size - 2;
    }
    std::wmemcpy(buffer + used, name.data(), name.size());
    used += name.size();
    buffer[used++] = L'\0';
  }
  buffer[used] = L'\0';
  if (used == 0) buffer[1] = L'\0';
  return static_cast<DWORD>(used);
}

}  // namespace

DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                               LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
  if (lpReturnedString == nullptr || nSize == 0) return 0;
  std::wstring_view fallback = lpDefault != nullptr ? std::wstring_view(lpDefault) : L"";
  while (!fallback.empty() && IsBlank(fallback.back())) fallback.remove_suffix(1);
  try {
    const auto text = lpFileName != nullptr ? ReadFileText(lpFileName) : std::nullopt;
    if (!text) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return CopyValue(fallback, lpReturnedString, nSize);
    }
    const auto sections = Parse(*text);
    if (lpAppName == nullptr) {
      std::vector<std::wstring> names;
      for (const auto& s : sections) {
        if (FindSection(sections, s.name) == &s) names.push_back(s.name);
      }
      SetLastError(ERROR_SUCCESS);
      return CopyList(names, lpReturnedString, nSize);
    }
    const Section* section = FindSection(sections, lpAppName);
    if (section == nullptr && lpKeyName == nullptr) {
      // The key list of a missing section is an empty list; the default
      // text belongs to a missing key, not to a list.
      SetLastError(ERROR_FILE_NOT_FOUND);
      return CopyList({}, lpReturnedString, nSize);
    }
    if (section != nullptr && lpKeyName == nullptr) {
      std::vector<std::wstring> keys;
      for (const auto& e : section->entries) {
        if (FindEntry(*section, e.key) == &e) keys.push_back(e.key);
      }
      SetLastError(ERROR_SUCCESS);
      return CopyList(keys, lpReturnedString, nSize);
    }
    const Entry* entry = section != nullptr ? FindEntry(*section, lpKeyName) : nullptr;
    SetLastError(entry != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    return CopyValue(entry != nullptr ? std::wstring_view(entry->value) : fallback,
                     lpReturnedString, nSize);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return CopyValue(fallback, lpReturnedString, nSize);
  }
}
