#include "zxwmisys/framework/wmi_query.h"

#include <cwchar>

#include "compat/com/activation.h"
#include "compat/com/bstr.h"
#include "compat/win32/registry.h"
#include "compat/win32/text.h"
#include "compat/wmi/cim_types.h"
#include "zxwmisys/framework/values.h"

namespace zx::framework {

namespace {

using zx::com::Bstr;
using zx::com::ComPtr;

constexpr LONG kQueryFlags = WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY;
constexpr ULONG kBatch = 10;

LONG EnumeratorTimeout(DWORD timeout_ms) {
  return timeout_ms == 0 ? WBEM_INFINITE : static_cast<LONG>(timeout_ms);
}

// A connection through the administrative locator, or null.
ComPtr<IWbemServices> Connect(LPCWSTR name_space) {
  ComPtr<IWbemLocator> locator;
  if (FAILED(CoCreateInstance(CLSID_WbemAdministrativeLocator, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IWbemLocator, locator.PutVoid())) ||
      !locator) {
    return {};
  }
  Bstr resource(name_space == nullptr ? L"" : name_space);
  ComPtr<IWbemServices> services;
  if (!resource || FAILED(locator->ConnectServer(resource.Get(), nullptr, nullptr, nullptr, 0,
                                                 nullptr, nullptr, &services))) {
    return {};
  }
  return services;
}

ComPtr<IEnumWbemClassObject> Execute(IWbemServices* services, const std::wstring& query) {
  Bstr language(L"WQL");
  Bstr text(query);
  ComPtr<IEnumWbemClassObject> enumerator;
  if (!language || !text ||
      FAILED(services->ExecQuery(language.Get(), text.Get(), kQueryFlags, nullptr, &enumerator))) {
    return {};
  }
  return enumerator;
}

void RaiseCounter(const ChangeCounter& counter) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, counter.key, 0, nullptr, REG_OPTION_VOLATILE,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  DWORD value = 0;
  DWORD type = REG_NONE;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key, counter.value, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                       &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(value)) {
    value = 0;  // missing or unreadable counts as 0
  }
  ++value;
  RegSetValueExW(key, counter.value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                 sizeof(value));
  RegCloseKey(key);
}

}  // namespace

bool IsDataStoreQuery(LPCWSTR name_space, const std::wstring& upper_query) {
  if (name_space == nullptr || _wcsicmp(name_space, L"root\\wmi") != 0) return false;
  for (const wchar_t* name : kDataStoreClasses) {
    if (upper_query.find(name) != std::wstring::npos) return true;
  }
  return false;
}

HRESULT WmiQuery(LPCWSTR name_space, std::wstring& query, WmiObjects* objects,
                 IWbemServices* services, DWORD timeout_ms) {
  if (objects == nullptr) return WBEM_E_INVALID_PARAMETER;
  objects->clear();
  query = zx::text::ToUpper(query);
  if (IsDataStoreQuery(name_space, query) && !IsDataStoreAvailable(timeout_ms)) {
    return WBEM_S_NO_ERROR;
  }

  ComPtr<IWbemServices> connection(services);
  if (!connection) connection = Connect(name_space);
  if (!connection) return WBEM_S_NO_ERROR;
  ComPtr<IEnumWbemClassObject> enumerator = Execute(connection.Get(), query);
  if (!enumerator) return WBEM_S_NO_ERROR;

  HRESULT result = WBEM_S_NO_ERROR;
  for (;;) {
    IWbemClassObject* batch[kBatch] = {};
    ULONG returned = 0;
    const HRESULT hr = enumerator->Next(EnumeratorTimeout(timeout_ms), kBatch, batch, &returned);
    if (returned > kBatch) returned = kBatch;  // an enumerator that miscounts
    for (ULONG i = 0; i < returned; ++i) {
      if (batch[i] != nullptr) objects->push_back(zx::com::AdoptRef(batch[i]));
    }
    if (hr == WBEM_S_TIMEDOUT) {
      result = WBEM_S_TIMEDOUT;
      break;
    }
    // The end, a failure, or a batch that brought nothing (which would
    // otherwise be asked again for ever).
    if (hr != WBEM_S_NO_ERROR || returned == 0) break;
  }
  return result;
}

bool IsDataStoreAvailable(DWORD timeout_ms) {
  bool available = true;
  ComPtr<IWbemServices> services = Connect(L"root\\wmi");
  ComPtr<IEnumWbemClassObject> enumerator;
  if (services) enumerator = Execute(services.Get(), L"SELECT * FROM DataStoreStatus");
  while (enumerator) {
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    const HRESULT hr = enumerator->Next(EnumeratorTimeout(timeout_ms), 1, &object, &returned);
    ComPtr<IWbemClassObject> owned = zx::com::AdoptRef(returned == 1 ? object : nullptr);
    if (FAILED(hr) || returned != 1 || !owned) break;
    bool data_available = true;
    if (FAILED(GetBoolean(owned.Get(), L"DataAvailable", &data_available))) break;
    available = data_available;
    if (hr != WBEM_S_NO_ERROR) break;
  }
  if (!available) {
    for (const ChangeCounter& counter : kDataStoreCounters) RaiseCounter(counter);
  }
  return available;
}

}  // namespace zx::framework
