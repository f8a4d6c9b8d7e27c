// CIM types, WBEM flags and object-path constants with their published
// values (the CIM type numbers follow DMTF DSP0004's intrinsic types).
#pragma once

#include <string_view>

#include "compat/com/hresult.h"
#include "compat/com/types.h"
#include "compat/com/variant.h"

// CIMTYPE itself is declared in compat/com/types.h (a 32-bit integer).
enum CIMTYPE_ENUMERATION : CIMTYPE {
  CIM_ILLEGAL = 0xFFF,
  CIM_EMPTY = 0,
  CIM_SINT8 = 16,
  CIM_UINT8 = 17,
  CIM_SINT16 = 2,
  CIM_UINT16 = 18,
  CIM_SINT32 = 3,
  CIM_UINT32 = 19,
  CIM_SINT64 = 20,
  CIM_UINT64 = 21,
  CIM_REAL32 = 4,
  CIM_REAL64 = 5,
  CIM_BOOLEAN = 11,
  CIM_STRING = 8,
  CIM_DATETIME = 101,
  CIM_REFERENCE = 102,
  CIM_CHAR16 = 103,
  CIM_OBJECT = 13,
  CIM_FLAG_ARRAY = 0x2000,
};

// Object genus: what __GENUS answers.
inline constexpr LONG WBEM_GENUS_CLASS = 1;
inline constexpr LONG WBEM_GENUS_INSTANCE = 2;

// Call behaviour of IWbemServices operations.
inline constexpr LONG WBEM_FLAG_RETURN_WBEM_COMPLETE = 0;
inline constexpr LONG WBEM_FLAG_BIDIRECTIONAL = 0;
inline constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr LONG WBEM_FLAG_NO_ERROR_OBJECT = 0x40;
inline constexpr LONG WBEM_FLAG_SEND_STATUS = 0x80;
inline constexpr LONG WBEM_FLAG_DEEP = 0;
inline constexpr LONG WBEM_FLAG_SHALLOW = 1;
inline constexpr LONG WBEM_FLAG_PROTOTYPE = 0x2;
inline constexpr LONG WBEM_FLAG_DIRECT_READ = 0x200;
inline constexpr LONG WBEM_FLAG_USE_AMENDED_QUALIFIERS = 0x20000;
inline constexpr LONG WBEM_FLAG_CONNECT_USE_MAX_WAIT = 0x80;

// PutClass / PutInstance.
inline constexpr LONG WBEM_FLAG_CREATE_OR_UPDATE = 0;
inline constexpr LONG WBEM_FLAG_UPDATE_ONLY = 1;
inline constexpr LONG WBEM_FLAG_CREATE_ONLY = 2;

// Time-outs of IEnumWbemClassObject::Next and IWbemCallResult.
inline constexpr LONG WBEM_NO_WAIT = 0;
inline constexpr LONG WBEM_INFINITE = static_cast<LONG>(0xFFFFFFFFu);

// IWbemClassObject::GetNames and BeginEnumeration conditions.
inline constexpr LONG WBEM_FLAG_ALWAYS = 0;
inline constexpr LONG WBEM_FLAG_ONLY_IF_TRUE = 0x1;
inline constexpr LONG WBEM_FLAG_ONLY_IF_FALSE = 0x2;
inline constexpr LONG WBEM_FLAG_ONLY_IF_IDENTICAL = 0x3;
inline constexpr LONG WBEM_MASK_PRIMARY_CONDITION = 0x3;
inline constexpr LONG WBEM_FLAG_KEYS_ONLY = 0x4;
inline constexpr LONG WBEM_FLAG_REFS_ONLY = 0x8;
inline constexpr LONG WBEM_FLAG_LOCAL_ONLY = 0x10;
inline constexpr LONG WBEM_FLAG_PROPAGATED_ONLY = 0x20;
inline constexpr LONG WBEM_FLAG_SYSTEM_ONLY = 0x30;
inline constexpr LONG WBEM_FLAG_NONSYSTEM_ONLY = 0x40;
inline constexpr LONG WBEM_MASK_CONDITION_ORIGIN = 0x70;
inline constexpr LONG WBEM_FLAG_CLASS_OVERRIDES_ONLY = 0x100;
inline constexpr LONG WBEM_FLAG_CLASS_LOCAL_AND_OVERRIDES = 0x200;
inline constexpr LONG WBEM_MASK_CLASS_CONDITION = 0x300;

// Flavours of properties and qualifiers.
inline constexpr LONG WBEM_FLAVOR_DONT_PROPAGATE = 0;
inline constexpr LONG WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE = 0x1;
inline constexpr LONG WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS = 0x2;
inline constexpr LONG WBEM_FLAVOR_MASK_PROPAGATION = 0xF;
inline constexpr LONG WBEM_FLAVOR_OVERRIDABLE = 0;
inline constexpr LONG WBEM_FLAVOR_NOT_OVERRIDABLE = 0x10;
inline constexpr LONG WBEM_FLAVOR_MASK_PERMISSIONS = 0x10;
inline constexpr LONG WBEM_FLAVOR_ORIGIN_LOCAL = 0;
inline constexpr LONG WBEM_FLAVOR_ORIGIN_PROPAGATED = 0x20;
inline constexpr LONG WBEM_FLAVOR_ORIGIN_SYSTEM = 0x40;
inline constexpr LONG WBEM_FLAVOR_MASK_ORIGIN = 0x60;
inline constexpr LONG WBEM_FLAVOR_NOT_AMENDED = 0;
inline constexpr LONG WBEM_FLAVOR_AMENDED = 0x80;

