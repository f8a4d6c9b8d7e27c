#include <string>

#include "compat/win32/environment.h"
#include "compat/win32/errors.h"
#include "compat/win32/files.h"
#include "compat/win32/handles.h"
#include "compat/win32/profile.h"
#include "compat/win32/text.h"
#include "zxwmisys/framework/system_identity.h"

namespace zx::framework {

namespace {

constexpr DWORD kProgramFilesChars = 255;
constexpr DWORD kProductNameChars = 254;

}  // namespace

DWORD GetApplianceData(std::wstring* text) {
  if (text == nullptr) return ERROR_INVALID_PARAMETER;
  wchar_t folder[kProgramFilesChars + 1] = {};
  SetLastError(ERROR_SUCCESS);
  const DWORD length = GetEnvironmentVariableW(L"ProgramFiles", folder, kProgramFilesChars + 1);
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    *text = L"GetApplianceData():Environment variable \"Programfiles\" does not exist.\n";
    return kErrorFunctionFailed;
  }
  // A value longer than the buffer is a failure too: it cannot be read.
  if (length == 0 || length > kProgramFilesChars) {
    *text = L"GetApplianceData():\"GetEnvironmentVariable()\" function failed.";
    return kErrorFunctionFailed;
  }

  const std::wstring path = std::wstring(folder, length) + kApplianceIniPath;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *text = L"GetApplianceData(): .ini file does not exist at the expected location";
    return ERROR_FILE_NOT_FOUND;
  }
  CloseHandle(file);

  wchar_t value[kProductNameChars + 1] = {};
  GetPrivateProfileStringW(kApplianceSection, kApplianceKey, nullptr, value, kProductNameChars + 1,
                           path.c_str());
  // The name is kept as the single-byte text the appliance tools write.
  std::string bytes;
  for (const wchar_t* c = value; *c != L'\0'; ++c) {
    const char low = static_cast<char>(static_cast<unsigned>(*c) & 0xFFu);
    if (low == '\0') break;
    bytes += low;
  }
  *text = zx::text::FromAnsi(bytes);
  return ERROR_SUCCESS;
}

}  // namespace zx::framework
