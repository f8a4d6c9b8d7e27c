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

namespace zx::zxwmi {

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
    AppendEscaped(text, 1, [](char c, char* p) {
      *p = c;
      return p + 1;
    });
  }

  // `text` as UTF-8 with each ASCII character given to escape(c, p), which
  // writes it or its escape (`longest` bytes at most) at p and returns the
  // end. The other characters are never escaped, so runs of them convert
  // whole and no surrogate pair is split.
  template <class Escape>
  void AppendEscaped(std::wstring_view text, std::size_t longest, Escape&& escape) {
    char* p = Room(text.size() * (longest > 4 ? longest : 4));
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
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
    Advance(p);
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
