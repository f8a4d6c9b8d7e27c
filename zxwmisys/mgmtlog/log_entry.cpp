#include "zxwmisys/mgmtlog/log_entry.h"

#include <algorithm>
#include <utility>

#include "compat/win32/text.h"
#include "compat/win32/version.h"
#include "zxwmisys/framework/values.h"
#include "zxwmisys/resources/string_ids.h"

namespace zx::mgmtlog {

BYTE CimSeverity(BYTE record_severity) {
  switch (record_severity) {
    case kRecordInformational:
    case kRecordInformationalAlt:
      return 2;
    case kRecordRepaired:
      return 3;
    case kRecordCaution:
      return 4;
    case kRecordCritical:
      return 7;
    default:
      return 0;
  }
}

namespace {

// CIM_OperatingSystem.OSType values.
constexpr WORD kOsTypeWinNt = 18;
constexpr WORD kOsTypeLinux = 36;
constexpr WORD kOsTypeWindows2000 = 58;
constexpr WORD kOsTypeWindowsXp = 67;
constexpr WORD kOsTypeWindows2003 = 70;
constexpr WORD kOsTypeWindowsVista = 77;  // 6.0: Vista and Server 2008
constexpr WORD kOsTypeWindows7 = 103;     // 6.1: 7 and Server 2008 R2

struct OsVersionRow {
  DWORD major;
  DWORD minor;
  WORD os_type;
};
constexpr OsVersionRow kWindowsVersions[] = {
    {6, 0, kOsTypeWindowsVista}, {6, 1, kOsTypeWindows7},    {5, 0, kOsTypeWindows2000},
    {5, 1, kOsTypeWindowsXp},    {5, 2, kOsTypeWindows2003},
};

}  // namespace

WORD OsTypeOf(DWORD platform_id, DWORD major, DWORD minor) {
  if (platform_id != VER_PLATFORM_WIN32_NT) return kOsTypeLinux;
  for (const OsVersionRow& row : kWindowsVersions) {
    if (row.major == major && row.minor == minor) return row.os_type;
  }
  // Later and earlier NT versions alike: the generic NT value.
  return kOsTypeWinNt;
}

WORD CurrentOsType() {
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (GetVersionExW(&version) == FALSE) return kOsTypeWinNt;
  return OsTypeOf(version.dwPlatformId, version.dwMajorVersion, version.dwMinorVersion);
}

WORD ArchitectureOf(WORD processor_architecture) {
  switch (processor_architecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
      return 7;
    case PROCESSOR_ARCHITECTURE_AMD64:
      return 10;
    case PROCESSOR_ARCHITECTURE_IA64:
      return 8;
    default:
      return 0;
  }
}

WORD VendorIdOf(const std::wstring& manufacturer) {
  if (zx::text::EqualsIgnoreCase(manufacturer, L"Marvic")) return 5;
  if (zx::text::EqualsIgnoreCase(manufacturer, L"ZX")) return 3;
  return 0;
}

namespace {

// Appends `value` in decimal, as std::to_wstring writes it (without the
// formatted-output machinery: a re-read writes tens of numbers a record).
void AppendDecimal(std::wstring& text, unsigned long long value) {
  wchar_t digits[20];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) text += digits[--n];
}

void AppendDecimal(std::wstring& text, long long value) {
  if (value < 0) {
    text += L'-';
    AppendDecimal(text, 0ull - static_cast<unsigned long long>(value));
  } else {
    AppendDecimal(text, static_cast<unsigned long long>(value));
  }
}

}  // namespace

std::wstring FormatEventCaption(const std::wstring& format, LONG event_id) {
  std::wstring caption = format;
  const std::size_t at = caption.find(L"%d");
  if (at != std::wstring::npos) {
    std::wstring number;
    AppendDecimal(number, static_cast<long long>(event_id));
    caption.replace(at, 2, number);
  }
  return caption;
}

// --- CLogEntry -----------------------------------------------------------------

namespace {

std::span<const BYTE, zx::framework::kLogTimestampSize> Stamp(
    const std::array<BYTE, kLogRecordBufferSize>& record, std::size_t offset) {
  return std::span<const BYTE, zx::framework::kLogTimestampSize>(record.data() + offset,
                                                                 zx::framework::kLogTimestampSize);
}

// The year as the two bytes hold it.
unsigned Year(const std::array<BYTE, kLogRecordBufferSize>& record, std::size_t offset) {
  return record[offset] * 100u + record[offset + 1];
}

}  // namespace

