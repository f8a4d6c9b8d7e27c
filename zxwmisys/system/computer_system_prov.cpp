#include <exception>
#include <new>

#include "compat/com/activation.h"
#include "compat/com/bstr.h"
#include "compat/win32/registry.h"
#include "compat/win32/security.h"
#include "compat/win32/text.h"
#include "zxwmisys/framework/common_log.h"
#include "zxwmisys/framework/security.h"
#include "zxwmisys/framework/system_identity.h"
#include "zxwmisys/framework/values.h"
#include "zxwmisys/system/computer_system.h"
#include "zxwmisys/system/owner_data.h"

namespace zx::system {

namespace {

using zx::com::ComPtr;
using zx::framework::kLogError;
using zx::framework::kLogInformation;
using zx::framework::kLogVerbose;
using zx::framework::ModuleLog;

constexpr LPCWSTR kKeys[] = {L"Name", L"CreationClassName"};
constexpr LPCWSTR kMethods[] = {L"SendTestIndication"};

constexpr zx::provider::ProviderTraits kTraits{
    .class_name = L"CZXWinComputerSystemProv",
    .served_class = zx::framework::kComputerSystemClass,
    .named_mutex = true,
    .key_properties = kKeys,
    .path_info_mask = zx::provider::kInstanceOrCompoundPath,
    .methods = kMethods,
};

constexpr wchar_t kExecMethodLabel[] = L"CZXWinComputerSystemProv::ExecMethodAsync";

// The owner values a put writes, in its order.
constexpr const wchar_t* kOwnerValuesWriteOrder[] = {
    L"PrimaryOwnerContact",   L"PrimaryOwnerName",   L"PrimaryOwnerPager",
    L"SecondaryOwnerContact", L"SecondaryOwnerName", L"SecondaryOwnerPager",
};

constexpr DWORD kUidLightWaitMs = 10000;

// The thread impersonates the client from a successful Begin until the
// scope ends, whatever way it is left.
class ClientImpersonation {
 public:
  ClientImpersonation() = default;
  ClientImpersonation(const ClientImpersonation&) = delete;
  ClientImpersonation& operator=(const ClientImpersonation&) = delete;
  ~ClientImpersonation() {
    if (impersonating_ != 0) CoRevertToSelf();
  }
  HRESULT Begin() { return zx::framework::ImpersonateClient(&impersonating_); }

 private:
  int impersonating_ = 0;
};

// Stores the six owner values the instance carries as strings and, when it
// carries Roles, the roles with RolesCount, removing the values of roles
// beyond the new count.
void WriteOwnerValues(HKEY key, IWbemClassObject* instance) {
  for (const wchar_t* name : kOwnerValuesWriteOrder) {
    std::wstring text;
    if (SUCCEEDED(zx::framework::GetString(instance, name, &text))) {
      WriteOwnerString(key, name, text);
    }
  }
  std::vector<std::wstring> roles;
  if (FAILED(zx::framework::GetStringArray(instance, L"Roles", &roles))) return;
  const DWORD old_count = ReadRolesCount(key);
  const DWORD count = static_cast<DWORD>(roles.size());
  for (DWORD i = 0; i < count; ++i) WriteOwnerString(key, RoleValueName(i).c_str(), roles[i]);
  RegSetValueExW(key, kRolesCountValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count),
                 sizeof count);
  for (const RoleValue& stale : FindRoleValues(key, count, old_count)) {
    RegDeleteValueW(key, stale.name.c_str());
  }
}

}  // namespace

DWORD LightStateForLocationIndicator(DWORD location_indicator) {
  switch (location_indicator) {
    case 2:
      return 1;
    case 3:
      return 2;
    case 5:
      return 4;
    default:
      return 255;
  }
}

