// Conversions between property values and the keys of object paths.
#pragma once

#include <optional>
#include <string>

#include "compat/com/variant.h"
#include "compat/wmi/cim_types.h"
#include "compat/wmi/object_path_text.h"

namespace zx::wmi {

// The key `name` for a property value in canonical form (cim_value.h):
// strings and datetimes quoted, references quoted as references, integers
// by value, booleans TRUE/FALSE. nullopt for values a path cannot carry
// (NULL, reals, embedded objects, arrays).
std::optional<PathKey> PathKeyFromValue(std::wstring name, CIMTYPE type, const VARIANT& value);

// The value a key hands out: VT_BSTR for quoted values, VT_BOOL for
// TRUE/FALSE, and for integers the VARIANT of the CIM type the key reports
// (sint32 VT_I4, uint32 VT_UI4, sint64 VT_I8, uint64 VT_UI8). *out is
// overwritten without being cleared.
HRESULT PathKeyToVariant(const PathKey& key, VARIANT* out);

}  // namespace zx::wmi
