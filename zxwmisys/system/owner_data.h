// Owner data and roles of the computer system in the registry: string
// values read with the checks a well-formed REG_SZ passes, and the role
// values "Roles_<i>" found by enumerating the key, so that a RolesCount of
// any size costs no more than the values that are really there.
#pragma once

#include <string>
#include <vector>

#include "compat/com/types.h"
#include "compat/win32/registry.h"

namespace zx::system {

// The value as stored, when its type is REG_SZ or REG_EXPAND_SZ (not
// expanded), its byte length is even and its data end with a NUL character.
bool ReadOwnerString(HKEY key, const wchar_t* name, std::wstring* text);

// REG_SZ with the terminating NUL included in the length.
LSTATUS WriteOwnerString(HKEY key, const wchar_t* name, const std::wstring& text);

// RolesCount as 4 bytes, 0 when missing (its type is not checked).
DWORD ReadRolesCount(HKEY key);

// "Roles_<index>", as "Roles_%d" writes it.
std::wstring RoleValueName(DWORD index);

// The role values of the key whose index lies in [first, limit), in
// ascending index order: what a loop over "Roles_%d" for those indexes
// would find, without visiting the indexes that have no value.
struct RoleValue {
  DWORD index;
  std::wstring name;  // as stored
};
std::vector<RoleValue> FindRoleValues(HKEY key, DWORD first, DWORD limit);

}  // namespace zx::system