HRESULT SetUidLight(DWORD state) {
  ComPtr<IWbemLocator> locator;
  if (const HRESULT hr = CoCreateInstance(CLSID_WbemAdministrativeLocator, nullptr, CLSCTX_ALL,
                                          IID_IWbemLocator, locator.PutVoid());
      FAILED(hr)) {
    return hr;
  }
  const zx::com::Bstr resource(L"\\\\.\\root\\wmi");
  ComPtr<IWbemServices> services;
  if (const HRESULT hr = locator->ConnectServer(resource.Get(), nullptr, nullptr, nullptr, 0,
                                                nullptr, nullptr, &services);
      FAILED(hr)) {
    return hr;
  }

  const zx::com::Bstr light_class(L"UIDLightInfo");
  ComPtr<IEnumWbemClassObject> lights;
  if (const HRESULT hr =
          services->CreateInstanceEnum(light_class.Get(), WBEM_FLAG_SHALLOW, nullptr, &lights);
      FAILED(hr)) {
    return hr;
  }
  ComPtr<IWbemClassObject> light;
  ULONG returned = 0;
  if (const HRESULT hr = lights->Next(static_cast<LONG>(kUidLightWaitMs), 1, &light, &returned);
      FAILED(hr)) {
    return hr;
  }
  // No light within the wait: there is nothing to switch.
  if (returned == 0 || !light) return WBEM_E_NOT_FOUND;
  std::wstring relative_path;
  if (const HRESULT hr = zx::framework::GetString(light.Get(), L"__RELPATH", &relative_path);
      FAILED(hr)) {
    return hr;
  }

  ComPtr<IWbemClassObject> definition;
  if (const HRESULT hr = services->GetObject(light_class.Get(), 0, nullptr, &definition, nullptr);
      FAILED(hr)) {
    return hr;
  }
  ComPtr<IWbemClassObject> in_signature;
  if (const HRESULT hr = definition->GetMethod(L"SetUIDState", 0, &in_signature, nullptr);
      FAILED(hr)) {
    return hr;
  }
  if (!in_signature) return WBEM_E_INVALID_METHOD_PARAMETERS;
  ComPtr<IWbemClassObject> in_params;
  if (const HRESULT hr = in_signature->SpawnInstance(0, &in_params); FAILED(hr)) return hr;
  if (const HRESULT hr = zx::framework::PutUInt32(in_params.Get(), L"UIDLightNewState", state);
      FAILED(hr)) {
    return hr;
  }
  const zx::com::Bstr path(relative_path.c_str());
  const zx::com::Bstr method(L"SetUIDState");
  ComPtr<IWbemClassObject> out_params;
  return services->ExecMethod(path.Get(), method.Get(), 0, nullptr, in_params.Get(), &out_params,
                              nullptr);
}

CZXWinComputerSystemProv::CZXWinComputerSystemProv() : CListProvider(kTraits) {}

std::wstring CZXWinComputerSystemProv::KeyValue(const CZXWinComputerSystem& item,
                                                std::size_t key) const {
  return key == 0 ? item.Name : std::wstring(zx::framework::kComputerSystemClass);
}

bool CZXWinComputerSystemProv::MatchesKeys(std::size_t index, const zx::provider::KeyValues& keys) {
  const CZXWinComputerSystem& item = Items().Item(index);
  return !keys[0].empty() && !keys[1].empty() && zx::text::EqualsIgnoreCase(keys[0], item.Name) &&
         keys[1] == zx::framework::kComputerSystemClass;
}

HRESULT CZXWinComputerSystemProv::Fill(IWbemClassObject* instance,
                                       const CZXWinComputerSystem& item) {
  using namespace zx::framework;
  zx::provider::FillSteps fill;
  fill([&] { return PutString(instance, L"Caption", item.Caption); });
  fill([&] { return PutString(instance, L"CreationClassName", kComputerSystemClass); });
  fill([&] { return PutUInt16Array(instance, L"Dedicated", {0}); });
  fill([&] { return PutString(instance, L"Description", item.Description); });
  fill([&] { return PutString(instance, L"ElementName", item.ElementName); });
  fill([&] { return PutUInt16(instance, L"HealthState", item.HealthState); });
  fill([&] { return PutString(instance, L"Name", item.Name); });
  fill([&] { return PutString(instance, L"NameFormat", item.NameFormat); });
  fill([&] { return PutString(instance, L"PrimaryOwnerContact", item.PrimaryOwnerContact); });
  fill([&] { return PutString(instance, L"PrimaryOwnerName", item.PrimaryOwnerName); });
  fill([&] { return PutString(instance, L"PrimaryOwnerPager", item.PrimaryOwnerPager); });
  fill([&] { return PutString(instance, L"SecondaryOwnerContact", item.SecondaryOwnerContact); });
  fill([&] { return PutString(instance, L"SecondaryOwnerName", item.SecondaryOwnerName); });
  fill([&] { return PutString(instance, L"SecondaryOwnerPager", item.SecondaryOwnerPager); });
  fill([&] { return PutUInt16Array(instance, L"OperationalStatus", item.OperationalStatus); });
  fill([&] { return PutStringArray(instance, L"StatusDescriptions", item.StatusDescriptions); });
  fill([&] { return PutStringArray(instance, L"Roles", item.Roles); });
  fill(
      [&] { return PutStringArray(instance, L"OtherIdentifyingInfo", item.OtherIdentifyingInfo); });
  fill([&] {
    return PutStringArray(instance, L"IdentifyingDescriptions", item.IdentifyingDescriptions);
  });
  fill([&] { return PutUInt16(instance, L"LocationIndicator", item.LocationIndicator); });
  return fill.Result();
}

