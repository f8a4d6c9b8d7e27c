// printf-style wide text of any length, for the module's logs.
#pragma once

#include <cstdarg>
#include <string>

namespace zx::framework {

// `format` filled in with `args` (an empty text for a null format), the
// buffer grown as needed. A format vswprintf refuses, or a text past a
// million characters, gives "<unformattable text>".
std::wstring FormatText(const wchar_t* format, va_list args);

}  // namespace zx::framework
