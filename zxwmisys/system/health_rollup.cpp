// The health roll-up over the collections this computer system hosts and
// the reading of the identification light. Both fail silently: the list
// refresh that calls them shows a fallback instead.
#include <algorithm>

#include "compat/com/activation.h"
#include "compat/com/bstr.h"
#include "compat/win32/text.h"
#include "zxwmisys/framework/resource_strings.h"
#include "zxwmisys/framework/system_identity.h"
#include "zxwmisys/framework/values.h"
#include "zxwmisys/framework/wmi_query.h"
#include "zxwmisys/resources/string_ids.h"
#include "zxwmisys/system/computer_system.h"

namespace zx::system {

namespace {

using zx::com::ComPtr;

using zx::strings::kTextStatusOk;
using zx::strings::kTextSubsystemDegraded;
using zx::strings::kTextSubsystemError;
using zx::strings::kTextSubsystemOther;
using zx::strings::kTextSubsystemUnknown;

bool SameSystemPath(const std::wstring& a, const std::wstring& b) {
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.c_str(), static_cast<int>(a.size()),
                        b.c_str(), static_cast<int>(b.size())) == CSTR_EQUAL;
}

}  // namespace

int HealthLevel(WORD status) {
  switch (status) {
    case 2:   // OK
    case 17:  // Completed
      return 0;
    case 1:   // Other
    case 8:   // Starting
    case 9:   // Stopping
    case 11:  // In Service
    case 15:  // Dormant
    case 18:  // Power Mode
      return 1;
    case 3:   // Degraded
    case 4:   // Stressed
    case 10:  // Stopped
      return 3;
    case 5:   // Predictive Failure
    case 6:   // Error
    case 7:   // Non-Recoverable Error
    case 13:  // Lost Communication
    case 14:  // Aborted
    case 16:  // Supporting Entity in Error
      return 4;
    default:  // 0 Unknown, 12 No Contact, and values CIM does not define
      return 2;
  }
}

int GroupLevel(const std::vector<WORD>& group_status) {
  return group_status.empty() ? 2 : HealthLevel(group_status[0]);
}

HealthResult HealthResultForLevel(int level) {
  switch (level) {
    case 0:
      return {2, kTextStatusOk, 5};
    case 1:
      return {1, kTextSubsystemOther, 0};
    case 2:
      return {0, kTextSubsystemUnknown, 0};
    case 3:
      return {3, kTextSubsystemDegraded, 10};
    default:
      return {6, kTextSubsystemError, 20};
  }
}

bool RollUpHealth(IWbemContext* /*context*/, CZXWinComputerSystem& item) {
  std::wstring system_path;
  if (FAILED(zx::framework::GetComputerSystemPath(&system_path))) return false;

  std::wstring query = L"SELECT * FROM ZX_GroupHostedCollection";
  zx::framework::WmiObjects associations;
  if (FAILED(zx::framework::WmiQuery(zx::framework::kModuleNamespace, query, &associations))) {
    return false;
  }

  ComPtr<IWbemLocator> locator;
  if (FAILED(CoCreateInstance(CLSID_WbemAdministrativeLocator, nullptr, CLSCTX_ALL,
                              IID_IWbemLocator, locator.PutVoid())) ||
      !locator) {
    return false;
  }
  const zx::com::Bstr resource(L"\\\\.\\root\\QRT");
  ComPtr<IWbemServices> services;
  if (FAILED(locator->ConnectServer(resource.Get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                    &services)) ||
      !services) {
    return false;
  }

  int level = 0;
  for (const auto& association : associations) {
    std::wstring antecedent;
    if (FAILED(zx::framework::GetString(association.Get(), L"Antecedent", &antecedent)) ||
        !SameSystemPath(antecedent, system_path)) {
      continue;
    }
    std::wstring dependent;
    if (FAILED(zx::framework::GetString(association.Get(), L"Dependent", &dependent))) {
      return false;
    }
    const zx::com::Bstr path(dependent.c_str());
    ComPtr<IWbemClassObject> collection;
    if (FAILED(services->GetObject(path.Get(), 0, nullptr, &collection, nullptr)) || !collection) {
      return false;
    }
    std::vector<WORD> group_status;
    if (FAILED(zx::framework::GetUInt16Array(collection.Get(), L"GroupOperationalStatus",
                                             &group_status))) {
      return false;
    }
    level = std::max(level, GroupLevel(group_status));
  }

  const HealthResult result = HealthResultForLevel(level);
  item.OperationalStatus = {result.operational_status};
  item.StatusDescriptions = {
      zx::framework::LoadResourceString(zx::framework::kModuleFileName, result.text_id)};
  item.HealthState = result.health_state;
  return true;
}

bool RefreshUIDLight(IWbemContext* /*context*/, CZXWinComputerSystem& item) {
  std::wstring query = L"SELECT UIDLightState, Active FROM UIDLightInfo";
  zx::framework::WmiObjects lights;
  WORD indicator = 0;
  BYTE state = 0;
  if (SUCCEEDED(zx::framework::WmiQuery(L"root\\wmi", query, &lights)) && lights.size() == 1 &&
      SUCCEEDED(zx::framework::GetUInt8(lights[0].Get(), L"UIDLightState", &state))) {
    switch (state) {
      case 1:
        indicator = 2;
        break;
      case 2:
        indicator = 3;
        break;
      case 4:
        indicator = 5;
        break;
      default:
        break;
    }
  }
  item.LocationIndicator = indicator;
  return true;
}

}  // namespace zx::system
