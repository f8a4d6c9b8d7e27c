#include "zxwmisys/mgmtlog/quelvan_access.h"

#include <array>
#include <cwctype>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "compat/win32/handles.h"
#include "compat/win32/registry.h"
#include "compat/win32/text.h"
#include "compat/win32/time.h"
#include "compat/win32/version.h"
#include "compat/wmi/object_path_text.h"
#include "zxwmisys/framework/common_log.h"
#include "zxwmisys/framework/resource_strings.h"
#include "zxwmisys/framework/system_identity.h"
#include "zxwmisys/framework/values.h"
#include "zxwmisys/framework/wmi_query.h"
#include "zxwmisys/mgmtlog/event_decoder.h"
#include "zxwmisys/platform/health_driver.h"
#include "zxwmisys/platform/smbios.h"

namespace zx::mgmtlog {

namespace {

constexpr wchar_t kRebuildLabel[] = L"CZXQuelvanAccess::RebuildList";

// Byte offsets of the log-state reply that the reader relies on: bytes 5-8
// hold the log's change stamp, which the driver changes with every add,
// update and clear. The other bytes (a present flag, the record count, the
// room left) are not needed: the walk itself finds the records.
constexpr std::size_t kLogStateStampOffset = 5;

// SMBIOS 7.2 System Information (type 1): string numbers of Manufacturer
// (04h) and Product Name (05h) in the 27 bytes of a 2.4+ structure.
constexpr DWORD kSystemInformationLength = 27;
constexpr std::size_t kManufacturerOffset = 0x04;
constexpr std::size_t kProductNameOffset = 0x05;

bool IsBlank(wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }

std::wstring Trim(const std::wstring& text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

std::wstring Text(UINT id) { return zx::framework::LoadResourceString(nullptr, id); }

// Closes the device on every way out of a batch of requests.
class DeviceHandle {
 public:
  DeviceHandle() : handle_(zx::hw::OpenHealthDevice()) {}
  ~DeviceHandle() {
    if (is_open()) CloseHandle(handle_);
  }
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;
  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// How a walk over the log ended.
enum class WalkEnd {
  kEndOfLog,    // the driver has no record after the last one read
  kReadFailed,  // a read failed: records after it were not seen
  kStopped,     // the visitor stopped it
};

// The walk over the log the driver allows: record 0 first, then the number
// after the one returned, the length reset to a whole buffer before each
// read, until a read fails. The driver's numbers only grow; a reply that
// names a number below the one asked for, or the last number there is,
// ends the walk as the end of the log, so that no driver can keep it going
// in a circle.
template <class Visit>
WalkEnd WalkLog(HANDLE device, Visit&& visit) {
  static_assert(
      std::is_invocable_r_v<bool, Visit&, std::array<BYTE, kLogRecordBufferSize>&, DWORD, DWORD>);
  DWORD wanted = 0;
  for (;;) {
    std::array<BYTE, kLogRecordBufferSize> record{};
    auto length = static_cast<DWORD>(record.size());
    DWORD number = wanted;
    const int read = zx::hw::LogReadRecord(device, record.data(), &length, &number);
    if (read == zx::hw::kLogNoMoreRecords) return WalkEnd::kEndOfLog;
    if (read != zx::hw::kLogOk) return WalkEnd::kReadFailed;
    if (number < wanted) return WalkEnd::kEndOfLog;
    if (!visit(record, length, number)) return WalkEnd::kStopped;
    if (number == 0xFFFFFFFF) return WalkEnd::kEndOfLog;
    wanted = number + 1;
  }
}

// The identity values shared by every entry of one re-read: the server's
// model, maker, serial number and product id, its computer name and OS.
struct Identity {
  std::shared_ptr<LogEntryCommon> common;
  bool has_computer_name = false;
};

Identity ReadIdentity() {
  Identity identity;
  identity.common = std::make_shared<LogEntryCommon>();
  LogEntryCommon& common = *identity.common;
  common.log_name = Text(kTextLogName);
  common.caption_format = Text(kTextEventCaption);

  std::wstring manufacturer;
  if (!zx::hw::IsSmbiosLoaded()) zx::hw::LoadSmbios();
  if (zx::hw::IsSmbiosLoaded()) {
    std::array<BYTE, kSystemInformationLength> system{};
    DWORD length = kSystemInformationLength;
    if (zx::hw::GetSmbiosStructure(zx::hw::kSmbiosSystemInformation, 0, system.data(), &length)) {
      common.system_model = Trim(zx::hw::GetSmbiosString(system[kProductNameOffset]));
      manufacturer = Trim(zx::hw::GetSmbiosString(system[kManufacturerOffset]));
    }
    if (!zx::hw::GetProductId(&common.system_product_id)) common.system_product_id.clear();
  }
  common.system_serial_number = zx::hw::GetSystemSerialNumber();

  std::wstring appliance;
  if (zx::framework::GetApplianceData(&appliance) == 0) {
    common.system_model = appliance;
  } else {
    zx::framework::ModuleLog().Write(zx::framework::kLogInformation, kRebuildLabel, L"%ls",
                                     appliance.c_str());
  }

  SYSTEM_INFO system_info{};
  GetSystemInfo(&system_info);
  common.server_hardware_architecture = ArchitectureOf(system_info.wProcessorArchitecture);
  common.vendor_id = VendorIdOf(manufacturer);

  identity.has_computer_name = zx::framework::GetLocalComputerName(&common.system_name) == 0;
  common.os_type = CurrentOsType();
  return identity;
}

// Ranks the raw Severity bytes for the log's worst severity: critical over
// caution over everything else. A byte outside the known values ranks
// lowest, so that a malformed record can never hide a critical one.
int SeverityRank(BYTE severity) {
  if (severity == kRecordCritical) return 2;
  if (severity == kRecordCaution) return 1;
  return 0;
}

}  // namespace

std::wstring ReadServerName(IWbemServices* services) {
  std::wstring query = L"SELECT * FROM meta_class WHERE __CLASS = \"";
  query += zx::framework::kComputerSystemClass;
  query += L"\"";
  zx::framework::WmiObjects objects;
  zx::framework::WmiQuery(zx::framework::kModuleNamespace, query, &objects, services);
  std::wstring server;
  if (objects.empty() || FAILED(zx::framework::GetString(objects[0].Get(), L"__SERVER", &server))) {
    server.clear();
  }
  return server;
}

std::wstring QualifiedPath(const std::wstring& server, LPCWSTR name_space,
                           const std::wstring& relative_path) {
  std::wstring path = L"\\\\" + server + L"\\";
  path += name_space == nullptr ? L"" : name_space;
  path += L":";
  path += relative_path;
  return path;
}

CZXQuelvanAccess::CZXQuelvanAccess() : mutex_(kQuelvanMutexName) {}

bool HealthDriverPresent() { return DeviceHandle().is_open(); }

HRESULT LogMethodTarget(CZXQuelvanAccess& reader, HRESULT get_result) {
  if (get_result != WBEM_E_NOT_FOUND) return get_result;
  LONG generation = 0;
  {
    // Under the reader's lock: an enumeration may be re-reading the log.
    zx::provider::ListLock lock(reader);
    generation = reader.Generation();
  }
  if (generation == 0 && !HealthDriverPresent()) return WBEM_S_NO_ERROR;
  return get_result;
}

CZXQuelvanAccess& QuelvanAccess() {
  static CZXQuelvanAccess reader;
  return reader;
}

// --- change detection ------------------------------------------------------------

bool CZXQuelvanAccess::CounterMoved(LPCWSTR key_path, LPCWSTR value_name, DWORD* last) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, REG_OPTION_VOLATILE,
                      KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return true;
  }
  DWORD value = 0;
  DWORD type = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key, value_name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(value)) {
    value = 0;
  }
  RegCloseKey(key);
  // A counter that is missing or 0 says nothing: the log is read again.
  if (value == 0) return true;
  if (value == *last) return false;
  *last = value;
  return true;
}

