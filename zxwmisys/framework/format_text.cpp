#include "zxwmisys/framework/format_text.h"

#include <cstddef>
#include <cwchar>
#include <vector>

namespace zx::framework {

std::wstring FormatText(const wchar_t* format, va_list args) {
  if (format == nullptr) return {};
  std::vector<wchar_t> buffer(512);
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vswprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<std::size_t>(n) < buffer.size()) {
      return std::wstring(buffer.data(), static_cast<std::size_t>(n));
    }
    // vswprintf reports a short buffer and a bad format alike; stop growing
    // at a size no log line needs.
    if (buffer.size() >= (1u << 20)) return std::wstring(L"<unformattable text>");
    buffer.resize(buffer.size() * 4);
  }
}

}  // namespace zx::framework
