// String resources and locales.
//
// A shared library has no resource section, so a module that carries a
// string table exports it as a data symbol:
//
//   extern "C" const ZxStringResourceTable zx_string_resources = {kEntries, kCount};
//
// (default symbol visibility, so that dlsym finds it). Each entry names its
// language (a LANGID such as 1033), its string number and its text.
//
// LoadStringW accepts two kinds of instance handle:
//  - the library's dlopen handle (from the loader, LoadLibraryW or
//    GetModuleHandleW): the table is the library's own zx_string_resources
//    symbol, found again on every call, so an unloaded library is never
//    read;
//  - any handle value a module registered for itself with
//    zx::platform::RegisterStringResources (a statically linked table, a
//    test's table); a registration takes precedence over the symbol.
//
// Locales. The system and user default locale is 1033 unless the registry
// value HKLM\SYSTEM\CurrentControlSet\Control\Nls\Language "Default" (REG_SZ,
// four hexadecimal digits such as "0407", as the original platform stores
// it) names another. Each thread starts in the user default locale and keeps
// its own after SetThreadLocale.
#pragma once

#include <cstddef>

#include "compat/com/types.h"

struct ZxStringResource {
  LANGID language;
  UINT id;
  const wchar_t* text;
};

struct ZxStringResourceTable {
  const ZxStringResource* entries;
  std::size_t count;
};

inline constexpr char kZxStringResourceSymbol[] = "zx_string_resources";
inline constexpr LANGID LANG_ENGLISH_US = 1033;

// Copies string `uID` of the module, in the thread locale's language or
// else in US English (1033), into `lpBuffer` (at most cchBufferMax - 1
// characters and a NUL) and returns the count copied. 0 when the module has
// no such string (the buffer then holds an empty string;
// ERROR_RESOURCE_NAME_NOT_FOUND) or the handle carries no string table
// (ERROR_RESOURCE_DATA_NOT_FOUND). With cchBufferMax 0 the buffer receives
// a read-only pointer to the text instead, as on the original platform.
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

LCID GetThreadLocale();
// Any locale with a language part (the low 10 bits) other than 0, or
// LOCALE_SYSTEM_DEFAULT / LOCALE_USER_DEFAULT; others: FALSE,
// ERROR_INVALID_PARAMETER.
BOOL SetThreadLocale(LCID Locale);
LCID GetSystemDefaultLCID();
LCID GetUserDefaultLCID();
LANGID GetSystemDefaultLangID();
LANGID GetUserDefaultLangID();

inline constexpr LANGID LANGIDFROMLCID(LCID lcid) { return static_cast<LANGID>(lcid & 0xFFFFu); }

namespace zx::platform {

// Serves `table` for `instance` until unregistered; `table` must outlive
// the registration.
void RegisterStringResources(HINSTANCE instance, const ZxStringResourceTable* table);
void UnregisterStringResources(HINSTANCE instance);

// As LoadStringW, for a language of the caller's choosing (then 1033).
int LoadStringForLanguage(HINSTANCE instance, UINT id, LANGID language, LPWSTR buffer,
                          int buffer_size);

}  // namespace zx::platform