LONG CZXQuelvanAccess::Refresh(IWbemContext* context) {
  bool log_event = true;
  bool processor_event = true;
  // Until the list is valid it is read again whatever the counters say.
  if (list_valid_) {
    log_event = CounterMoved(kLogEventCounterKey, kLogEventCounterValue, &last_log_event_counter_);
    processor_event = CounterMoved(kProcessorEventCounterKey, kProcessorEventCounterValue,
                                   &last_processor_event_counter_);
  }
  if (log_event || processor_event || reread_pending_) {
    generation_.Rebuild([&] { return RebuildList(context); },
                        [&]() noexcept {
                          entries_.clear();
                          reread_pending_ = true;
                        });
  }
  return generation_.Current();
}

bool CZXQuelvanAccess::RefreshAndCompare(IWbemContext* context, LONG* last_seen) {
  const LONG generation = Refresh(context);
  if (generation == *last_seen) return false;
  *last_seen = generation;
  return true;
}

// --- the re-read -------------------------------------------------------------------

bool CZXQuelvanAccess::RebuildList(IWbemContext* /*context*/) {
  Identity identity = ReadIdentity();
  if (!identity.has_computer_name) {
    entries_.clear();
    list_valid_ = false;
    log_present_ = false;
    return false;
  }

  // Every path of this re-read names the same server: it is read once, not
  // once per entry.
  std::optional<std::wstring> server;
  const auto server_name = [&server]() -> const std::wstring& {
    if (!server) server = ReadServerName();
    return *server;
  };

  {
    DeviceHandle device;
    if (device.is_open()) {
      std::array<BYTE, zx::hw::kLogStateReplyLength> state{};
      if (zx::hw::QueryHealthData(device.get(), zx::hw::kSelectorLogState,
                                  zx::hw::kLogStateReplyLength, nullptr, 0, state.data()) != 0) {
        // No log to read: the summary says so (an empty log) rather than
        // going on with the records it counted before.
        entries_.clear();
        list_valid_ = true;
        log_present_ = false;
        reread_pending_ = false;
        RebuildSummary(server_name());
        return true;
      }
      const DWORD stamp = static_cast<DWORD>(state[kLogStateStampOffset]) |
                          (static_cast<DWORD>(state[kLogStateStampOffset + 1]) << 8) |
                          (static_cast<DWORD>(state[kLogStateStampOffset + 2]) << 16) |
                          (static_cast<DWORD>(state[kLogStateStampOffset + 3]) << 24);
      // An unchanged stamp means unchanged records only while the list holds
      // them: after a refused query the list was emptied, and the records
      // are read again even if the log did not change meanwhile.
      if (list_valid_ && log_present_ && !reread_pending_ && stamp == log_change_stamp_) {
        return true;
      }

      entries_.clear();
      list_valid_ = true;
      log_present_ = true;
      std::shared_ptr<const LogEntryCommon> common = std::move(identity.common);
      zx::framework::LogTimestampConverter times;
      bool path_failed = false;
      const WalkEnd end =
          WalkLog(device.get(), [&](const std::array<BYTE, kLogRecordBufferSize>& record,
                                    DWORD length, DWORD /*number*/) {
            std::array<char, kLogRecordBufferSize> text{};
            GetEventDescription(record.data(), text.data(), static_cast<DWORD>(text.size()));
            const std::size_t kept = std::min<std::size_t>(length, record.size());
            CLogEntry entry(std::span<const BYTE>(record.data(), kept),
                            zx::text::FromAnsi(text.data()), common, times);
            std::wstring relative = kLogEntryClass;
            relative += L".InstanceID=" + zx::wmi::QuotePathValue(entry.InstanceId());
            std::wstring path =
                QualifiedPath(server_name(), zx::framework::kModuleNamespace, relative);
            if (path.empty()) {
              path_failed = true;
              return false;
            }
            entry.SetObjectPath(std::move(path));
            entries_.push_back(std::move(entry));
            return true;
          });
      // Only a walk that reached the end of the log counts as read: after a
      // failed read the records are read again at the next refresh, whatever
      // the counters and the change stamp say, and the stamp is taken only
      // from a whole walk.
      reread_pending_ = end != WalkEnd::kEndOfLog;
      if (!reread_pending_) log_change_stamp_ = stamp;
      if (path_failed) return false;
    }
  }

  RebuildSummary(server_name());
  if (summary_.object_path.empty()) return false;
  return list_valid_;
}

