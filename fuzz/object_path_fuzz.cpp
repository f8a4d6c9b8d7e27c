// The object-path parser over any text, and the writer behind it: whatever
// parses must be written back as text that parses to the same path.
#include <cstdint>
#include <string>
#include <vector>

#include "compat/com/hresult.h"
#include "compat/wmi/object_path_text.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::wstring text = zx::fuzz::WideFromBytes({bytes, size});

  // A failed parse leaves the caller's path as it was and says why.
  zx::wmi::ObjectPath path;
  path.class_name = L"Untouched";
  const zx::wmi::ObjectPath before = path;
  std::wstring error;
  const HRESULT hr = zx::wmi::ParseObjectPath(text, &path, &error);
  ZX_FUZZ_CHECK(hr == S_OK || hr == WBEM_E_INVALID_OBJECT_PATH);

  std::vector<std::wstring> namespaces;
  zx::wmi::SplitNamespace(text, &namespaces);

  if (hr != S_OK) {
    ZX_FUZZ_CHECK(path == before);
    ZX_FUZZ_CHECK(!error.empty());
    return 0;
  }
  ZX_FUZZ_CHECK(path.keys.size() <= zx::wmi::kMaxPathKeys);
  ZX_FUZZ_CHECK(path.namespaces.size() <= zx::wmi::kMaxPathNamespaces);

  // Round trip: the written text parses again to an equal path, and writing
  // that gives the same text.
  const std::wstring written = zx::wmi::FormatObjectPath(path);
  zx::wmi::ObjectPath again;
  ZX_FUZZ_CHECK(zx::wmi::ParseObjectPath(written, &again) == S_OK);
  ZX_FUZZ_CHECK(again == path);
  ZX_FUZZ_CHECK(zx::wmi::SameObjectPath(again, path));
  ZX_FUZZ_CHECK(zx::wmi::FormatObjectPath(again) == written);

  // The relative form keeps class and keys.
  if (!path.class_name.empty()) {
    zx::wmi::ObjectPath relative;
    ZX_FUZZ_CHECK(zx::wmi::ParseObjectPath(zx::wmi::FormatRelativePath(path), &relative) == S_OK);
    ZX_FUZZ_CHECK(relative.class_name == path.class_name);
    ZX_FUZZ_CHECK(relative.keys == path.keys);
    ZX_FUZZ_CHECK(relative.singleton == path.singleton);
  }
  return 0;
}
