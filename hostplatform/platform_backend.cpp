#include "hostplatform/platform_backend.h"

#include "compat/win32/text.h"

namespace zx::hostplatform {

std::optional<HostedCollection> PlatformBackend::FindCollection(std::string_view name) {
  const std::wstring wanted = text::FromUtf8(name);
  for (HostedCollection& collection : Collections()) {
    if (text::EqualsIgnoreCase(text::FromUtf8(collection.name), wanted)) return collection;
  }
  return std::nullopt;
}

}  // namespace zx::hostplatform