void CZXQuelvanAccess::RebuildSummary(const std::wstring& server) {
  CLogSummary summary;
  summary.caption = Text(kTextLogName);
  summary.description = Text(kTextLogDescription);
  summary.element_name = summary.caption;
  summary.name = summary.caption;
  summary.current_number_of_records = entries_.size();
  summary.max_number_of_records = 0;

  BYTE worst = kRecordInformational;
  std::wstring latest = zx::framework::kEmptyDatetime;
  for (const CLogEntry& entry : entries_) {
    if (SeverityRank(entry.RawSeverity()) > SeverityRank(worst)) worst = entry.RawSeverity();
    if (entry.CreationTimeStamp() > latest) latest = entry.CreationTimeStamp();
    if (entry.UpdateTimeStamp() > latest) latest = entry.UpdateTimeStamp();
  }
  worst_severity_ = worst;
  const WorstSeverityStatus status = StatusOfWorstSeverity(worst);
  summary.status = Text(status.status_text);
  summary.operational_status = {status.operational_status};
  summary.status_descriptions = {Text(status.status_description)};
  summary.health_state = status.health_state;
  summary.time_of_last_change = std::move(latest);

  std::wstring relative = kRecordLogClass;
  relative += L".InstanceID=";
  relative += zx::wmi::QuotePathValue(kLogInstanceId);
  summary.object_path = QualifiedPath(server, zx::framework::kModuleNamespace, relative);
  if (summary.object_path.empty()) return;
  summary_ = std::move(summary);
}

