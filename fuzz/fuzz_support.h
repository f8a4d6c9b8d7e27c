// Shared pieces of the fuzz targets: reading typed fields off the input,
// wide text from bytes, a private state root, and the check that turns a
// broken property into a crash libFuzzer records.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "compat/win32/state_root.h"
#include "tests/support/scratch_dir.h"

namespace zx::fuzz {

// A property the target relies on did not hold: report it and abort, which
// libFuzzer records as a crash with the input that caused it.
[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

#define ZX_FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::zx::fuzz::Fail(#cond, __FILE__, __LINE__))

// Takes fields off the front of the input; past its end every field reads
// as zero and every span as empty, so a target never needs a length check.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : std::uint8_t{0}; }
  std::uint16_t Word() {
    const std::uint16_t low = Byte();
    return static_cast<std::uint16_t>(low | (Byte() << 8));
  }
  std::uint32_t Dword() {
    const std::uint32_t low = Word();
    return low | (static_cast<std::uint32_t>(Word()) << 16);
  }
  // Up to `count` bytes (fewer at the end of the input).
  std::span<const std::uint8_t> Bytes(std::size_t count) {
    const std::size_t n = count < size_ - pos_ ? count : size_ - pos_;
    std::span<const std::uint8_t> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }
  std::span<const std::uint8_t> Rest() { return Bytes(size_ - pos_); }
  bool Empty() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Wide text from fuzz bytes: each byte is one character (so the ASCII
// dictionaries work as they are), except that 0xFE takes the next four bytes
// as one raw 32-bit character, which reaches surrogates, values beyond
// U+10FFFF and negative wchar_t values.
inline std::wstring WideFromBytes(std::span<const std::uint8_t> bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == 0xFE && i + 4 < bytes.size()) {
      std::uint32_t raw = 0;
      std::memcpy(&raw, bytes.data() + i + 1, sizeof raw);
      out.push_back(static_cast<wchar_t>(raw));
      i += 4;
    } else {
      out.push_back(static_cast<wchar_t>(bytes[i]));
    }
  }
  return out;
}

// A fresh state root for the whole fuzzing process, made once and removed
// when the process exits normally (a crash leaves it for inspection).
inline const std::filesystem::path& PrivateStateRoot() {
  static const zx::test::ScratchRoot root("zxfuzz");
  return root.path();
}

}  // namespace zx::fuzz
