#include "zxwmisys/framework/resource_strings.h"

#include "compat/win32/library.h"
#include "compat/win32/resources.h"

namespace zx::framework {

ResourceStringLoader::ResourceStringLoader(std::wstring module_file)
    : module_file_(std::move(module_file)) {}

std::wstring ResourceStringLoader::Load(UINT id) {
  std::call_once(once_, [this] {
    module_ = GetModuleHandleW(module_file_.c_str());
    locale_ = GetThreadLocale();
  });
  // With a buffer size of 0 LoadStringW hands out a pointer to the text
  // itself, so no text is ever cut to a buffer.
  const wchar_t* text = nullptr;
  const int length = zx::platform::LoadStringForLanguage(module_, id, LANGIDFROMLCID(locale_),
                                                         reinterpret_cast<LPWSTR>(&text), 0);
  if (length <= 0 || text == nullptr) return kStringNotFound;
  return std::wstring(text, static_cast<std::size_t>(length));
}

std::wstring LoadResourceString(LPCWSTR module_file, UINT id) {
  static ResourceStringLoader loader(module_file == nullptr ? kModuleFileName : module_file);
  return loader.Load(id);
}

}  // namespace zx::framework