// --- the log operations ------------------------------------------------------------

DWORD CZXQuelvanAccess::ClearQuelvanLog() {
  zx::framework::CMutexLock lock(mutex_);
  DWORD result = kLogOperationFailed;
  {
    DeviceHandle device;
    if (device.is_open()) {
      // Whether the clear went through shows in the reads that follow; the
      // marker record is what the method answers for.
      zx::hw::LogClear(device.get(), true);

      std::array<BYTE, kLogRecordBufferSize> record{};
      record[kRecordHdrIdOffset] = 1;
      record[kRecordSeverityOffset] = kRecordInformational;
      record[kRecordClassOffset] = kLogClearedClass & 0xFF;
      record[kRecordClassOffset + 1] = kLogClearedClass >> 8;
      record[kRecordCodeOffset] = kLogClearedCode & 0xFF;
      record[kRecordCodeOffset + 1] = kLogClearedCode >> 8;
      SYSTEMTIME now{};
      GetLocalTime(&now);
      const std::array<BYTE, 6> stamp = {
          static_cast<BYTE>(now.wYear / 100), static_cast<BYTE>(now.wYear % 100),
          static_cast<BYTE>(now.wMonth),      static_cast<BYTE>(now.wDay),
          static_cast<BYTE>(now.wHour),       static_cast<BYTE>(now.wMinute)};
      std::copy(stamp.begin(), stamp.end(), record.begin() + kRecordCreationOffset);
      std::copy(stamp.begin(), stamp.end(), record.begin() + kRecordUpdateOffset);
      record[kRecordCountOffset] = 1;
      constexpr std::size_t kTextBytes = sizeof(kLogClearedText);  // with its NUL
      static_assert(kRecordDataOffset + kTextBytes <= kLogRecordBufferSize);
      std::copy_n(kLogClearedText, kTextBytes, record.begin() + kRecordDataOffset);
      const auto length = static_cast<DWORD>(kRecordDataOffset + kTextBytes);

      DWORD number = 0;
      bool flag = false;
      if (zx::hw::LogAddRecord(device.get(), record.data(), length, 0, &number, &flag) ==
          zx::hw::kLogOk) {
        result = kLogOperationSucceeded;
      }
    }
  }
  Invalidate();
  return result;
}

DWORD CZXQuelvanAccess::RepairEntry(DWORD number) {
  zx::framework::CMutexLock lock(mutex_);
  DWORD result = kLogOperationFailed;
  {
    DeviceHandle device;
    if (device.is_open()) {
      std::array<BYTE, kLogRecordBufferSize> record{};
      auto length = static_cast<DWORD>(record.size());
      DWORD returned = number;
      if (zx::hw::LogReadRecord(device.get(), record.data(), &length, &returned) ==
              zx::hw::kLogOk &&
          returned == number && record[kRecordSeverityOffset] > kRecordRepaired) {
        record[kRecordSeverityOffset] = kRecordRepaired;
        if (zx::hw::LogUpdateRecord(device.get(), record.data(), number, length) ==
            zx::hw::kLogOk) {
          result = kLogOperationSucceeded;
        }
      }
    }
  }
  Invalidate();
  return result;
}

DWORD CZXQuelvanAccess::RepairAllEntries() {
  zx::framework::CMutexLock lock(mutex_);
  DWORD result = kLogOperationFailed;
  {
    DeviceHandle device;
    if (device.is_open()) {
      result = kLogOperationSucceeded;
      WalkLog(device.get(),
              [&](std::array<BYTE, kLogRecordBufferSize>& record, DWORD length, DWORD number) {
                if (record[kRecordSeverityOffset] <= kRecordRepaired) return true;
                record[kRecordSeverityOffset] = kRecordRepaired;
                if (zx::hw::LogUpdateRecord(device.get(), record.data(), number, length) !=
                    zx::hw::kLogOk) {
                  result = kLogOperationFailed;
                  return false;
                }
                return true;
              });
    }
  }
  Invalidate();
  return result;
}

}  // namespace zx::mgmtlog
