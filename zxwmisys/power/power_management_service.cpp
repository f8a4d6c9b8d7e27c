#include "zxwmisys/power/power_management_service.h"

#include <cwchar>
#include <exception>

#include "compat/win32/errors.h"
#include "compat/win32/security.h"
#include "compat/win32/shutdown.h"
#include "compat/win32/text.h"
#include "compat/wmi/object_path_text.h"
#include "zxwmisys/framework/resource_strings.h"
#include "zxwmisys/framework/security.h"
#include "zxwmisys/framework/system_identity.h"
#include "zxwmisys/framework/values.h"

namespace zx::power {

namespace {

using namespace zx::framework;

constexpr LPCWSTR kKeys[] = {L"CreationClassName", L"Name", L"SystemCreationClassName",
                             L"SystemName"};
constexpr LPCWSTR kMethods[] = {kRequestPowerStateChange};

// The thread impersonates the client from a successful Begin until the
// scope ends, however it is left.
class ClientImpersonation {
 public:
  ClientImpersonation() = default;
  ClientImpersonation(const ClientImpersonation&) = delete;
  ClientImpersonation& operator=(const ClientImpersonation&) = delete;
  ~ClientImpersonation() {
    if (impersonating_ != 0) CoRevertToSelf();
  }
  HRESULT Begin() { return ImpersonateClient(&impersonating_); }

