#include "compat/com/bstr.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>

namespace {

using ByteCount = std::uint32_t;

// The prefix is as wide as a character, so the text after it stays aligned
// for wchar_t; the byte count sits in its last four bytes, directly before
// the text.
constexpr std::size_t kPrefix = sizeof(OLECHAR) > sizeof(ByteCount) ? sizeof(OLECHAR)
                                                                    : sizeof(ByteCount);

// Allocates a block for `bytes` bytes of content plus a NUL wide character,
// writes the byte count and the terminator, and returns the text position.
BSTR AllocateBlock(std::size_t bytes) {
  if (bytes > std::numeric_limits<ByteCount>::max() - sizeof(OLECHAR)) return nullptr;
  // Content rounded up to whole characters, then the terminator.
  const std::size_t content = (bytes + sizeof(OLECHAR) - 1) / sizeof(OLECHAR) * sizeof(OLECHAR);
  auto* block = static_cast<unsigned char*>(std::calloc(1, kPrefix + content + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  const auto count = static_cast<ByteCount>(bytes);
  std::memcpy(block + kPrefix - sizeof(ByteCount), &count, sizeof(count));
  return reinterpret_cast<BSTR>(block + kPrefix);
}

unsigned char* BlockOf(BSTR text) { return reinterpret_cast<unsigned char*>(text) - kPrefix; }

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  const std::size_t length = std::wcslen(text);
  if (length > std::numeric_limits<UINT>::max()) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(length));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(OLECHAR);
  BSTR result = AllocateBlock(bytes);
  if (result != nullptr && text != nullptr) std::memcpy(result, text, bytes);
  return result;
}

BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length) {
  BSTR result = AllocateBlock(length);
  if (result != nullptr && bytes != nullptr) std::memcpy(result, bytes, length);
  return result;
}

void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(BlockOf(text));
}

UINT SysStringByteLen(BSTR text) {
  if (text == nullptr) return 0;
  ByteCount count = 0;
  std::memcpy(&count, BlockOf(text) + kPrefix - sizeof(ByteCount), sizeof(count));
  return count;
}

UINT SysStringLen(BSTR text) { return static_cast<UINT>(SysStringByteLen(text) / sizeof(OLECHAR)); }

INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length) {
  if (target == nullptr) return FALSE;
  // Allocate before freeing: `text` may point into *target.
  BSTR replacement = SysAllocStringLen(text, length);
  if (replacement == nullptr) return FALSE;
  SysFreeString(*target);
  *target = replacement;
  return TRUE;
}

INT SysReAllocString(BSTR* target, const OLECHAR* text) {
  if (target == nullptr) return FALSE;
  if (text == nullptr) {
    SysFreeString(*target);
    *target = nullptr;
    return TRUE;
  }
  const std::size_t length = std::wcslen(text);
  if (length > std::numeric_limits<UINT>::max()) return FALSE;
  return SysReAllocStringLen(target, text, static_cast<UINT>(length));
}

namespace zx::com {

Bstr::Bstr(std::wstring_view text) {
  if (text.size() <= std::numeric_limits<UINT>::max()) {
    text_ = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  }
}

Bstr::Bstr(const Bstr& other) : text_(other.Copy()) {}

Bstr& Bstr::operator=(const Bstr& other) {
  if (this != &other) {
    BSTR copy = other.Copy();
    SysFreeString(text_);
    text_ = copy;
  }
  return *this;
}

Bstr& Bstr::operator=(Bstr&& other) noexcept {
  if (this != &other) {
    SysFreeString(text_);
    text_ = std::exchange(other.text_, nullptr);
  }
  return *this;
}

Bstr Bstr::Adopt(BSTR text) noexcept {
  Bstr result;
  result.text_ = text;
  return result;
}

BSTR Bstr::Copy() const noexcept {
  if (text_ == nullptr) return nullptr;
  // By bytes, so that a string of odd byte length copies exactly.
  return SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text_), SysStringByteLen(text_));
}

void Bstr::Attach(BSTR text) noexcept {
  if (text != text_) SysFreeString(text_);
  text_ = text;
}

void Bstr::Reset() noexcept {
  SysFreeString(text_);
  text_ = nullptr;
}

BSTR* Bstr::ReleaseAndGetAddressOf() noexcept {
  Reset();
  return &text_;
}

}  // namespace zx::com
