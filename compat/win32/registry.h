// The registry: HKEY_LOCAL_MACHINE with HKEY_CLASSES_ROOT as a view of
// HKLM\Software\Classes, persistent and volatile keys, typed values.
//
// Storage. Two SQLite databases under the state root: the persistent hive
// <root>/registry/system.db and the volatile hive <root>/run/volatile.db.
// A key lives in exactly one of them; a volatile key may sit under a
// persistent one, never the other way round. Every operation is one SQLite
// transaction (WAL, busy time-out), so many threads and processes may share
// a root and a killed process leaves no half-written key behind.
//
// Data are the bytes the caller gave. String types (REG_SZ, REG_EXPAND_SZ,
// REG_MULTI_SZ) are UTF-16LE by convention, which is what the helpers
// RegistryStringBytes / RegistryStringFromBytes below produce and read;
// nothing in the registry itself checks or converts them.
//
// Names. Key and value names ignore case (a simple case fold over Latin,
// Greek and Cyrillic letters); the spelling given when the key or value was
// created is kept and returned by enumeration. A key name component holds at
// most 255 characters, a value name at most 16383. A path with an empty
// component ("A\\B", a leading "\") fails with ERROR_BAD_PATHNAME; one
// trailing "\" is accepted.
//
// Access masks are checked against the rights asked for when the handle was
// opened: reading values needs KEY_QUERY_VALUE, writing or deleting values
// KEY_SET_VALUE, creating a missing subkey KEY_CREATE_SUB_KEY on the parent,
// enumerating subkeys KEY_ENUMERATE_SUB_KEYS. There are no per-key ACLs:
// security attributes given to RegCreateKeyExW are ignored.
//
// Only HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT exist here; the other
// predefined keys are handles that fail with ERROR_INVALID_HANDLE. The
// keys HKLM itself, SOFTWARE, SOFTWARE\Classes and SYSTEM always exist and
// cannot be deleted (ERROR_ACCESS_DENIED).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compat/com/guid.h"
#include "compat/com/types.h"
#include "compat/win32/errors.h"
#include "compat/win32/handles.h"
#include "compat/win32/sddl.h"

using REGSAM = DWORD;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using PFILETIME = FILETIME*;

// Predefined keys, with the values the platform gives them (sign-extended
// 32-bit constants).
inline const HKEY HKEY_CLASSES_ROOT =
    reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0xFFFFFFFF80000000ull));
inline const HKEY HKEY_CURRENT_USER =
    reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0xFFFFFFFF80000001ull));
inline const HKEY HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0xFFFFFFFF80000002ull));
inline const HKEY HKEY_USERS =
    reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0xFFFFFFFF80000003ull));

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;
inline constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Creation options and dispositions.
inline constexpr DWORD REG_OPTION_RESERVED = 0x0;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x1;
inline constexpr DWORD REG_OPTION_CREATE_LINK = 0x2;
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 0x4;
inline constexpr DWORD REG_OPTION_OPEN_LINK = 0x8;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Access rights (the standard and generic rights are in handles.h).
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ =
    (STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE;
inline constexpr REGSAM KEY_WRITE =
    (STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS =
    (STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |
     KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) &
    ~SYNCHRONIZE;

// RegGetValueW restrictions and flags.
inline constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
inline constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
inline constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
inline constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
inline constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
inline constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
inline constexpr DWORD RRF_RT_DWORD = RRF_RT_REG_BINARY | RRF_RT_REG_DWORD;
inline constexpr DWORD RRF_RT_QWORD = RRF_RT_REG_BINARY | RRF_RT_REG_QWORD;
inline constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
inline constexpr DWORD RRF_NOEXPAND = 0x10000000;
inline constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;

// Limits of names, in characters without the terminating NUL.
inline constexpr DWORD kMaxKeyNameChars = 255;
inline constexpr DWORD kMaxValueNameChars = 16383;

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegCloseKey(HKEY hKey);
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                     PVOID pvData, LPDWORD pcbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      PFILETIME lpftLastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime);

namespace zx::platform {

// UTF-16LE bytes of `text` followed by one NUL character, as REG_SZ and
// REG_EXPAND_SZ data are stored.
std::vector<BYTE> RegistryStringBytes(std::wstring_view text);

// REG_MULTI_SZ data: each string NUL-terminated, then one more NUL.
std::vector<BYTE> RegistryMultiStringBytes(const std::vector<std::wstring>& strings);

// Reads UTF-16LE string data: stops at the first NUL character (or the end
// of the data). Empty when the data have an odd length or hold an unpaired
// surrogate.
std::optional<std::wstring> RegistryStringFromBytes(const BYTE* data, std::size_t size);

// Splits REG_MULTI_SZ data into its strings (empty on malformed data).
std::optional<std::vector<std::wstring>> RegistryMultiStringFromBytes(const BYTE* data,
                                                                      std::size_t size);

// Drops every volatile key and everything else under the root's run folder
// (named-object lock files), as a restart of the machine would. Meant for a
// root on which no other process is running. A volatile hive that cannot be
// read or emptied is made anew; the result is ERROR_SUCCESS, or the error
// that left even a new volatile hive unusable.
LSTATUS ResetVolatileState();

// Copies both hives' write-ahead logs into the hives and empties them, as
// far as other processes let it happen without waiting. Every process does
// this when it exits.
void CheckpointRegistry();

// The in-process server of a class as registered: the default value of
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 (REG_SZ, or REG_EXPAND_SZ
// with its environment references expanded). A platform path ("C:\...")
// is mapped onto the state root; anything else is taken as a host path.
// The library installs this as the COM runtime's in-process server
// resolver when it is loaded.
std::optional<std::filesystem::path> InprocServerPath(REFCLSID clsid);

// Closes this process's connection to the hives (they reopen on next use);
// for tests that switch state roots.
void CloseRegistryConnections();

}  // namespace zx::platform
