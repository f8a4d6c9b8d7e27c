#include "compat/win32/resources.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "compat/win32/errors.h"
#include "compat/win32/identity.h"
#include "compat/win32/text.h"

namespace {

std::mutex& TableMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<HINSTANCE, const ZxStringResourceTable*>& Registered() {
  static auto* tables = new std::map<HINSTANCE, const ZxStringResourceTable*>;
  return *tables;
}

// Handles of the libraries loaded now. dlsym on anything else would read
// arbitrary memory, so a handle is used only when it is one of these. The
// set is rebuilt when the loader's load/unload counters move.
struct LoadedHandles {
  unsigned long long adds = 0, subs = 0;
  bool valid = false;
  std::set<void*> handles;
};

bool IsLoadedLibrary(void* handle) {
  struct Counters {
    unsigned long long adds = 0, subs = 0;
  } now;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t size, void* data) {
        if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
          auto* c = static_cast<Counters*>(data);
          c->adds = info->dlpi_adds;
          c->subs = info->dlpi_subs;
        }
        return 1;  // the counters are the same in every entry
      },
      &now);
  static LoadedHandles cache;
  if (!cache.valid || cache.adds != now.adds || cache.subs != now.subs) {
    cache.handles.clear();
    std::set<std::string> paths;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
          if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
            static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
          }
          return 0;
        },
        &paths);
    for (const auto& path : paths) {
      if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        cache.handles.insert(h);
        dlclose(h);
      }
    }
    cache.adds = now.adds;
    cache.subs = now.subs;
    cache.valid = true;
  }
  return cache.handles.count(handle) != 0;
}

// The table a handle stands for, or null.
const ZxStringResourceTable* TableFor(HINSTANCE instance) {
  std::lock_guard lock(TableMutex());
  if (auto it = Registered().find(instance); it != Registered().end()) return it->second;
  if (instance == nullptr || !IsLoadedLibrary(instance)) return nullptr;
  void* symbol = dlsym(instance, kZxStringResourceSymbol);
  if (symbol == nullptr) return nullptr;
  // dlsym also searches the library's dependencies; only the library's own
  // table counts.
  Dl_info where{};
  link_map* map = nullptr;
  if (dladdr(symbol, &where) == 0 || dlinfo(instance, RTLD_DI_LINKMAP, &map) != 0 ||
      map == nullptr || where.dli_fname == nullptr || map->l_name == nullptr ||
      std::strcmp(where.dli_fname, map->l_name) != 0) {
    return nullptr;
  }
  return static_cast<const ZxStringResourceTable*>(symbol);
}

const wchar_t* Find(const ZxStringResourceTable& table, UINT id, LANGID language) {
  for (std::size_t i = 0; i < table.count; ++i) {
    const ZxStringResource& e = table.entries[i];
    if (e.id == id && e.language == language && e.text != nullptr) return e.text;
  }
  return nullptr;
}

thread_local std::optional<LCID> t_thread_locale;

// The configured default locale, or 1033.
LCID ConfiguredDefaultLocale() {
  const auto text = zx::platform::ReadMachineString(
      L"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", L"Default");
  auto hex = [](wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
  };
  if (text && !text->empty() && text->size() <= 4 && std::all_of(text->begin(), text->end(), hex)) {
    const ULONGLONG value = _wcstoui64(text->c_str(), nullptr, 16);
    if ((value & 0x3FF) != 0) return static_cast<LCID>(value);
  }
  return LANG_ENGLISH_US;
}

}  // namespace

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  return zx::platform::LoadStringForLanguage(hInstance, uID, LANGIDFROMLCID(GetThreadLocale()),
                                             lpBuffer, cchBufferMax);
}

LCID GetThreadLocale() {
  if (!t_thread_locale) t_thread_locale = GetUserDefaultLCID();
  return *t_thread_locale;
}

BOOL SetThreadLocale(LCID Locale) {
  if (Locale == LOCALE_SYSTEM_DEFAULT) {
    Locale = GetSystemDefaultLCID();
  } else if (Locale == LOCALE_USER_DEFAULT) {
    Locale = GetUserDefaultLCID();
  }
  if ((Locale & 0x3FFu) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t_thread_locale = Locale;
  return TRUE;
}

LCID GetSystemDefaultLCID() { return ConfiguredDefaultLocale(); }

LCID GetUserDefaultLCID() { return ConfiguredDefaultLocale(); }

LANGID GetSystemDefaultLangID() { return LANGIDFROMLCID(GetSystemDefaultLCID()); }

LANGID GetUserDefaultLangID() { return LANGIDFROMLCID(GetUserDefaultLCID()); }

namespace zx::platform {

void RegisterStringResources(HINSTANCE instance, const ZxStringResourceTable* table) {
  std::lock_guard lock(TableMutex());
  if (table == nullptr) {
    Registered().erase(instance);
  } else {
    Registered()[instance] = table;
  }
}

void UnregisterStringResources(HINSTANCE instance) { RegisterStringResources(instance, nullptr); }

int LoadStringForLanguage(HINSTANCE instance, UINT id, LANGID language, LPWSTR buffer,
                          int buffer_size) {
  if (buffer == nullptr || buffer_size < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const ZxStringResourceTable* table = TableFor(instance);
  const wchar_t* text = nullptr;
  if (table != nullptr) {
    text = Find(*table, id, language);
    if (text == nullptr && language != LANG_ENGLISH_US) text = Find(*table, id, LANG_ENGLISH_US);
  }
  const std::size_t length = text != nullptr ? std::wcslen(text) : 0;
  if (buffer_size == 0) {
    // The read-only-pointer form: the buffer is really a pointer's place.
    const wchar_t* result = length != 0 ? text : nullptr;
    std::memcpy(static_cast<void*>(buffer), &result, sizeof result);
  } else {
    const std::size_t n = std::min(length, static_cast<std::size_t>(buffer_size) - 1);
    if (n != 0) std::wmemcpy(buffer, text, n);
    buffer[n] = L'\0';
  }
  // An empty string cannot be told from a missing one, as on the original.
  if (length == 0) {
    SetLastError(table == nullptr ? ERROR_RESOURCE_DATA_NOT_FOUND : ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  if (buffer_size == 0) return static_cast<int>(std::min<std::size_t>(length, INT32_MAX));
  return static_cast<int>(std::min(length, static_cast<std::size_t>(buffer_size) - 1));
}

}  // namespace zx::platform
