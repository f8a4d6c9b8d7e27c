#include "compat/win32/library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compat/win32/environment.h"
#include "compat/win32/errors.h"
#include "compat/win32/identity.h"
#include "compat/win32/text.h"
#include "compat/win32/time.h"
#include "compat/win32/version.h"

namespace {

template <typename F>
FARPROC Export(F* function) {
  return reinterpret_cast<FARPROC>(function);
}

struct BuiltinExport {
  const char* name;
  FARPROC proc;
};

// The platform library. Its handle is the address of this object, which no
// dlopen handle can equal.
struct BuiltinLibrary {
  const char* file_name;
  const wchar_t* platform_path;
  std::vector<BuiltinExport> exports;
};

const BuiltinLibrary& Kernel32() {
  static const BuiltinLibrary library{
      "kernel32.dll",
      L"C:\\Windows\\System32\\kernel32.dll",
      {
          {"CompareStringW", Export(&CompareStringW)},
          {"ExpandEnvironmentStringsW", Export(&ExpandEnvironmentStringsW)},
          {"FileTimeToSystemTime", Export(&FileTimeToSystemTime)},
          {"FreeLibrary", Export(&FreeLibrary)},
          {"GetComputerNameExW", Export(&GetComputerNameExW)},
          {"GetComputerNameW", Export(&GetComputerNameW)},
          {"GetEnvironmentVariableW", Export(&GetEnvironmentVariableW)},
          {"GetLastError", Export(&GetLastError)},
          {"GetLocalTime", Export(&GetLocalTime)},
          {"GetModuleFileNameW", Export(&GetModuleFileNameW)},
          {"GetModuleHandleW", Export(&GetModuleHandleW)},
          {"GetNativeSystemInfo", Export(&GetNativeSystemInfo)},
          {"GetProcAddress", Export(&GetProcAddress)},
          {"GetSystemDirectoryW", Export(&GetSystemDirectoryW)},
          {"GetSystemInfo", Export(&GetSystemInfo)},
          {"GetSystemTime", Export(&GetSystemTime)},
          {"GetSystemTimeAsFileTime", Export(&GetSystemTimeAsFileTime)},
          {"GetTickCount", Export(&GetTickCount)},
          {"GetTickCount64", Export(&GetTickCount64)},
          {"GetTimeZoneInformation", Export(&GetTimeZoneInformation)},
          {"GetVersionExW", Export(&GetVersionExW)},
          {"GetWindowsDirectoryW", Export(&GetWindowsDirectoryW)},
          {"LoadLibraryW", Export(&LoadLibraryW)},
          {"MultiByteToWideChar", Export(&MultiByteToWideChar)},
          {"SetEnvironmentVariableW", Export(&SetEnvironmentVariableW)},
          {"SetLastError", Export(&SetLastError)},
          {"Sleep", Export(&Sleep)},
          {"SystemTimeToFileTime", Export(&SystemTimeToFileTime)},
          {"SystemTimeToTzSpecificLocalTime", Export(&SystemTimeToTzSpecificLocalTime)},
          {"TzSpecificLocalTimeToSystemTime", Export(&TzSpecificLocalTimeToSystemTime)},
          {"WideCharToMultiByte", Export(&WideCharToMultiByte)},
          {"lstrcmpiW", Export(&lstrcmpiW)},
          {"lstrcmpW", Export(&lstrcmpW)},
          {"lstrlenW", Export(&lstrlenW)},
      }};
  return library;
}

HMODULE BuiltinHandle(const BuiltinLibrary& library) {
  return const_cast<BuiltinLibrary*>(&library);
}

const BuiltinLibrary* AsBuiltin(HMODULE handle) {
  return handle == BuiltinHandle(Kernel32()) ? &Kernel32() : nullptr;
}

// The file-name part of a name written with either kind of separator.
std::string BaseName(const std::string& name) {
  const auto slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool EqualsAsciiIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualsAsciiIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

const BuiltinLibrary* FindBuiltin(const std::string& name) {
  const std::string base = BaseName(name);
  const BuiltinLibrary& k = Kernel32();
  if (EqualsAsciiIgnoreCase(base, k.file_name) ||
      EqualsAsciiIgnoreCase(base, std::string_view(k.file_name, std::strlen(k.file_name) - 4))) {
    return &k;
  }
  return nullptr;
}

// The names to try for a library, in order.
std::vector<std::string> Candidates(const std::string& name) {
  std::vector<std::string> names = {name};
  if (EndsWithIgnoreCase(name, ".dll")) {
    const std::string stem = name.substr(0, name.size() - 4);
    const auto slash = stem.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : stem.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? stem : stem.substr(slash + 1);
    names.push_back(stem + ".so");
    names.push_back(folder + "lib" + file + ".so");
  }
  return names;
}

std::optional<std::string> NarrowName(LPCWSTR name) {
  if (name == nullptr || *name == L'\0') return std::nullopt;
  return zx::text::ToUtf8(name);
}

// Paths of every object loaded in the process (the main program has an
// empty name and is left out).
std::vector<std::string> LoadedObjects() {
  std::vector<std::string> paths;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
          static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
        }
        return 0;
      },
      &paths);
  return paths;
}

