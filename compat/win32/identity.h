// System identity: the computer's names, and the machine settings in the
// root's registry that this and the other system facilities read.
//
// Names come from the real host: the host name (gethostname); the domain
// from a dotted host name, else from /etc/hosts (a line that lists the host
// name and a name that begins with it and a dot), else from the resolver's
// canonical name, asked with a limit of one second so that a machine without
// network still answers promptly (no domain then). The host's answer is
// kept per host name for the life of the process.
//
// The standard values under the key kTcpipParametersKey of HKLM in the
// root's registry override them, each on its own:
// "Hostname" (REG_SZ, not empty) replaces the host name, "Domain" (REG_SZ,
// may be empty: no domain) the domain. They are read on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "compat/com/types.h"

enum COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS = 0,
  ComputerNameDnsHostname = 1,
  ComputerNameDnsDomain = 2,
  ComputerNameDnsFullyQualified = 3,
  ComputerNamePhysicalNetBIOS = 4,
  ComputerNamePhysicalDnsHostname = 5,
  ComputerNamePhysicalDnsDomain = 6,
  ComputerNamePhysicalDnsFullyQualified = 7,
  ComputerNameMax = 8,
};

inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// Copies the name in `NameType` form. *nSize is the buffer's size in
// characters; on success it becomes the name's length (without the NUL).
// A buffer too small (or null) gets nothing: FALSE, ERROR_MORE_DATA and
// *nSize = the length needed including the NUL. The physical forms equal
// the plain ones (there is no cluster name here). The NetBIOS name is the
// host name in upper case, cut to 15 characters; the fully qualified name
// is "host.domain", or the host name alone when there is no domain; the
// domain form may be empty.
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT NameType, LPWSTR lpBuffer, LPDWORD nSize);

// The NetBIOS name; a buffer too small gives ERROR_BUFFER_OVERFLOW and the
// size needed including the NUL.
BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize);

namespace zx::platform {

inline constexpr wchar_t kTcpipParametersKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
// Settings of the simulated platform (documented where they are used).
inline constexpr wchar_t kSimulationKey[] = L"Software\\Tessaline\\Simulation";

struct HostNames {
  std::wstring host;    // the host name, as written (no domain)
  std::wstring domain;  // may be empty
};

// The names in force: the host's, with the registry overrides applied.
HostNames CurrentHostNames();
// The host name alone, as CurrentHostNames gives it, without looking up
// the domain (which may ask the resolver).
std::wstring CurrentHostName();

// The NetBIOS form of a host name: upper case, at most 15 characters.
std::wstring NetBiosName(std::wstring_view host);

// True when `machine` names this computer: empty, ".", "localhost", or one
// of its names in any letter case, with or without a leading "\\".
bool IsLocalMachineName(std::wstring_view machine);

// A value under HKEY_LOCAL_MACHINE in the root's registry: a string
// (REG_SZ or REG_EXPAND_SZ, unexpanded) or a REG_DWORD. nullopt when the
// key or value is missing or the value has another type or malformed data.
std::optional<std::wstring> ReadMachineString(const wchar_t* key, const wchar_t* value);
std::optional<DWORD> ReadMachineDword(const wchar_t* key, const wchar_t* value);

}  // namespace zx::platform
