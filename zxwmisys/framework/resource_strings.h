// The module's localisable texts, looked up by number in its string table
// (zxwmisys/resources/string_table.h lists the numbers).
#pragma once

#include <mutex>
#include <string>

#include "compat/com/types.h"

namespace zx::framework {

// The module's own file name, whose string table holds the texts.
inline constexpr wchar_t kModuleFileName[] = L"ZXWmiSys.dll";

// What a number without a text yields.
inline constexpr wchar_t kStringNotFound[] = L"<String could not be found!>";

// Text `id` of the module's string table, by the process-wide loader: the
// first call of the process fixes the module handle (of `module_file`) and
// the locale (the calling thread's) for the life of the process.
std::wstring LoadResourceString(LPCWSTR module_file, UINT id);

// One loader. Its first Load takes the module handle of the file name given
// at construction and the calling thread's locale and keeps both. A text is
// looked up in the kept locale's language, then in US English (1033); when
// neither has it the text is kStringNotFound.
class ResourceStringLoader {
 public:
  explicit ResourceStringLoader(std::wstring module_file);
  std::wstring Load(UINT id);

 private:
  std::wstring module_file_;
  std::once_flag once_;
  HINSTANCE module_ = nullptr;
  LCID locale_ = 0;
};

}  // namespace zx::framework
