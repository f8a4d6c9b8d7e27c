#include "zxwmisys/framework/system_identity.h"

#include <new>
#include <vector>

#include "compat/win32/errors.h"
#include "compat/win32/identity.h"
#include "compat/wmi/object_path_text.h"
#include "zxwmisys/framework/values.h"
#include "zxwmisys/framework/wmi_query.h"

namespace zx::framework {

namespace {

constexpr DWORD kNameBufferChars = 4096;

// The ZX_WinComputerSystem class objects of root\QRT.
HRESULT QueryComputerSystemClass(WmiObjects* objects, IWbemServices* services) {
  std::wstring query = L"SELECT * FROM meta_class WHERE __CLASS = \"";
  query += kComputerSystemClass;
  query += L"\"";
  return WmiQuery(kModuleNamespace, query, objects, services);
}

}  // namespace

DWORD GetLocalComputerName(std::wstring* name) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  static constexpr COMPUTER_NAME_FORMAT kFormats[] = {ComputerNameDnsFullyQualified,
                                                      ComputerNameDnsHostname, ComputerNameNetBIOS};
  DWORD error = ERROR_SUCCESS;
  try {
    for (COMPUTER_NAME_FORMAT format : kFormats) {
      std::vector<wchar_t> buffer(kNameBufferChars);
      DWORD size = kNameBufferChars;
      if (GetComputerNameExW(format, buffer.data(), &size) != FALSE) {
        name->assign(buffer.data(), size);
        return ERROR_SUCCESS;
      }
      error = GetLastError();
      if (error != ERROR_MORE_DATA) continue;
      buffer.assign(static_cast<std::size_t>(size) + 1, L'\0');
      size += 1;
      if (GetComputerNameExW(format, buffer.data(), &size) != FALSE) {
        name->assign(buffer.data(), size);
        return ERROR_SUCCESS;
      }
      error = GetLastError();
    }
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
}

HRESULT GetComputerSystemPath(std::wstring* path, IWbemServices* services) {
  if (path == nullptr) return WBEM_E_INVALID_PARAMETER;
  path->clear();
  WmiObjects objects;
  const HRESULT hr = QueryComputerSystemClass(&objects, services);
  if (objects.size() != 1) return WBEM_E_FAILED;
  std::wstring class_path;
  // A class object without __PATH cannot be referred to: that is a
  // failure, not a success with an empty reference.
  if (FAILED(GetString(objects[0].Get(), L"__PATH", &class_path))) return WBEM_E_FAILED;
  std::wstring computer;
  if (GetLocalComputerName(&computer) != ERROR_SUCCESS) return WBEM_E_FAILED;
  *path = class_path + L".CreationClassName=" + zx::wmi::QuotePathValue(kComputerSystemClass) +
          L",Name=" + zx::wmi::QuotePathValue(computer);
  return hr;
}

std::wstring GetServerQualifiedPath(LPCWSTR name_space, LPCWSTR relative_path,
                                    IWbemServices* services) {
  WmiObjects objects;
  QueryComputerSystemClass(&objects, services);
  std::wstring server;
  if (!objects.empty() && FAILED(GetString(objects[0].Get(), L"__SERVER", &server))) {
    server.clear();
  }
  std::wstring path = L"\\\\" + server + L"\\";
  path += name_space == nullptr ? L"" : name_space;
  path += L":";
  path += relative_path == nullptr ? L"" : relative_path;
  return path;
}

}  // namespace zx::framework
