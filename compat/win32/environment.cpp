#include "compat/win32/environment.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>

#include "compat/win32/errors.h"
#include "compat/win32/text.h"

extern char** environ;

namespace {

struct IgnoreCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return zx::text::CompareIgnoreCase(a, b) < 0;
  }
};

struct Overlay {
  std::mutex mutex;
  // nullopt: removed in this process.
  std::map<std::wstring, std::optional<std::wstring>, IgnoreCase> values;
};

Overlay& ProcessOverlay() {
  static auto* overlay = new Overlay;
  return *overlay;
}

std::optional<std::wstring> FromHost(std::wstring_view name) {
  const std::string narrow = zx::text::ToUtf8(name);
  if (const char* value = std::getenv(narrow.c_str())) return zx::text::FromUtf8(value);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (eq == nullptr || eq == *entry) continue;
    const std::wstring entry_name =
        zx::text::FromUtf8(std::string_view(*entry, static_cast<std::size_t>(eq - *entry)));
    if (zx::text::EqualsIgnoreCase(entry_name, name)) return zx::text::FromUtf8(eq + 1);
  }
  return std::nullopt;
}

std::optional<std::wstring> Default(std::wstring_view name) {
  if (zx::text::EqualsIgnoreCase(name, L"ProgramFiles")) return L"C:\\Program Files";
  if (zx::text::EqualsIgnoreCase(name, L"windir") ||
      zx::text::EqualsIgnoreCase(name, L"SystemRoot")) {
    return L"C:\\Windows";
  }
  return std::nullopt;
}

UINT CopyFolder(const std::wstring& folder, LPWSTR buffer, UINT size) {
  if (buffer == nullptr || folder.size() + 1 > size) return static_cast<UINT>(folder.size() + 1);
  std::wmemcpy(buffer, folder.data(), folder.size());
  buffer[folder.size()] = L'\0';
  return static_cast<UINT>(folder.size());
}

}  // namespace

DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
  if (lpName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto value = zx::platform::EnvironmentVariable(lpName);
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  if (lpBuffer == nullptr || value->size() + 1 > nSize) {
    return static_cast<DWORD>(value->size() + 1);
  }
  std::wmemcpy(lpBuffer, value->data(), value->size());
  lpBuffer[value->size()] = L'\0';
  SetLastError(ERROR_SUCCESS);  // an empty value returns 0 too
  return static_cast<DWORD>(value->size());
}

BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
  if (lpName == nullptr || *lpName == L'\0' || std::wcschr(lpName, L'=') != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Overlay& overlay = ProcessOverlay();
  std::lock_guard lock(overlay.mutex);
  std::optional<std::wstring> value;
  if (lpValue != nullptr) value = lpValue;
  overlay.values.insert_or_assign(std::wstring(lpName), std::move(value));
  return TRUE;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
  if (lpSrc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring result = zx::platform::ExpandEnvironment(lpSrc);
  const auto needed = static_cast<DWORD>(result.size() + 1);
  if (lpDst != nullptr && needed <= nSize) {
    std::wmemcpy(lpDst, result.data(), result.size());
    lpDst[result.size()] = L'\0';
  }
  return needed;
}

UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  return CopyFolder(zx::platform::WindowsDirectory(), lpBuffer, uSize);
}

UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  return CopyFolder(zx::platform::WindowsDirectory() + L"\\System32", lpBuffer, uSize);
}

namespace zx::platform {

std::optional<std::wstring> EnvironmentVariable(std::wstring_view name) {
  {
    Overlay& overlay = ProcessOverlay();
    std::lock_guard lock(overlay.mutex);
    if (auto it = overlay.values.find(std::wstring(name)); it != overlay.values.end()) {
      return it->second;
    }
  }
  if (auto value = FromHost(name)) return value;
  return Default(name);
}

std::wstring ExpandEnvironment(std::wstring_view text) {
  std::wstring out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find(L'%', i);
    const std::size_t close = open == std::wstring_view::npos ? open : text.find(L'%', open + 1);
    if (close == std::wstring_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const std::wstring_view name = text.substr(open + 1, close - open - 1);
    const auto value = name.empty() ? std::nullopt : EnvironmentVariable(name);
    if (value) {
      out.append(*value);
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    i = close + 1;
  }
  return out;
}

std::wstring WindowsDirectory() {
  if (auto windir = EnvironmentVariable(L"windir"); windir && !windir->empty()) return *windir;
  if (auto root = EnvironmentVariable(L"SystemRoot"); root && !root->empty()) return *root;
  return L"C:\\Windows";
}

void ClearEnvironmentOverrides() {
  Overlay& overlay = ProcessOverlay();
  std::lock_guard lock(overlay.mutex);
  overlay.values.clear();
}

}  // namespace zx::platform
