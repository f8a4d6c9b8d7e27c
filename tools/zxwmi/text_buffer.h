// The bytes a printer writes, in one block that grows as needed: room is
// asked for first and written through a pointer, so appending costs no
// check per byte; wide text goes to UTF-8 on the way in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string_view>

#include "compat/win32/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zx::zxwmi {

// Copies the leading units of `text` that are ASCII from `low` up, other
// than `a` and `b`, to `out` as bytes (room for text.size()); how many.
// Eight units at a time where the processor can.
inline std::size_t CopyPlainAscii(std::wstring_view text, char* out, wchar_t low, wchar_t a,
                                  wchar_t b) {
  const std::size_t n = text.size();
  const wchar_t* in = text.data();
  std::size_t i = 0;
#if defined(__SSE2__)
  if constexpr (sizeof(wchar_t) == 4) {
    const __m128i below = _mm_set1_epi32(static_cast<int>(low) - 1);
    const __m128i above = _mm_set1_epi32(0x80);
    const __m128i first = _mm_set1_epi32(static_cast<int>(a));
    const __m128i second = _mm_set1_epi32(static_cast<int>(b));
    auto plain = [&](__m128i units) {
      // Signed comparisons: units above 0x7FFFFFFF read as negative and
      // fail the first test.
      const __m128i in_range =
          _mm_and_si128(_mm_cmpgt_epi32(units, below), _mm_cmplt_epi32(units, above));
      const __m128i excluded =
          _mm_or_si128(_mm_cmpeq_epi32(units, first), _mm_cmpeq_epi32(units, second));
      return _mm_andnot_si128(excluded, in_range);
    };
    for (; i + 8 <= n; i += 8) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 4));
      const __m128i ok = _mm_and_si128(plain(x), plain(y));
      if (_mm_movemask_epi8(ok) != 0xFFFF) break;
      const __m128i words = _mm_packs_epi32(x, y);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    }
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<std::uint32_t>(in[i]);
    if (c < static_cast<std::uint32_t>(low) || c >= 0x80u || in[i] == a || in[i] == b) break;
    out[i] = static_cast<char>(c);
  }
  return i;
}

class TextBuffer {
 public:
  // At least `n` writable bytes at the end; Advance says how many were
  // written.
  char* Room(std::size_t n) {
    if (capacity_ - size_ < n) Grow(n);
    return data_.get() + size_;
  }
  void Advance(char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }

  void Append(char c) { *Room(1) = c, ++size_; }
  void Append(std::string_view bytes) {
    char* p = Room(bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  void AppendBlanks(std::size_t n) {
    std::memset(Room(n), ' ', n);
    size_ += n;
  }

  // `text` as UTF-8 (as zx::text::ToUtf8 converts it).
  void AppendUtf8(std::wstring_view text) {
    AppendEscaped(text, 1, Plain{0, 0x80, 0x80}, [](char c, char* p) {
      *p = c;
      return p + 1;
    });
  }

  // The ASCII characters written as themselves: from `low` up, but `a` and
  // `b`.
  struct Plain {
    wchar_t low;
    wchar_t a;
    wchar_t b;
  };

  // `text` as UTF-8 with each ASCII character that is not `plain` given to
  // escape(c, p), which writes it or its escape (`longest` bytes at most) at
  // p and returns the end. Characters outside ASCII are never escaped, so
  // runs of them convert whole and no surrogate pair is split.
  template <class Escape>
  void AppendEscaped(std::wstring_view text, std::size_t longest, Plain plain, Escape&& escape) {
    Advance(WriteEscaped(text, Room(text.size() * (longest > 4 ? longest : 4)), plain, escape));
  }

  // AppendEscaped's writing, at `p` with room for it; the end.
  template <class Escape>
  static char* WriteEscaped(std::wstring_view text, char* p, Plain plain, Escape&& escape) {
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
      const std::size_t copied = CopyPlainAscii(text.substr(i), p, plain.low, plain.a, plain.b);
      p += copied;
      i += copied;
      if (i == n) break;
      const auto c = static_cast<std::uint32_t>(text[i]);
      if (c < 0x80u) {
        p = escape(static_cast<char>(c), p);
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < n && static_cast<std::uint32_t>(text[j]) >= 0x80u) ++j;
      p = zx::text::WriteUtf8(text.substr(i, j - i), p);
      i = j;
    }
    return p;
  }

  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char back() const { return data_[size_ - 1]; }
  void Truncate(std::size_t size) { size_ = size; }

  void WriteTo(std::ostream& out) const {
    out.write(data_.get(), static_cast<std::streamsize>(size_));
  }

 private:
  void Grow(std::size_t n) {
    std::size_t capacity = capacity_ < 4096 ? 4096 : 2 * capacity_;
    if (capacity - size_ < n) capacity = size_ + n;
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace zx::zxwmi
