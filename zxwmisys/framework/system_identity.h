// The computer the providers describe: its name, the path of the one
// ZX_WinComputerSystem instance every association points at, object paths
// qualified with the server, and the appliance product name.
#pragma once

#include <string>

#include "compat/com/hresult.h"
#include "compat/com/types.h"
#include "compat/wmi/interfaces.h"

namespace zx::framework {

inline constexpr wchar_t kComputerSystemClass[] = L"ZX_WinComputerSystem";
inline constexpr wchar_t kModuleNamespace[] = L"root\\QRT";

// The first name the system gives of: the fully qualified DNS name, the DNS
// host name, the NetBIOS name. 0, or the last system error when all three
// fail (ERROR_NOT_ENOUGH_MEMORY when a buffer cannot be had).
DWORD GetLocalComputerName(std::wstring* name);

// `<__PATH of the class>.CreationClassName="ZX_WinComputerSystem",Name="<computer name>"`,
// from the meta-class query of ZX_WinComputerSystem in root\QRT. *path is
// emptied first. WBEM_E_FAILED unless the query returns exactly one class
// object, or when the computer name cannot be had; when __PATH cannot be
// read *path stays empty and the query's result is returned.
HRESULT GetComputerSystemPath(std::wstring* path, IWbemServices* services = nullptr);

// "\\<server>\<name_space>:<relative_path>", the server being the __SERVER
// of the ZX_WinComputerSystem class object (empty when it cannot be read).
std::wstring GetServerQualifiedPath(LPCWSTR name_space, LPCWSTR relative_path,
                                    IWbemServices* services = nullptr);

// ERROR_FUNCTION_FAILED, the published value of the system error.
inline constexpr DWORD kErrorFunctionFailed = 1627;

// The appliance data file, under the folder named by "ProgramFiles".
inline constexpr wchar_t kApplianceIniPath[] = L"\\ZXWBEM\\ciminfo.ini";
inline constexpr wchar_t kApplianceSection[] = L"VrqAppliance";
inline constexpr wchar_t kApplianceKey[] = L"ProductName";

// The appliance's product name from the ini file: 0 and the name in *text,
// or a system error code with the failure message in *text (the caller logs
// it at Information and goes on without a name):
//  - kErrorFunctionFailed when "ProgramFiles" is not set or cannot be read,
//  - ERROR_FILE_NOT_FOUND when the file cannot be opened for reading.
// The value keeps only the low byte of each character, up to the first whose
// low byte is 0, read back in the ANSI code page.
DWORD GetApplianceData(std::wstring* text);

}  // namespace zx::framework
