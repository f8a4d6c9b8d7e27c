#include "zxwmisys/mgmtlog/log_entry_provider.h"

#include "compat/win32/text.h"
#include "zxwmisys/framework/values.h"

namespace zx::mgmtlog {

namespace {

using namespace zx::framework;

constexpr LPCWSTR kKeys[] = {L"InstanceID"};
constexpr LPCWSTR kMethods[] = {L"Repair"};

// A datetime that the object refuses is replaced by the empty datetime, so
// that an entry with an unreadable time is still served.
HRESULT PutTimeStamp(IWbemClassObject* instance, LPCWSTR name, const std::wstring& value) {
  const HRESULT hr = PutDatetime(instance, name, value);
  if (SUCCEEDED(hr)) return hr;
  return PutDatetime(instance, name, kEmptyDatetime);
}

}  // namespace

const zx::provider::ProviderTraits CZXCommonLogEntryProv::kTraits{
    .class_name = L"CZXCommonLogEntryProv",
    .served_class = kLogEntryClass,
    .named_mutex = true,
    .key_properties = kKeys,
    .path_info_mask = zx::provider::kInstanceOrCompoundPath,
    .methods = kMethods,
};

CZXCommonLogEntryProv::CZXCommonLogEntryProv() : CZXCommonLogEntryProv(QuelvanAccess()) {}

CZXCommonLogEntryProv::CZXCommonLogEntryProv(CZXQuelvanAccess& reader)
    : CListProvider(kTraits), reader_(reader) {}

HRESULT CZXCommonLogEntryProv::FillShared(IWbemClassObject* instance, const CLogEntry& e) {
  zx::provider::FillSteps fill;
  fill([&] { return PutString(instance, L"LogName", e.LogName()); });
  fill([&] { return PutString(instance, L"RecordFormat", e.RecordFormat()); });
  fill([&] { return PutString(instance, L"LogInstanceID", e.LogInstanceId()); });
  fill([&] { return PutUInt16(instance, L"LoggerType", e.LoggerType()); });
  fill([&] { return PutUInt16(instance, L"MajorClass", e.MajorClass()); });
  fill([&] { return PutUInt16(instance, L"MinorClass", e.MinorClass()); });
  fill([&] { return PutUInt16(instance, L"OSType", e.OsType()); });
  fill([&] {
    return PutUInt16(instance, L"ServerHardwareArchitecture", e.ServerHardwareArchitecture());
  });
  fill([&] { return PutString(instance, L"SystemModel", e.SystemModel()); });
  fill([&] { return PutString(instance, L"SystemName", e.SystemName()); });
  fill([&] { return PutString(instance, L"SystemProductID", e.SystemProductId()); });
  fill([&] { return PutString(instance, L"SystemSerialNumber", e.SystemSerialNumber()); });
  fill([&] { return PutUInt16(instance, L"RecordDataType", e.RecordDataType()); });
  fill([&] { return PutUInt16(instance, L"VendorID", e.VendorId()); });
  return fill.Result();
}

HRESULT CZXCommonLogEntryProv::Fill(IWbemClassObject* instance, const CLogEntry& e) {
  zx::provider::FillSteps fill;
  fill([&] { return PutString(instance, L"Caption", e.Caption()); });
  fill([&] { return PutString(instance, L"Description", e.Description()); });
  fill([&] { return PutString(instance, L"ElementName", e.ElementName()); });
  fill([&] { return PutTimeStamp(instance, L"CreationTimeStamp", e.CreationTimeStamp()); });
  fill([&] { return PutUInt32(instance, L"OccurrenceCount", e.Count()); });
  fill([&] { return PutUInt8Array(instance, L"RawData", e.RawData()); });
  fill([&] { return PutString(instance, L"RecordData", e.RecordData()); });
  fill([&] { return PutString(instance, L"InstanceID", e.InstanceId()); });
  fill([&] { return PutString(instance, L"RecordID", e.RecordId()); });
  fill([&] { return PutUInt8(instance, L"Severity", e.Severity()); });
  fill([&] { return PutTimeStamp(instance, L"UpdateTimeStamp", e.UpdateTimeStamp()); });
  return fill.Result();
}

bool CZXCommonLogEntryProv::FollowGeneration() {
  const LONG generation = reader_.Generation();
  if (generation == 0) return false;
  if (generation != made_generation_) {
    if (made_generation_ != 0) keep_made_ = true;
    made_before_ = std::move(made_);
    made_.clear();
    made_generation_ = generation;
  }
  return true;
}

IWbemClassObject* CZXCommonLogEntryProv::MadeBefore(const CLogEntry& entry, HRESULT* filled) {
  if (!FollowGeneration()) return nullptr;
  if (const auto here = made_.find(entry.EventId()); here != made_.end()) {
    if (!here->second.entry.SameValuesAs(entry)) return nullptr;
    *filled = here->second.filled;
    return here->second.instance.Get();
  }
  const auto before = made_before_.find(entry.EventId());
  if (before == made_before_.end() || !before->second.entry.SameValuesAs(entry)) return nullptr;
  auto node = made_before_.extract(before);
  auto& made = made_.insert(std::move(node)).position->second;
  *filled = made.filled;
  return made.instance.Get();
}

void CZXCommonLogEntryProv::Filled(const CLogEntry& entry, IWbemClassObject* instance,
                                   HRESULT filled) {
  if (!FollowGeneration() || !keep_made_) return;
  zx::com::ComPtr<IWbemClassObject> kept;
  if (FAILED(instance->Clone(&kept))) return;
  made_.insert_or_assign(entry.EventId(), Made{entry, std::move(kept), filled});
}

std::wstring CZXCommonLogEntryProv::KeyValue(const CLogEntry& entry, std::size_t /*key*/) const {
  return entry.InstanceId();
}

HRESULT CZXCommonLogEntryProv::MethodTarget(const BSTR path, IWbemClassObject** instance) {
  return LogMethodTarget(reader_, GetInstanceByPath(path, instance));
}

// The record number comes from the instance the path named: its RecordID,
// read as a signed 64-bit decimal of which the low 32 bits are the number.
HRESULT CZXCommonLogEntryProv::RunMethod(std::size_t /*method*/, IWbemClassObject* instance,
                                         IWbemClassObject* /*in_params*/, IWbemContext* /*context*/,
                                         DWORD* return_value) {
  if (instance == nullptr) {
    // No driver: the record cannot be repaired.
    *return_value = kLogOperationFailed;
    return WBEM_S_NO_ERROR;
  }
  std::wstring record_id;
  if (const HRESULT hr = GetString(instance, L"RecordID", &record_id); FAILED(hr)) return hr;
  const LONGLONG value = _wcstoi64(record_id.c_str(), nullptr, 10);
  const auto number = static_cast<DWORD>(static_cast<ULONGLONG>(value) & 0xFFFFFFFFu);
  *return_value = reader_.RepairEntry(number);
  return WBEM_S_NO_ERROR;
}

}  // namespace zx::mgmtlog
