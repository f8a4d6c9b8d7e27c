// The VALUE text of `zxwmi put` and `zxwmi call`: ParseValue for every CIM
// type, scalar and array.
//
// Input: a type byte (index into the CIM types; bit 7 the array form), then
// the text (bytes as characters, see WideFromBytes).
//
// Checked: a failure gives a reason; a value that parses is one the class
// object takes for that type (CoerceToCim succeeds), as the command then
// puts it.
#include <cstdint>
#include <string>

#include "compat/com/variant.h"
#include "compat/wmi/cim_value.h"
#include "fuzz/fuzz_support.h"
#include "tools/zxwmi/values.h"

namespace {

constexpr CIMTYPE kTypes[] = {CIM_SINT8,    CIM_UINT8,  CIM_SINT16,    CIM_UINT16,
                              CIM_SINT32,   CIM_UINT32, CIM_SINT64,    CIM_UINT64,
                              CIM_REAL32,   CIM_REAL64, CIM_STRING,    CIM_BOOLEAN,
                              CIM_DATETIME, CIM_CHAR16, CIM_REFERENCE, CIM_OBJECT};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  zx::fuzz::Input input(bytes, size);
  const std::uint8_t selector = input.Byte();
  CIMTYPE type = kTypes[(selector & 0x7F) % (sizeof kTypes / sizeof kTypes[0])];
  if ((selector & 0x80) != 0) type |= CIM_FLAG_ARRAY;
  const std::wstring text = zx::fuzz::WideFromBytes(input.Rest());
  zx::com::Variant value;
  std::wstring why;
  const HRESULT hr = zx::zxwmi::ParseValue(text, type, &value, &why);
  if (FAILED(hr)) {
    ZX_FUZZ_CHECK(hr == WBEM_E_TYPE_MISMATCH || hr == WBEM_E_OUT_OF_MEMORY);
    ZX_FUZZ_CHECK(hr != WBEM_E_TYPE_MISMATCH || !why.empty());
    return 0;
  }
  if (value.vt == VT_NULL) return 0;
  VARIANT coerced;
  VariantInit(&coerced);
  const HRESULT taken = zx::wmi::CoerceToCim(&value, type, &coerced);
  if (FAILED(taken)) {
    std::fprintf(stderr, "type %ld: parsed but not taken: 0x%08lx\n", static_cast<long>(type),
                 static_cast<unsigned long>(taken));
  }
  ZX_FUZZ_CHECK(SUCCEEDED(taken));
  VariantClear(&coerced);
  return 0;
}