// IWbemClassObject::GetObjectText.
inline constexpr LONG WBEM_FLAG_NO_FLAVORS = 0x1;

// IWbemClassObject::CompareTo.
inline constexpr LONG WBEM_COMPARISON_INCLUDE_ALL = 0;
inline constexpr LONG WBEM_FLAG_IGNORE_QUALIFIERS = 0x1;
inline constexpr LONG WBEM_FLAG_IGNORE_OBJECT_SOURCE = 0x2;
inline constexpr LONG WBEM_FLAG_IGNORE_DEFAULT_VALUES = 0x4;
inline constexpr LONG WBEM_FLAG_IGNORE_CLASS = 0x8;
inline constexpr LONG WBEM_FLAG_IGNORE_CASE = 0x10;
inline constexpr LONG WBEM_FLAG_IGNORE_FLAVOR = 0x20;

// IWbemPath::SetText modes.
inline constexpr ULONG WBEMPATH_CREATE_ACCEPT_RELATIVE = 0x1;
inline constexpr ULONG WBEMPATH_CREATE_ACCEPT_ABSOLUTE = 0x2;
inline constexpr ULONG WBEMPATH_CREATE_ACCEPT_ALL = 0x4;
inline constexpr ULONG WBEMPATH_TREAT_SINGLE_IDENT_AS_NS = 0x8;

// IWbemPath::GetInfo bits.
inline constexpr ULONGLONG WBEMPATH_INFO_ANON_LOCAL_MACHINE = 0x1;
inline constexpr ULONGLONG WBEMPATH_INFO_HAS_MACHINE_NAME = 0x2;
inline constexpr ULONGLONG WBEMPATH_INFO_IS_CLASS_REF = 0x4;
inline constexpr ULONGLONG WBEMPATH_INFO_IS_INST_REF = 0x8;
inline constexpr ULONGLONG WBEMPATH_INFO_HAS_SUBSCOPES = 0x10;
inline constexpr ULONGLONG WBEMPATH_INFO_IS_COMPOUND = 0x20;
inline constexpr ULONGLONG WBEMPATH_INFO_HAS_V2_REF_PATHS = 0x40;
inline constexpr ULONGLONG WBEMPATH_INFO_HAS_IMPLIED_KEY = 0x80;
inline constexpr ULONGLONG WBEMPATH_INFO_CONTAINS_SINGLETON = 0x100;
inline constexpr ULONGLONG WBEMPATH_INFO_V1_COMPLIANT = 0x200;
inline constexpr ULONGLONG WBEMPATH_INFO_V2_COMPLIANT = 0x400;
inline constexpr ULONGLONG WBEMPATH_INFO_CIM_COMPLIANT = 0x800;
inline constexpr ULONGLONG WBEMPATH_INFO_IS_SINGLETON = 0x1000;
inline constexpr ULONGLONG WBEMPATH_INFO_IS_PARENT = 0x2000;
inline constexpr ULONGLONG WBEMPATH_INFO_SERVER_NAMESPACE_ONLY = 0x4000;
inline constexpr ULONGLONG WBEMPATH_INFO_NATIVE_PATH = 0x8000;
inline constexpr ULONGLONG WBEMPATH_INFO_WMI_PATH = 0x10000;
inline constexpr ULONGLONG WBEMPATH_INFO_PATH_HAD_SERVER = 0x20000;

// IWbemPath::GetText forms.
inline constexpr LONG WBEMPATH_COMPRESSED = 0x1;
inline constexpr LONG WBEMPATH_GET_RELATIVE_ONLY = 0x2;
inline constexpr LONG WBEMPATH_GET_SERVER_TOO = 0x4;
inline constexpr LONG WBEMPATH_GET_SERVER_AND_NAMESPACE_ONLY = 0x8;
inline constexpr LONG WBEMPATH_GET_NAMESPACE_ONLY = 0x10;
inline constexpr LONG WBEMPATH_GET_ORIGINAL = 0x20;

// IWbemPathKeyList::GetText / GetKey forms.
inline constexpr LONG WBEMPATH_TEXT = 0x1;
inline constexpr LONG WBEMPATH_QUOTEDTEXT = 0x2;

namespace zx::wmi {

// The element type of a CIM type (the array flag removed).
constexpr CIMTYPE ElementType(CIMTYPE type) { return type & ~CIM_FLAG_ARRAY; }
constexpr bool IsArrayType(CIMTYPE type) { return (type & CIM_FLAG_ARRAY) != 0; }

// True for the element types listed in CIMTYPE_ENUMERATION (CIM_EMPTY and
// CIM_ILLEGAL excluded); the array flag is allowed.
bool IsValidCimType(CIMTYPE type);

// The VARIANT type in which values of `type` travel: VT_I4 for the 8-bit
// signed and all 16- and 32-bit integers, VT_UI1 for uint8, VT_BSTR for the
// 64-bit integers, datetimes, references and strings, VT_I2 for char16,
// VT_R4/VT_R8, VT_BOOL, VT_UNKNOWN for embedded objects; VT_ARRAY | element
// for arrays. VT_EMPTY for an invalid type.
VARTYPE CanonicalVarType(CIMTYPE type);

// The MOF spelling of the element type ("uint16", "string", "datetime",
// "object", ...); empty for an invalid type.
std::wstring_view CimTypeName(CIMTYPE type);
// The CIM type of a MOF type name (case-insensitive), CIM_ILLEGAL if none.
CIMTYPE CimTypeFromName(std::wstring_view name);

}  // namespace zx::wmi