DWORD CopyOut(const std::wstring& text, LPWSTR buffer, DWORD size) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() + 1 > size) {
    std::wmemcpy(buffer, text.data(), size - 1);
    buffer[size - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::wmemcpy(buffer, text.data(), text.size());
  buffer[text.size()] = L'\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(text.size());
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
  const auto name = NarrowName(lpLibFileName);
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (const BuiltinLibrary* builtin = FindBuiltin(*name)) return BuiltinHandle(*builtin);
  for (const auto& candidate : Candidates(*name)) {
    if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

BOOL FreeLibrary(HMODULE hLibModule) {
  if (hLibModule == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (AsBuiltin(hLibModule) != nullptr) return TRUE;
  if (dlclose(hLibModule) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (hModule == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A "name" below 0x10000 is an ordinal (MAKEINTRESOURCE).
  if (lpProcName == nullptr || reinterpret_cast<std::uintptr_t>(lpProcName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (const BuiltinLibrary* builtin = AsBuiltin(hModule)) {
    for (const auto& e : builtin->exports) {
      if (std::strcmp(e.name, lpProcName) == 0) return e.proc;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* symbol = dlsym(hModule, lpProcName);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  if (lpModuleName == nullptr) return dlopen(nullptr, RTLD_NOW);
  const auto name = NarrowName(lpModuleName);
  if (!name) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (const BuiltinLibrary* builtin = FindBuiltin(*name)) return BuiltinHandle(*builtin);
  std::vector<std::string> wanted;
  for (const auto& candidate : Candidates(*name)) wanted.push_back(BaseName(candidate));
  for (const auto& path : LoadedObjects()) {
    const std::string base = BaseName(path);
    const bool match = std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
      return EqualsAsciiIgnoreCase(w, base);
    });
    if (!match) continue;
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      // The library stays loaded by whoever loaded it; take no reference.
      dlclose(handle);
      return handle;
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  if (const BuiltinLibrary* builtin = AsBuiltin(hModule)) {
    return CopyOut(builtin->platform_path, lpFilename, nSize);
  }
  std::string path;
  link_map* map = nullptr;
  if (hModule != nullptr && dlinfo(hModule, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
    path = map->l_name != nullptr ? map->l_name : "";
  }
  if (path.empty()) {
    // The main program.
    std::array<char, PATH_MAX> buffer{};
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    path.assign(buffer.data(), static_cast<std::size_t>(n));
  }
  return CopyOut(zx::text::FromUtf8(path), lpFilename, nSize);
}

namespace zx::platform {

std::filesystem::path PrivateLibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&PrivateLibraryFolder), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  return std::filesystem::path(info.dli_fname).parent_path();
}

}  // namespace zx::platform
