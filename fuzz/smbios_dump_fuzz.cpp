// The dump files `zxsim smbios load` reads: FromDumpFile, and ToDumpFile
// over what it gives.
//
// Input: the file's bytes.
//
// Checked: a failure gives a reason; an image that reads is written as a
// dump that reads to the same version and table; its walk stays inside it.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sim/smbios_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string error;
  const auto image = zx::sim::FromDumpFile({bytes, size}, error);
  if (!image) {
    ZX_FUZZ_CHECK(!error.empty());
    return 0;
  }
  const zx::sim::TableStats stats = zx::sim::WalkTable(image->table);
  ZX_FUZZ_CHECK(stats.max_structure_size <= image->table.size());
  if (image->table.size() > 0xFFFF) return 0;
  const auto written = zx::sim::ToDumpFile(*image);
  const auto again = zx::sim::FromDumpFile(written, error);
  ZX_FUZZ_CHECK(again.has_value());
  ZX_FUZZ_CHECK(again->table == image->table);
  ZX_FUZZ_CHECK(again->major == image->major && again->minor == image->minor);
  return 0;
}
