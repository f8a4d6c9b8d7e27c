// VALUE text from the command line (`put` and `call`), converted by the CIM
// type of the property or parameter it is for.
//
//   null                     NULL, for any type
//   "text"                   a JSON string: exactly that text (so a string
//                            property can hold "null", blanks or commas)
//   numbers                  decimal, or hexadecimal with 0x; range-checked
//                            against the type (uint8 300 is refused)
//   true / false             booleans (any letter case)
//   x                        a char16: one character from U+0000 to U+FFFF
//   20240102030405.000000+060  datetimes as DSP0004 text
//   Class.Key="v"            references: an object path
//   a,b,c  or  ["a","b"]     arrays: a comma-separated list (blanks around
//                            elements dropped; empty text is an empty array)
//                            or a JSON array
// Embedded objects cannot be written on a command line.
#pragma once

#include <string>
#include <string_view>

#include "compat/com/variant.h"
#include "compat/wmi/cim_types.h"

namespace zx::zxwmi {

// WBEM_E_TYPE_MISMATCH with a reason in *why for text that does not fit.
// The result is a VARIANT that IWbemClassObject::Put converts to `type`.
HRESULT ParseValue(std::wstring_view text, CIMTYPE type, com::Variant* out, std::wstring* why);

}  // namespace zx::zxwmi