CLogEntry::CLogEntry(std::span<const BYTE> record, std::wstring description,
                     std::shared_ptr<const LogEntryCommon> common,
                     zx::framework::LogTimestampConverter& times)
    : description_(std::move(description)), common_(std::move(common)) {
  std::copy_n(record.begin(), std::min(record.size(), record_.size()), record_.begin());
  caption_ = FormatEventCaption(common_->caption_format, static_cast<LONG>(EventId()));
  // The record holds local time; the datetimes are written in UTC, as every
  // datetime of the module is (their offset is always +000).
  creation_time_stamp_ = times.Convert(Stamp(record_, kRecordCreationOffset));
  update_time_stamp_ = times.Convert(Stamp(record_, kRecordUpdateOffset));
}

const std::wstring& CLogEntry::LogInstanceId() const {
  static const std::wstring id = kLogInstanceId;
  return id;
}

const std::wstring& CLogEntry::RecordFormat() const {
  static const std::wstring format = kRecordFormat;
  return format;
}

WORD CLogEntry::Word(std::size_t offset) const {
  return static_cast<WORD>(record_[offset] | (record_[offset + 1] << 8));
}

DWORD CLogEntry::Dword(std::size_t offset) const {
  return static_cast<DWORD>(record_[offset]) | (static_cast<DWORD>(record_[offset + 1]) << 8) |
         (static_cast<DWORD>(record_[offset + 2]) << 16) |
         (static_cast<DWORD>(record_[offset + 3]) << 24);
}

std::wstring CLogEntry::RecordId() const {
  std::wstring id;
  AppendDecimal(id, static_cast<unsigned long long>(EventId()));
  return id;
}

std::wstring CLogEntry::InstanceId() const {
  std::wstring id = kEntryInstanceIdPrefix;
  AppendDecimal(id, static_cast<unsigned long long>(EventId()));
  return id;
}

std::wstring CLogEntry::RecordData() const {
  std::wstring text;
  text.reserve(96);
  const auto field = [&text](unsigned long value) {
    text += L'*';
    AppendDecimal(text, static_cast<unsigned long long>(value));
  };
  field(Length());
  field(EventId());
  field(HdrId());
  field(RawSeverity());
  field(EventClass());
  field(Code());
  for (std::size_t stamp : {kRecordCreationOffset, kRecordUpdateOffset}) {
    field(Year(record_, stamp));
    for (std::size_t i = 2; i < zx::framework::kLogTimestampSize; ++i) field(record_[stamp + i]);
  }
  field(Count());
  text += L'*';
  return text;
}

std::vector<BYTE> CLogEntry::RawData() const {
  const std::size_t kept = std::min<std::size_t>(Length(), record_.size());
  return std::vector<BYTE>(record_.begin(), record_.begin() + static_cast<std::ptrdiff_t>(kept));
}

// --- the log's status --------------------------------------------------------------

WorstSeverityStatus StatusOfWorstSeverity(BYTE worst) {
  switch (worst) {
    case kRecordCaution:
      return {3, zx::strings::kTextStatusDegraded, zx::strings::kTextLogDegraded, 10};
    case kRecordCritical:
      return {6, zx::strings::kTextStatusError, zx::strings::kTextLogCritical, 20};
    default:
      return {2, zx::strings::kTextStatusOk, zx::strings::kTextLogHealthy, 5};
  }
}

bool CLogEntry::SameValuesAs(const CLogEntry& other) const {
  const auto same_common = [](const LogEntryCommon& a, const LogEntryCommon& b) {
    return a.log_name == b.log_name && a.caption_format == b.caption_format &&
           a.system_model == b.system_model && a.system_name == b.system_name &&
           a.system_product_id == b.system_product_id &&
           a.system_serial_number == b.system_serial_number && a.os_type == b.os_type &&
           a.server_hardware_architecture == b.server_hardware_architecture &&
           a.vendor_id == b.vendor_id;
  };
  if (common_ != other.common_ &&
      (common_ == nullptr || other.common_ == nullptr || !same_common(*common_, *other.common_))) {
    return false;
  }
  return record_ == other.record_ && description_ == other.description_ &&
         caption_ == other.caption_ && creation_time_stamp_ == other.creation_time_stamp_ &&
         update_time_stamp_ == other.update_time_stamp_ && object_path_ == other.object_path_;
}

}  // namespace zx::mgmtlog
