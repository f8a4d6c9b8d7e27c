#include "zxwmisys/mgmtlog/record_log_provider.h"

#include "zxwmisys/framework/values.h"

namespace zx::mgmtlog {

namespace {

using namespace zx::framework;

constexpr LPCWSTR kKeys[] = {L"InstanceID"};
constexpr LPCWSTR kMethods[] = {L"ClearLog", L"RepairAll"};

}  // namespace

const zx::provider::ProviderTraits CZXCommonRecordLogProv::kTraits{
    .class_name = L"CZXCommonRecordLogProv",
    .served_class = kRecordLogClass,
    .named_mutex = true,
    .key_properties = kKeys,
    .path_info_mask = zx::provider::kInstanceOrCompoundPath,
    .methods = kMethods,
};

CZXCommonRecordLogProv::CZXCommonRecordLogProv() : CZXCommonRecordLogProv(QuelvanAccess()) {}

CZXCommonRecordLogProv::CZXCommonRecordLogProv(CZXQuelvanAccess& reader)
    : CProviderBase(kTraits), view_(reader) {}

HRESULT CZXCommonRecordLogProv::FillItem(IWbemClassObject* instance, std::size_t /*index*/) {
  const CLogSummary& log = view_.reader().Summary();
  zx::provider::FillSteps fill;
  fill([&] { return PutString(instance, L"Caption", log.caption); });
  fill([&] {
    return PutUInt64(instance, L"CurrentNumberOfRecords", log.current_number_of_records);
  });
  fill([&] { return PutString(instance, L"Description", log.description); });
  fill([&] { return PutString(instance, L"ElementName", log.element_name); });
  fill([&] { return PutString(instance, L"InstanceID", log.instance_id); });
  fill([&] { return PutUInt64(instance, L"MaxNumberOfRecords", log.max_number_of_records); });
  fill([&] { return PutString(instance, L"Name", log.name); });
  fill([&] { return PutUInt16Array(instance, L"OperationalStatus", log.operational_status); });
  fill([&] { return PutUInt16(instance, L"RequestedState", log.requested_state); });
  fill([&] { return PutStringArray(instance, L"StatusDescriptions", log.status_descriptions); });
  fill([&] { return PutUInt16(instance, L"EnabledState", log.enabled_state); });
  fill([&] { return PutDatetime(instance, L"TimeOfLastChange", log.time_of_last_change); });
  fill([&] { return PutUInt16(instance, L"HealthState", log.health_state); });
  fill([&] { return PutUInt16(instance, L"LogState", log.log_state); });
  fill([&] { return PutUInt16(instance, L"OverwritePolicy", log.overwrite_policy); });
  return fill.Result();
}

// The key is compared exactly, case included.
bool CZXCommonRecordLogProv::MatchesKeys(std::size_t /*index*/,
                                         const zx::provider::KeyValues& keys) {
  return keys.at(0) == kLogInstanceId;
}

// The one log is found by its key while the reader serves it.
std::optional<std::size_t> CZXCommonRecordLogProv::FindItem(const zx::provider::KeyValues& keys) {
  if (view_.Count() == 0 || !MatchesKeys(0, keys)) return std::nullopt;
  return 0;
}

HRESULT CZXCommonRecordLogProv::MethodTarget(const BSTR path, IWbemClassObject** instance) {
  return LogMethodTarget(view_.reader(), GetInstanceByPath(path, instance));
}

HRESULT CZXCommonRecordLogProv::RunMethod(std::size_t method, IWbemClassObject* instance,
                                          IWbemClassObject* /*in_params*/,
                                          IWbemContext* /*context*/, DWORD* return_value) {
  if (instance == nullptr) {
    // No driver: nothing can be cleared or repaired.
    *return_value = kLogOperationFailed;
    return WBEM_S_NO_ERROR;
  }
  switch (method) {
    case kClearLog:
      *return_value = view_.reader().ClearQuelvanLog();
      return WBEM_S_NO_ERROR;
    case kRepairAll:
      *return_value = view_.reader().RepairAllEntries();
      return WBEM_S_NO_ERROR;
    default:
      return WBEM_E_NOT_SUPPORTED;
  }
}

}  // namespace zx::mgmtlog
