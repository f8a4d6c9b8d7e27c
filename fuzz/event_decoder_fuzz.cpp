// The event decoder over any class, code and 228 bytes of variable data.
//
// Input: class (2 bytes, little-endian), code (2), a length byte for the
// short-buffer pass, then the variable data (zero-filled to 228 bytes, as
// the log reader's record buffer is). The data and the output buffer are
// heap blocks of exactly their size, so AddressSanitizer sees any read or
// write past them.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "zxwmisys/mgmtlog/event_decoder.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace {

using zx::mgmtlog::kDescriptionSize;
using zx::mgmtlog::kEventDataOffset;
using zx::mgmtlog::kEventDataSize;
using zx::mgmtlog::kRecordSize;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  zx::fuzz::Input input(bytes, size);
  const WORD event_class = input.Word();
  const WORD code = input.Word();
  const DWORD short_length = input.Byte();  // 0 to 255: always shorter than a full buffer
  const auto data_bytes = input.Bytes(kEventDataSize);

  const auto data = std::make_unique<BYTE[]>(kEventDataSize);
  std::memcpy(data.get(), data_bytes.data(), data_bytes.size());

  // A full buffer, filled with a marker first: the decoder must zero it and
  // leave a NUL inside it.
  const auto text = std::make_unique<char[]>(kDescriptionSize);
  std::memset(text.get(), 0x5A, kDescriptionSize);
  const int result =
      zx::mgmtlog::DescribeEvent(event_class, code, data.get(), text.get(), kDescriptionSize);
  ZX_FUZZ_CHECK(result == 0 || result == 1);
  const std::size_t length = strnlen(text.get(), kDescriptionSize);
  ZX_FUZZ_CHECK(length < kDescriptionSize);
  for (std::size_t i = length; i < kDescriptionSize; ++i) ZX_FUZZ_CHECK(text[i] == '\0');
  if (result == 0) {
    char unknown[kDescriptionSize];
    std::snprintf(unknown, sizeof unknown, "Unknown Event (Class %u, Code %u)",
                  static_cast<unsigned>(event_class), static_cast<unsigned>(code));
    ZX_FUZZ_CHECK(std::strcmp(text.get(), unknown) == 0);
  } else {
    ZX_FUZZ_CHECK(length > 0);
  }

  // The same event as a whole record gives the same text.
  const auto record = std::make_unique<BYTE[]>(kRecordSize);
  std::memset(record.get(), 0, kRecordSize);
  record[8] = static_cast<BYTE>(event_class & 0xFF);
  record[9] = static_cast<BYTE>(event_class >> 8);
  record[10] = static_cast<BYTE>(code & 0xFF);
  record[11] = static_cast<BYTE>(code >> 8);
  std::memcpy(record.get() + kEventDataOffset, data.get(), kEventDataSize);
  const auto from_record = std::make_unique<char[]>(kDescriptionSize);
  ZX_FUZZ_CHECK(zx::mgmtlog::GetEventDescription(record.get(), from_record.get(),
                                                 kDescriptionSize) == result);
  ZX_FUZZ_CHECK(std::memcmp(from_record.get(), text.get(), kDescriptionSize) == 0);

  // A shorter buffer keeps the first length - 1 characters and the NUL.
  if (short_length > 0) {
    const auto cut = std::make_unique<char[]>(short_length);
    ZX_FUZZ_CHECK(zx::mgmtlog::DescribeEvent(event_class, code, data.get(), cut.get(),
                                             short_length) == result);
    const std::size_t kept = length < short_length - 1 ? length : short_length - 1;
    ZX_FUZZ_CHECK(std::memcmp(cut.get(), text.get(), kept) == 0);
    for (std::size_t i = kept; i < short_length; ++i) ZX_FUZZ_CHECK(cut[i] == '\0');
  }
  return 0;
}
