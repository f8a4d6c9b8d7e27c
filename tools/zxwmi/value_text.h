// Property values as the text and table formats write them, appended as
// UTF-8 to a printer's buffer.
//
//   MOF value   as in MOF text: integers and reals in decimal (reals to
//               9 or 17 significant digits), TRUE/FALSE, strings, datetimes
//               and references quoted with MOF escapes, char16 in single
//               quotes, arrays as {a, b}, embedded objects as their own
//               instance text, NULL as NULL.
//   table cell  as the MOF value, but strings and char16 unquoted and
//               unescaped, and NULL as nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compat/com/safearray.h"
#include "compat/com/variant.h"
#include "compat/wmi/cim_types.h"
#include "tools/zxwmi/text_buffer.h"

namespace zx::zxwmi {

void AppendMofValue(TextBuffer& out, const VARIANT& value, CIMTYPE type);

// The cell's width: its length in wide characters, as the table pads it.
std::size_t AppendCell(TextBuffer& out, const VARIANT& value, CIMTYPE type);

// The elements of an array value (none for any other value), each as a
// VARIANT of the element type that borrows the array's contents: read it
// while the array lives, never clear it.
class ArrayElements {
 public:
  explicit ArrayElements(const VARIANT& value) {
    if ((value.vt & VT_ARRAY) == 0 || value.parray == nullptr) return;
    array_ = value.parray;
    element_ = static_cast<VARTYPE>(value.vt & VT_TYPEMASK);
    count_ = array_->rgsabound[0].cElements;
  }

  std::size_t size() const { return count_; }
  // The elements of a uint8 array as they lie in it; null for other arrays.
  const std::uint8_t* bytes() const {
    return element_ == VT_UI1 && array_->cbElements == 1
               ? static_cast<const std::uint8_t*>(array_->pvData)
               : nullptr;
  }

  VARIANT operator[](std::size_t i) const {
    VARIANT item{};
    const unsigned char* slot =
        static_cast<const unsigned char*>(array_->pvData) + i * array_->cbElements;
    if (element_ == VT_VARIANT) {
      std::memcpy(&item, slot, sizeof(item));
      return item;
    }
    item.vt = element_;
    std::memcpy(&item.llVal, slot,
                array_->cbElements < sizeof(item.llVal) ? array_->cbElements : sizeof(item.llVal));
    return item;
  }

 private:
  SAFEARRAY* array_ = nullptr;
  VARTYPE element_ = VT_EMPTY;
  std::size_t count_ = 0;
};

}  // namespace zx::zxwmi
