// What the operating-system provider reads from the host: /proc/meminfo,
// the btime line of /proc/stat, os-release and the mounts table.
//
// Input: a selector byte (which file), then the file's text; for
// os-release, a key length byte and the key come first.
//
// Checked: a boot time that parses becomes either no datetime at all or a
// whole CIM datetime of a real calendar moment; memory figures are those of
// lines that say so; nothing read holds more than the text gave.
#include <cstdint>
#include <string>
#include <string_view>

#include "cimom/providers/win32_operating_system.h"
#include "cimom/providers/win32_operating_system_settings.h"
#include "fuzz/fuzz_support.h"

namespace p = zx::cimom::providers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  zx::fuzz::Input input(bytes, size);
  const std::uint8_t selector = input.Byte();
  switch (selector % 4) {
    case 0: {
      const auto rest = input.Rest();
      const std::string text(rest.begin(), rest.end());
      if (const auto figures = p::ParseMeminfo(text)) {
        ZX_FUZZ_CHECK(text.find("MemTotal") != std::string::npos);
        ZX_FUZZ_CHECK(text.find("SwapFree") != std::string::npos);
      }
      break;
    }
    case 1: {
      const auto rest = input.Rest();
      const std::string text(rest.begin(), rest.end());
      if (const auto boot = p::ParseBootTime(text)) {
        ZX_FUZZ_CHECK(text.find("btime ") != std::string::npos);
        const std::wstring when = p::CimDatetime(*boot);
        ZX_FUZZ_CHECK(when.empty() || p::IsPinnableDatetime(when));
      }
      break;
    }
    case 2: {
      const auto key_bytes = input.Bytes(input.Byte() % 32);
      const std::string key(key_bytes.begin(), key_bytes.end());
      const auto rest = input.Rest();
      const std::string text(rest.begin(), rest.end());
      if (const auto value = p::OsReleaseValue(text, key)) {
        ZX_FUZZ_CHECK(value->size() <= text.size());
      }
      break;
    }
    default: {
      const auto rest = input.Rest();
      const std::string text(rest.begin(), rest.end());
      if (const auto source = p::RootFileSystemSource(text)) {
        ZX_FUZZ_CHECK(source->size() <= text.size());
      }
      break;
    }
  }
  return 0;
}
