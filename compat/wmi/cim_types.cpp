#include "compat/wmi/cim_types.h"

#include <array>

#include "compat/wmi/names.h"

namespace zx::wmi {

namespace {

struct TypeEntry {
  CIMTYPE type;
  VARTYPE canonical;
  std::wstring_view name;
};

constexpr std::array kTypes{
    TypeEntry{CIM_SINT8, VT_I4, L"sint8"},         TypeEntry{CIM_UINT8, VT_UI1, L"uint8"},
    TypeEntry{CIM_SINT16, VT_I4, L"sint16"},       TypeEntry{CIM_UINT16, VT_I4, L"uint16"},
    TypeEntry{CIM_SINT32, VT_I4, L"sint32"},       TypeEntry{CIM_UINT32, VT_I4, L"uint32"},
    TypeEntry{CIM_SINT64, VT_BSTR, L"sint64"},     TypeEntry{CIM_UINT64, VT_BSTR, L"uint64"},
    TypeEntry{CIM_REAL32, VT_R4, L"real32"},       TypeEntry{CIM_REAL64, VT_R8, L"real64"},
    TypeEntry{CIM_BOOLEAN, VT_BOOL, L"boolean"},   TypeEntry{CIM_STRING, VT_BSTR, L"string"},
    TypeEntry{CIM_DATETIME, VT_BSTR, L"datetime"}, TypeEntry{CIM_REFERENCE, VT_BSTR, L"ref"},
    TypeEntry{CIM_CHAR16, VT_I2, L"char16"},       TypeEntry{CIM_OBJECT, VT_UNKNOWN, L"object"},
};

const TypeEntry* Find(CIMTYPE type) {
  const CIMTYPE element = ElementType(type);
  for (const auto& entry : kTypes) {
    if (entry.type == element) return &entry;
  }
  return nullptr;
}

}  // namespace

bool IsValidCimType(CIMTYPE type) {
  if ((type & ~(CIM_FLAG_ARRAY | 0xFFF)) != 0) return false;
  return Find(type) != nullptr;
}

VARTYPE CanonicalVarType(CIMTYPE type) {
  if (!IsValidCimType(type)) return VT_EMPTY;
  const auto* entry = Find(type);
  if (entry == nullptr) return VT_EMPTY;
  return IsArrayType(type) ? static_cast<VARTYPE>(VT_ARRAY | entry->canonical) : entry->canonical;
}

std::wstring_view CimTypeName(CIMTYPE type) {
  if (!IsValidCimType(type)) return {};
  const auto* entry = Find(type);
  return entry == nullptr ? std::wstring_view{} : entry->name;
}

CIMTYPE CimTypeFromName(std::wstring_view name) {
  for (const auto& entry : kTypes) {
    if (NamesEqual(entry.name, name)) return entry.type;
  }
  return CIM_ILLEGAL;
}

}  // namespace zx::wmi
