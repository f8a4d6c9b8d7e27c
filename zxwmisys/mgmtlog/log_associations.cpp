#include "zxwmisys/mgmtlog/log_associations.h"

#include "compat/win32/text.h"
#include "zxwmisys/framework/resource_strings.h"
#include "zxwmisys/framework/system_identity.h"
#include "zxwmisys/framework/values.h"

namespace zx::mgmtlog {

namespace {

using namespace zx::framework;

constexpr LPCWSTR kUseOfLogKeys[] = {L"Antecedent", L"Dependent"};
constexpr LPCWSTR kLogManagesRecordKeys[] = {L"Log", L"Record"};

// Two references name the same object when they are equal ignoring case. A
// key the path did not carry matches nothing, even a path that could not
// be had.
bool SameReference(const std::wstring& path_value, const std::wstring& item_value) {
  return !path_value.empty() && _wcsicmp(path_value.c_str(), item_value.c_str()) == 0;
}

}  // namespace

// --- QRT_UseOfLog ------------------------------------------------------------------

const zx::provider::ProviderTraits CZXUseOfLogProv::kTraits{
    .class_name = L"CZXUseOfLogProv",
    .served_class = kUseOfLogClass,
    .named_mutex = true,
    .key_properties = kUseOfLogKeys,
    .path_info_mask = zx::provider::kInstanceOrCompoundPath,
    .methods = {},
};

CZXUseOfLogProv::CZXUseOfLogProv() : CZXUseOfLogProv(QuelvanAccess()) {}

CZXUseOfLogProv::CZXUseOfLogProv(CZXQuelvanAccess& reader)
    : CProviderBase(kTraits), view_(reader) {}

// The computer system's path comes from a query of the object manager, made
// before any lock is taken. A failure leaves it empty.
void CZXUseOfLogProv::PrepareRequest() {
  std::wstring path;
  GetComputerSystemPath(&path);
  std::lock_guard lock(computer_system_mutex_);
  computer_system_path_ = std::move(path);
}

std::wstring CZXUseOfLogProv::ComputerSystemPath() {
  std::lock_guard lock(computer_system_mutex_);
  return computer_system_path_;
}

// Rebuilt on every enumeration: refresh without comparing generations, one
// instance while the log is served. Without usable data there is nothing
// to serve, as a get by path finds nothing then.
HRESULT CZXUseOfLogProv::Enumerate(IWbemContext* context, IWbemObjectSink* sink) {
  ClearCache();
  if (view_.Refresh(context) == 0) return WBEM_E_FAILED;
  if (const HRESULT hr = RebuildCache(); FAILED(hr)) return hr;
  return DeliverCache(sink);
}

HRESULT CZXUseOfLogProv::FillItem(IWbemClassObject* instance, std::size_t /*index*/) {
  const std::wstring computer_system = ComputerSystemPath();
  zx::provider::FillSteps fill;
  fill([&] { return PutString(instance, L"Antecedent", view_.reader().Summary().object_path); });
  fill([&] { return PutString(instance, L"Dependent", computer_system); });
  fill([&] {
    return PutString(instance, L"RecordedData", LoadResourceString(nullptr, kTextLogName));
  });
  return fill.Result();
}

bool CZXUseOfLogProv::MatchesKeys(std::size_t /*index*/, const zx::provider::KeyValues& keys) {
  return SameReference(keys.at(kDependent), ComputerSystemPath()) &&
         SameReference(keys.at(kAntecedent), view_.reader().Summary().object_path);
}

// The one association is found by its references while the log is served.
std::optional<std::size_t> CZXUseOfLogProv::FindItem(const zx::provider::KeyValues& keys) {
  if (view_.Count() == 0 || !MatchesKeys(0, keys)) return std::nullopt;
  return 0;
}

// --- QRT_LogManagesRecord ------------------------------------------------------------

const zx::provider::ProviderTraits CZXLogManagesRecordProv::kTraits{
    .class_name = L"CZXLogManagesRecordProv",
    .served_class = kLogManagesRecordClass,
    .named_mutex = true,
    .key_properties = kLogManagesRecordKeys,
    .path_info_mask = zx::provider::kInstanceOrCompoundPath,
    .methods = {},
};

CZXLogManagesRecordProv::CZXLogManagesRecordProv() : CZXLogManagesRecordProv(QuelvanAccess()) {}

CZXLogManagesRecordProv::CZXLogManagesRecordProv(CZXQuelvanAccess& reader)
    : CListProvider(kTraits), reader_(reader) {}

// Rebuilt on every enumeration: refresh without comparing generations, one
// instance per entry the reader holds. Without usable data there is
// nothing to serve, as a get by path finds nothing then.
HRESULT CZXLogManagesRecordProv::Enumerate(IWbemContext* context, IWbemObjectSink* sink) {
  ClearCache();
  if (reader_.Refresh(context) == 0) return WBEM_E_FAILED;
  if (const HRESULT hr = RebuildCache(); FAILED(hr)) return hr;
  return DeliverCache(sink);
}

HRESULT CZXLogManagesRecordProv::Fill(IWbemClassObject* instance, const CLogEntry& entry) {
  zx::provider::FillSteps fill;
  fill([&] { return PutString(instance, L"Log", reader_.Summary().object_path); });
  fill([&] { return PutString(instance, L"Record", entry.ObjectPath()); });
  return fill.Result();
}

std::wstring CZXLogManagesRecordProv::KeyValue(const CLogEntry& entry, std::size_t key) const {
  return key == kLog ? reader_.Summary().object_path : entry.ObjectPath();
}

bool CZXLogManagesRecordProv::KeyEquals(const std::wstring& path_value,
                                        const std::wstring& item_value) const {
  return SameReference(path_value, item_value);
}

}  // namespace zx::mgmtlog
