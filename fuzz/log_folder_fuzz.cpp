// The diagnostic log's folder as configured (the LogFolder value of
// Software\Tessaline\WBEM), through the platform's path mapping: the log
// set up from it, one line written, and the mapping of the path it chose.
//
// Input: the LogFolder text (bytes as characters, see WideFromBytes).
//
// Checked: whatever the folder says, the file the log writes maps inside
// the private state root, and every mapped path stays inside the root.
#include <cstdint>
#include <filesystem>
#include <string>

#include "compat/win32/files.h"
#include "compat/win32/registry.h"
#include "fuzz/fuzz_support.h"
#include "zxwmisys/framework/common_log.h"

namespace {

bool Inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  const auto normal = path.lexically_normal();
  const auto base = root.lexically_normal();
  auto p = normal.begin();
  for (auto r = base.begin(); r != base.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == normal.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::filesystem::path& root = zx::fuzz::PrivateStateRoot();
  // The default folder, present on every installed system: the fallback.
  static const bool made = [] {
    const auto folder = zx::platform::MapPath(L"C:\\Windows\\system32\\wbem\\logs");
    if (!folder) return false;
    std::filesystem::create_directories(*folder);
    return true;
  }();
  ZX_FUZZ_CHECK(made);
  const std::wstring folder = zx::fuzz::WideFromBytes({bytes, size});
  if (const auto mapped = zx::platform::MapPath(folder)) ZX_FUZZ_CHECK(Inside(*mapped, root));

  HKEY key = nullptr;
  ZX_FUZZ_CHECK(RegCreateKeyExW(HKEY_LOCAL_MACHINE, zx::framework::kLogConfigurationKey, 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                                nullptr) == ERROR_SUCCESS);
  const auto data = zx::platform::RegistryStringBytes(folder);
  RegSetValueExW(key, L"LogFolder", 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);

  zx::framework::CCommonLog log;
  log.LogInit(zx::framework::kLogName, zx::framework::kLogModuleLabel);
  if (log.Level() != zx::framework::kLogOff) {
    log.Write(zx::framework::kLogError, L"Fuzz::Folder", L"one line");
    const auto file = zx::platform::MapPath(log.FilePath());
    ZX_FUZZ_CHECK(file.has_value() && Inside(*file, root));
  }
  return 0;
}