 private:
  int impersonating_ = 0;
};

}  // namespace

// --- the list ------------------------------------------------------------------

CZXPowerManagementServiceList::CZXPowerManagementServiceList()
    : VectorDataList(L"CZXPowerManagementServiceList") {}

CZXPowerManagementServiceList& PowerManagementServiceList() {
  static CZXPowerManagementServiceList list;
  return list;
}

LONG CZXPowerManagementServiceList::Refresh(IWbemContext* /*context*/) {
  return generation_.Rebuild([this] { return RebuildList(); },
                             [this]() noexcept { items().clear(); });
}

bool CZXPowerManagementServiceList::RebuildList() {
  items().clear();
  PowerServiceItem item;
  item.SetCaption(LoadResourceString(nullptr, kTextServiceCaption));
  item.SetDescription(LoadResourceString(nullptr, kTextServiceDescription));
  item.SetStarted(true);
  item.SetOperationalStatus({2});  // OK
  item.SetStatusDescriptions({LoadResourceString(nullptr, kTextServiceStatus)});
  item.SetHealthState(5);  // OK
  item.SetElementName(LoadResourceString(nullptr, kTextServiceName));
  item.SetName(item.element_name());
  items().push_back(std::move(item));
  return true;
}

// --- paths ---------------------------------------------------------------------

ComputerNameSource DefaultComputerNameSource() {
  return [](std::wstring* name) { return GetLocalComputerName(name); };
}

std::wstring GetPowerServicePath(const ComputerNameSource& computer_name) {
  std::wstring name;
  const DWORD error = computer_name ? computer_name(&name) : GetLocalComputerName(&name);
  if (error != 0) return L"";
  const std::wstring relative =
      std::wstring(kServiceClass) + L".CreationClassName=" +
      zx::wmi::QuotePathValue(kServiceClass) + L",Name=" +
      zx::wmi::QuotePathValue(LoadResourceString(nullptr, kTextServiceName)) +
      L",SystemCreationClassName=" + zx::wmi::QuotePathValue(kComputerSystemClass) +
      L",SystemName=" + zx::wmi::QuotePathValue(name);
  return GetServerQualifiedPath(kModuleNamespace, relative.c_str());
}

// --- the provider --------------------------------------------------------------

const zx::provider::ProviderTraits CZXPowerManagementServiceProv::kTraits{
    .class_name = L"CZXPowerManagementServiceProv",
    .served_class = kServiceClass,
    .named_mutex = true,
    .key_properties = kKeys,
    .path_info_mask = zx::provider::kInstanceOrCompoundPath,
    .methods = kMethods,
    // The method writes nothing to the diagnostic log: the shutdown backend
    // keeps its own record of every request.
    .log_method_entry = false,
};

CZXPowerManagementServiceProv::CZXPowerManagementServiceProv()
    : CZXPowerManagementServiceProv(PowerManagementServiceList(), DefaultComputerNameSource()) {}

CZXPowerManagementServiceProv::CZXPowerManagementServiceProv(CZXPowerManagementServiceList& list,
                                                             ComputerNameSource computer_name)
    : CListProvider(kTraits), list_(list), computer_name_(std::move(computer_name)) {}

std::wstring CZXPowerManagementServiceProv::KeyValue(const PowerServiceItem& item,
                                                     std::size_t key) const {
  switch (key) {
    case kCreationClassName:
      return kServiceClass;
    case kName:
      return item.name();
    case kSystemCreationClassName:
      return kComputerSystemClass;
    default:
      return L"";  // the computer name, compared in FindItem
  }
}

// Called with both locks held. The computer name is read before the list
// is searched; when it cannot be read the item is "found" and its fill is
// made to fail, which is how the frame answers WBEM_E_FAILED.
std::optional<std::size_t> CZXPowerManagementServiceProv::FindItem(
    const zx::provider::KeyValues& keys) {
  std::wstring computer_name;
  if (computer_name_(&computer_name) != 0) {
    if (list_.Count() == 0) return std::nullopt;
    fail_next_fill_ = true;
    return 0;
  }
  // A key the path did not carry is empty and never equals the computer
  // name or the item's values, which are never empty.
  if (computer_name.empty() || keys.at(kSystemName) != computer_name) return std::nullopt;
  for (std::size_t i = 0; i < list_.Count(); ++i) {
    const PowerServiceItem& item = list_.Item(i);
    if (keys.at(kSystemCreationClassName) == kComputerSystemClass && !item.name().empty() &&
        keys.at(kName) == item.name() && keys.at(kCreationClassName) == kServiceClass) {
      return i;
    }
  }
  return std::nullopt;
}

HRESULT CZXPowerManagementServiceProv::Enumerate(IWbemContext* context, IWbemObjectSink* sink) {
  // A get by path that handed out a cached instance never reached its fill.
  fail_next_fill_ = false;
  return CListProvider::Enumerate(context, sink);
}

HRESULT CZXPowerManagementServiceProv::Fill(IWbemClassObject* instance,
                                            const PowerServiceItem& item) {
  if (fail_next_fill_) {
    fail_next_fill_ = false;
    return WBEM_E_FAILED;
  }
  std::wstring computer_name;
  if (computer_name_(&computer_name) != 0) return WBEM_E_FAILED;

  using Bit = PowerServiceItem::Bit;
  zx::provider::FillSteps fill;
  fill([&] { return PutString(instance, L"SystemName", computer_name); });
  fill([&] { return PutString(instance, L"CreationClassName", kServiceClass); });
  fill([&] { return PutString(instance, L"SystemCreationClassName", kComputerSystemClass); });
  const auto optional = [&](Bit bit, auto put) {
    if (item.Has(bit)) fill(put);
  };
  optional(Bit::kCaption, [&] { return PutString(instance, L"Caption", item.caption()); });
  optional(Bit::kDescription,
           [&] { return PutString(instance, L"Description", item.description()); });
  optional(Bit::kElementName,
           [&] { return PutString(instance, L"ElementName", item.element_name()); });
  optional(Bit::kEnabledState,
           [&] { return PutUInt16(instance, L"EnabledState", item.enabled_state()); });
  optional(Bit::kHealthState,
           [&] { return PutUInt16(instance, L"HealthState", item.health_state()); });
  optional(Bit::kName, [&] { return PutString(instance, L"Name", item.name()); });
  optional(Bit::kOperationalStatus, [&] {
    return PutUInt16Array(instance, L"OperationalStatus", item.operational_status());
  });
  optional(Bit::kRequestedState,
           [&] { return PutUInt16(instance, L"RequestedState", item.requested_state()); });
  optional(Bit::kStarted, [&] { return PutBoolean(instance, L"Started", item.started()); });
  optional(Bit::kStartMode, [&] { return PutString(instance, L"StartMode", item.start_mode()); });
  optional(Bit::kStatusDescriptions, [&] {
    return PutStringArray(instance, L"StatusDescriptions", item.status_descriptions());
  });
  return fill.Result();
}

// --- RequestPowerStateChange ------------------------------------------------------

DWORD DecidePowerStateChange(WORD power_state, const std::wstring& managed_element,
                             const std::wstring& time, const std::wstring& computer_system) {
  // Only "now" is served: the service schedules nothing.
  if (time != kEmptyInterval) return kPowerResultInvalid;
  if (power_state != kPowerFull && power_state != kPowerCycle && power_state != kPowerOff) {
    return kPowerResultInvalid;
  }
  // Object paths name their server, namespace, class and keys in any case.
  // A computer-system path that could not be built names nothing: an absent
  // ManagedElement must not pass for this computer system.
  if (computer_system.empty() || _wcsicmp(managed_element.c_str(), computer_system.c_str()) != 0) {
    return kPowerResultInvalid;
  }
  return kPowerResultAccepted;
}

HRESULT CZXPowerManagementServiceProv::RunMethod(std::size_t /*method*/,
                                                 IWbemClassObject* /*instance*/,
                                                 IWbemClassObject* in_params,
                                                 IWbemContext* /*context*/, DWORD* return_value) {
  // Each parameter keeps its default when it is absent or cannot be read
  // (no in-parameters at all included).
  WORD power_state = kPowerStateAbsent;
  std::wstring managed_element;
  std::wstring time = kEmptyInterval;
  if (in_params != nullptr) {
    WORD state = 0;
    if (SUCCEEDED(GetUInt16(in_params, L"PowerState", &state))) power_state = state;
    GetString(in_params, L"ManagedElement", &managed_element);
    GetString(in_params, L"Time", &time);
    // The service starts no job and takes no time-out.
    std::wstring unused;
    GetString(in_params, L"Job", &unused);
    GetString(in_params, L"TimeoutPeriod", &unused);
  }

  std::wstring computer_system;
  GetComputerSystemPath(&computer_system);
  DWORD result = DecidePowerStateChange(power_state, managed_element, time, computer_system);

  {
    ClientImpersonation client;
    if (FAILED(client.Begin())) {
      result = kPowerResultFailed;
    } else if (result == kPowerResultAccepted && power_state != kPowerFull) {
      std::wstring message = LoadResourceString(nullptr, kTextShutdownMessage);
      const bool restart = power_state == kPowerCycle;
      // The call is made with the client's rights: a client without the
      // shutdown right is refused by the operating system.
      if (!InitiateSystemShutdownW(nullptr, message.data(), kShutdownTimeoutSeconds, TRUE,
                                   restart ? TRUE : FALSE)) {
        result = kPowerResultFailed;
      }
    }
  }
  *return_value = result;
  return WBEM_S_NO_ERROR;
}

}  // namespace zx::power
