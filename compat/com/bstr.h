// System strings: wide strings that carry their length.
//
// A BSTR points at the first character of a block laid out as
//   [32-bit byte count][characters][NUL wide character]
// so it can be read as a NUL-terminated string and still hold embedded NULs.
// The byte count excludes the terminator. NULL is a valid empty string for
// the length functions and for SysFreeString.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "compat/com/types.h"

// A copy of the NUL-terminated `text`; NULL for a null text or when memory
// runs out.
BSTR SysAllocString(const OLECHAR* text);
// `length` characters copied from `text` (which may hold NULs), or left zeroed
// when `text` is null. NULL when memory runs out or the byte count would not
// fit in 32 bits.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// `length` bytes copied from `bytes` (zeroed when null), followed by a NUL
// wide character; SysStringByteLen gives `length` back.
BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length);
void SysFreeString(BSTR text);
// Characters (byte count / sizeof(OLECHAR)); 0 for NULL.
UINT SysStringLen(BSTR text);
// Bytes, without the terminator; 0 for NULL.
UINT SysStringByteLen(BSTR text);
// Replaces *target with a copy of `text` (which may point into *target).
// FALSE leaves *target unchanged.
INT SysReAllocString(BSTR* target, const OLECHAR* text);
INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length);

namespace zx::com {

// Owns one BSTR. A Bstr whose allocation failed holds NULL; test it with
// operator bool where an empty string and no string must be told apart.
class Bstr {
 public:
  Bstr() noexcept = default;
  explicit Bstr(const wchar_t* text) : text_(SysAllocString(text)) {}
  explicit Bstr(std::wstring_view text);
  Bstr(const Bstr& other);
  Bstr(Bstr&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
  Bstr& operator=(const Bstr& other);
  Bstr& operator=(Bstr&& other) noexcept;
  ~Bstr() { SysFreeString(text_); }

  // Takes ownership of a BSTR allocated elsewhere.
  static Bstr Adopt(BSTR text) noexcept;

  BSTR Get() const noexcept { return text_; }
  explicit operator bool() const noexcept { return text_ != nullptr; }
  UINT Length() const noexcept { return SysStringLen(text_); }
  std::wstring_view View() const noexcept { return {text_ == nullptr ? L"" : text_, Length()}; }
  std::wstring Str() const { return std::wstring(View()); }

  // A fresh copy for an out-parameter that the caller will free; NULL when
  // this holds none or memory runs out.
  BSTR Copy() const noexcept;
  void Attach(BSTR text) noexcept;
  [[nodiscard]] BSTR Detach() noexcept { return std::exchange(text_, nullptr); }
  void Reset() noexcept;
  // Frees the held string and returns the slot for an out-parameter.
  BSTR* ReleaseAndGetAddressOf() noexcept;

  friend bool operator==(const Bstr& a, std::wstring_view b) noexcept { return a.View() == b; }

 private:
  BSTR text_ = nullptr;
};

}  // namespace zx::com
