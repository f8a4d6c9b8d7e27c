// Property values in the VARIANT forms WMI hands across its interfaces.
//
// Every value an object holds is kept in its canonical form, the one Get
// returns (see CanonicalVarType): VT_I4 for sint8/sint16/uint16/sint32/uint32
// (uint16 zero-extended, uint32 bit for bit), VT_UI1 for uint8, decimal text
// for the 64-bit integers, VT_I2 for char16, VT_R4/VT_R8, VT_BOOL, VT_BSTR
// for strings, datetimes and references, VT_UNKNOWN (an IWbemClassObject)
// for embedded objects, VT_ARRAY of those for arrays, VT_NULL for no value.
#pragma once

#include <string>
#include <string_view>

#include "compat/com/variant.h"
#include "compat/wmi/cim_types.h"

namespace zx::wmi {

// Converts `value` (null, VT_EMPTY and VT_NULL mean "no value") to the
// canonical form of `type` in *out (cleared first; unchanged on failure).
//
// Accepted inputs, by target:
//  - integers: any integer VARIANT (VT_I1..VT_UI8, VT_INT, VT_UINT) whose
//    value fits; a signed form of the target's own width carries the bits
//    of an unsigned value and the reverse (VT_I4 -1 into uint32 is
//    4294967295, as WMI passes uint32 in VT_I4); the 64-bit integers also
//    take decimal text.
//  - real32/real64: VT_R4, VT_R8 (in range) and integer VARIANTs.
//  - boolean: VT_BOOL, and integer VARIANTs holding 0 (false), 1 or -1.
//  - char16: integer VARIANTs in 0..65535 (VT_I2 carries the bits), or a
//    one-character VT_BSTR.
//  - string and reference: VT_BSTR. datetime: VT_BSTR in the 25-character
//    DSP0004 form (see IsDatetimeText).
//  - object: VT_UNKNOWN/VT_DISPATCH of an IWbemClassObject; a clone is kept.
//  - arrays: a one-dimensional VT_ARRAY whose elements (of any element type
//    accepted above, or VT_VARIANT) convert one by one; a scalar is refused.
// Anything else, and any value out of range, gives WBEM_E_TYPE_MISMATCH;
// an invalid `type` gives WBEM_E_INVALID_CIM_TYPE; lack of memory
// WBEM_E_OUT_OF_MEMORY.
HRESULT CoerceToCim(const VARIANT* value, CIMTYPE type, VARIANT* out);

// The CIM type a new property takes from a value when none is given:
// VT_I4 sint32, VT_I2 sint16, VT_UI1 uint8, VT_BOOL boolean, VT_R4 real32,
// VT_R8 real64, VT_BSTR string, VT_UNKNOWN object, and the array forms.
// CIM_ILLEGAL for anything else (VT_NULL included).
CIMTYPE InferCimType(const VARIANT& value);

// The DSP0004 datetime text: "yyyymmddHHMMSS.mmmmmmsUUU" (s is + or -) or
// the interval "ddddddddHHMMSS.mmmmmm:000", any digit may be '*'.
bool IsDatetimeText(std::wstring_view text);

// Deep copy: embedded objects are cloned, not shared.
HRESULT CopyCimValue(const VARIANT& source, VARIANT* out);

// Equality of two canonical values of one type; strings optionally without
// regard to case.
bool CimValuesEqual(const VARIANT& a, const VARIANT& b, bool ignore_case = false);

// A value as written in MOF text: strings with MOF escapes, char16 in
// single quotes, arrays in braces, embedded objects as their own text,
// NULL as "NULL".
std::wstring FormatMofValue(const VARIANT& value, CIMTYPE type);

// A decimal integer of the 64-bit CIM types as kept in canonical text.
std::wstring FormatUnsigned(unsigned long long value);
std::wstring FormatSigned(long long value);

}  // namespace zx::wmi