HRESULT CZXWinComputerSystemProv::PutInstanceAsync(IWbemClassObject* instance, LONG flags,
                                                   IWbemContext* /*context*/,
                                                   IWbemObjectSink* sink) {
  try {
    LogEntering(Label(L"PutInstanceAsync"));
    if (sink == nullptr || instance == nullptr) return WBEM_E_INVALID_PARAMETER;
    HRESULT result;
    try {
      result = PutOwnerData(instance, flags);
    } catch (const std::bad_alloc&) {
      result = WBEM_E_OUT_OF_MEMORY;
    } catch (...) {
      result = WBEM_E_FAILED;
    }
    sink->SetStatus(WBEM_STATUS_COMPLETE, result, nullptr, nullptr);
    return result;
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  } catch (...) {
    return WBEM_E_FAILED;
  }
}

HRESULT CZXWinComputerSystemProv::PutOwnerData(IWbemClassObject* instance, LONG flags) {
  // Create-or-update (0) and update-only (bit 0); the computer system
  // cannot be created.
  if (flags != WBEM_FLAG_CREATE_OR_UPDATE && (flags & WBEM_FLAG_UPDATE_ONLY) == 0) {
    return WBEM_E_NOT_SUPPORTED;
  }
  {
    zx::framework::CMutexLock provider(ProviderMutex());
    CZXWinComputerSystemList& list = ComputerSystemList();
    zx::provider::ListLock lock(list);
    // The next request reads owner data and identity again.
    list.ClearBuilt();
    std::wstring name;
    if (FAILED(zx::framework::GetString(instance, L"Name", &name))) {
      return WBEM_E_INVALID_PARAMETER;
    }
    if (list.Count() == 0 || !zx::text::EqualsIgnoreCase(name, list.Item(0).Name)) {
      return WBEM_E_NOT_SUPPORTED;
    }
  }

  // Owner data and the light change the machine: they are written as the
  // client, and only for a client that lets itself be impersonated. An
  // anonymous or identify-level client is refused before anything changes.
  ClientImpersonation client;
  if (const HRESULT gate = client.Begin(); FAILED(gate)) return gate;

  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kOwnerDataKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    try {
      WriteOwnerValues(key, instance);
    } catch (...) {
      RegCloseKey(key);
      throw;
    }
    RegCloseKey(key);
  }

  DWORD location_indicator = 0;
  if (FAILED(zx::framework::GetUInt32(instance, L"LocationIndicator", &location_indicator))) {
    return WBEM_E_FAILED;
  }
  return SetUidLight(LightStateForLocationIndicator(location_indicator));
}

HRESULT CZXWinComputerSystemProv::RunMethod(std::size_t /*method*/, IWbemClassObject* /*instance*/,
                                            IWbemClassObject* in_params, IWbemContext* /*context*/,
                                            DWORD* return_value) {
  // An identifier that cannot be read (no in-parameters, missing, NULL) is
  // as invalid as one outside 101..103.
  LONG id = 0;
  const bool valid = in_params != nullptr &&
                     SUCCEEDED(zx::framework::GetSInt32(in_params, L"TestIndicationID", &id)) &&
                     id >= 101 && id <= 103;
  DWORD result = 4;
  if (!valid) ModuleLog().Write(kLogError, kExecMethodLabel, L"Invalide Input parameter.");

  {
    ClientImpersonation client;
    if (FAILED(client.Begin())) {
      ModuleLog().Write(kLogError, kExecMethodLabel, L"impersonate failed");
      result = 2;
    } else if (valid) {
      ModuleLog().Write(kLogVerbose, kExecMethodLabel, L"Call to SendTestIndication Method");
      CZXWinComputerSystem system;
      result = system.SendTestIndication(id);
    }
  }
  ModuleLog().Write(kLogInformation, kExecMethodLabel, L"Returning %d as output parameter",
                    static_cast<int>(result));
  *return_value = result;
  return WBEM_S_NO_ERROR;
}

}  // namespace zx::system
