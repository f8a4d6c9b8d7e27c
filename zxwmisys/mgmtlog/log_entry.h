// One management-log record as the providers see it (CLogEntry), and the
// log as a whole (CLogSummary).
//
// The record, as the health driver hands it out, little-endian and packed:
//
//   offset width  name
//    0     uint16  length     record length, header included (28 + data)
//    2     uint32  EventID    record number assigned by the driver
//    6     uint8   HdrID      header identifier (1 in records the system writes)
//    7     uint8   Severity   2 informational, 6 repaired, 9 caution, 15 critical
//    8     uint16  Class      event class
//   10     uint16  Code       event code within the class
//   12     6 x uint8          creation time: year / 100, year % 100, month,
//                             day, hour, minute (local time; a first byte of 0
//                             means that no time is recorded)
//   18     6 x uint8          last-update time, same form
//   24     uint32  Count      occurrence count
//   28     ...     event data, read only by the event decoder
//
// A record is kept in a zero-filled buffer of 256 bytes: the driver never
// hands out more, and the decoder may read any byte of it.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "compat/com/types.h"
#include "zxwmisys/framework/values.h"
#include "zxwmisys/resources/string_ids.h"

namespace zx::mgmtlog {

inline constexpr std::size_t kLogRecordBufferSize = 256;
inline constexpr std::size_t kLogRecordHeaderSize = 28;

inline constexpr std::size_t kRecordLengthOffset = 0;
inline constexpr std::size_t kRecordEventIdOffset = 2;
inline constexpr std::size_t kRecordHdrIdOffset = 6;
inline constexpr std::size_t kRecordSeverityOffset = 7;
inline constexpr std::size_t kRecordClassOffset = 8;
inline constexpr std::size_t kRecordCodeOffset = 10;
inline constexpr std::size_t kRecordCreationOffset = 12;
inline constexpr std::size_t kRecordUpdateOffset = 18;
inline constexpr std::size_t kRecordCountOffset = 24;
inline constexpr std::size_t kRecordDataOffset = 28;

// Raw Severity bytes of a record.
inline constexpr BYTE kRecordInformational = 2;
inline constexpr BYTE kRecordInformationalAlt = 3;  // written by older agents, read as 2
inline constexpr BYTE kRecordRepaired = 6;
inline constexpr BYTE kRecordCaution = 9;
inline constexpr BYTE kRecordCritical = 15;

inline constexpr wchar_t kRecordLogClass[] = L"QRT_CommonRecordLog";
inline constexpr wchar_t kLogEntryClass[] = L"QRT_CommonLogEntry";
inline constexpr wchar_t kLogInstanceId[] = L"QRT:QRT_CommonRecordLog";
inline constexpr wchar_t kEntryInstanceIdPrefix[] = L"QRT:";

// How a client can split RecordData back into the header fields.
inline constexpr wchar_t kRecordFormat[] =
    L"*uint16 length*uint32 EventID*uint8 HdrID*uint8 Severity*uint16 Class*uint16 Code"
    L"*uint16 InitYear*uint8 InitMonth*uint8 InitDay*uint8 InitHour*uint8 InitMinute"
    L"*uint16 ModYear*uint8 ModMonth*uint8 ModDay*uint8 ModHour*uint8 ModMinute*uint32 Count*";

// Constant property values of every entry.
inline constexpr WORD kRecordDataType = 3;  // the RecordData text is "*"-separated
inline constexpr WORD kLoggerType = 2;
inline constexpr WORD kMajorClass = 18;
inline constexpr WORD kMinorClass = 2;

// Resource texts (zxwmisys/resources) of the log.
using zx::strings::kTextEventCaption;
using zx::strings::kTextLogDescription;
using zx::strings::kTextLogName;

// The CIM perceived severity of a raw record Severity byte (DMTF
// PerceivedSeverity: 0 Unknown, 2 Information, 3 Degraded/Warning, 4 Minor,
// 7 Fatal/NonRecoverable): 2 or 3 -> 2, 6 -> 3, 9 -> 4, 15 -> 7, anything
// else -> 0.
BYTE CimSeverity(BYTE record_severity);

// The CIM OSType of the operating system the module runs on (DMTF
// CIM_OperatingSystem.OSType). The Windows versions map through the table
// of the versions the module was written for; the module also runs on
// Linux, where that table has no row: then the value is 36 ("LINUX").
//   platform_id: VER_PLATFORM_WIN32_NT for Windows (real or simulated).
WORD OsTypeOf(DWORD platform_id, DWORD major, DWORD minor);
// The OSType of the running system (GetVersionExW).
WORD CurrentOsType();

// The CIM server hardware architecture of a processor architecture
// (GetSystemInfo): Intel -> 7, AMD64 -> 10, IA64 -> 8, anything else -> 0.
WORD ArchitectureOf(WORD processor_architecture);

// The vendor id of an SMBIOS system manufacturer (SMBIOS 7.2, type 1,
// offset 04h), compared ignoring case: "Marvic" -> 5, "ZX" -> 3, else 0.
WORD VendorIdOf(const std::wstring& manufacturer);

// "Quelvan Log Event %d" with the record number: the first "%d" of the
// text is replaced by the signed decimal number (a text without one is
// used as it is).
std::wstring FormatEventCaption(const std::wstring& format, LONG event_id);

// The values one re-read shares among all its entries.
struct LogEntryCommon {
  std::wstring log_name;        // resource text 109
  std::wstring caption_format;  // resource text 139
  std::wstring system_model;
  std::wstring system_name;
  std::wstring system_product_id;
  std::wstring system_serial_number;
  WORD os_type = 0;
  WORD server_hardware_architecture = 0;
  WORD vendor_id = 0;
};

// One log record with its decoded description and derived values.
class CLogEntry {
 public:
  // `record`: the bytes the driver returned (at most 256 are kept; the rest
  // of the buffer is zero). `description`: the decoder's text. `times`
  // converts the record's timestamps (one converter serves a whole re-read).
  CLogEntry(std::span<const BYTE> record, std::wstring description,
            std::shared_ptr<const LogEntryCommon> common,
            zx::framework::LogTimestampConverter& times);
  // The full path of the entry's QRT_CommonLogEntry instance.
  void SetObjectPath(std::wstring path) { object_path_ = std::move(path); }

  // --- header fields --------------------------------------------------------
  WORD Length() const { return Word(kRecordLengthOffset); }
  DWORD EventId() const { return Dword(kRecordEventIdOffset); }
  BYTE HdrId() const { return record_[kRecordHdrIdOffset]; }
  BYTE RawSeverity() const { return record_[kRecordSeverityOffset]; }
  WORD EventClass() const { return Word(kRecordClassOffset); }
  WORD Code() const { return Word(kRecordCodeOffset); }
  DWORD Count() const { return Dword(kRecordCountOffset); }
  const std::array<BYTE, kLogRecordBufferSize>& Record() const { return record_; }

  // --- the properties of the entry ---------------------------------------
  const std::wstring& LogInstanceId() const;
  const std::wstring& LogName() const { return common_->log_name; }
  const std::wstring& Caption() const { return caption_; }
  const std::wstring& Description() const { return description_; }
  const std::wstring& ElementName() const { return caption_; }
  const std::wstring& RecordFormat() const;
  WORD RecordDataType() const { return kRecordDataType; }
  BYTE Severity() const { return CimSeverity(RawSeverity()); }
  WORD LoggerType() const { return kLoggerType; }
  WORD MajorClass() const { return kMajorClass; }
  WORD MinorClass() const { return kMinorClass; }
  WORD OsType() const { return common_->os_type; }
  WORD ServerHardwareArchitecture() const { return common_->server_hardware_architecture; }
  const std::wstring& SystemModel() const { return common_->system_model; }
  const std::wstring& SystemName() const { return common_->system_name; }
  const std::wstring& SystemProductId() const { return common_->system_product_id; }
  const std::wstring& SystemSerialNumber() const { return common_->system_serial_number; }
  WORD VendorId() const { return common_->vendor_id; }
  const std::wstring& ObjectPath() const { return object_path_; }
  // The values shared with the other entries of its re-read.
  const std::shared_ptr<const LogEntryCommon>& Common() const { return common_; }
  // Whether every value of the entry's instance comes out the same from
  // `other`: the same record bytes, texts, times, path and shared values.
  bool SameValuesAs(const CLogEntry& other) const;

  // --- derived when asked for --------------------------------------------
  // The EventID in unsigned decimal.
  std::wstring RecordId() const;
  // "QRT:" + RecordId().
  std::wstring InstanceId() const;
  // CIM datetimes (UTC) of the creation and update times;
  // "00000000000000.000000+000" when no time is recorded. Converted once,
  // when the entry is made: the log's summary and every fill read them.
  const std::wstring& CreationTimeStamp() const { return creation_time_stamp_; }
  const std::wstring& UpdateTimeStamp() const { return update_time_stamp_; }
  // "*length*EventID*HdrID*Severity*Class*Code*year*month*day*hour*minute
  //  *year*month*day*hour*minute*Count*", decimal.
  std::wstring RecordData() const;
  // The record's first min(length, 256) bytes, `length` being the record's
  // own length field.
  std::vector<BYTE> RawData() const;

 private:
  WORD Word(std::size_t offset) const;
  DWORD Dword(std::size_t offset) const;

  std::array<BYTE, kLogRecordBufferSize> record_{};
  std::wstring description_;
  std::wstring caption_;
  std::wstring creation_time_stamp_;
  std::wstring update_time_stamp_;
  std::shared_ptr<const LogEntryCommon> common_;
  std::wstring object_path_;
};

// The log's status by the worst raw Severity byte of its records.
struct WorstSeverityStatus {
  WORD operational_status;  // CIM OperationalStatus: 2 OK, 3 Degraded, 6 Error
  UINT status_text;         // resource text of Status
  UINT status_description;  // resource text of the one StatusDescriptions element
  WORD health_state;        // CIM HealthState: 5 OK, 10 degraded, 20 major failure
};
// 9 (caution) -> Degraded, 15 (critical) -> Error, anything else -> OK.
// A log whose worst record is repaired (6) is OK: repaired events are
// history, not a present fault.
WorstSeverityStatus StatusOfWorstSeverity(BYTE worst);

// The log as a whole, rebuilt after every re-read.
struct CLogSummary {
  std::wstring caption;       // resource text 109
  std::wstring description;   // resource text 110
  std::wstring element_name;  // resource text 109
  std::wstring name;          // resource text 109
  ULONGLONG current_number_of_records = 0;
  ULONGLONG max_number_of_records = 0;
  std::wstring status;
  std::vector<WORD> operational_status;
  std::vector<std::wstring> status_descriptions;
  WORD enabled_state = 2;
  std::wstring instance_id = kLogInstanceId;
  WORD requested_state = 5;
  std::wstring time_of_last_change;
  WORD health_state = 5;
  WORD log_state = 2;
  WORD overwrite_policy = 2;
  std::wstring object_path;
};

}  // namespace zx::mgmtlog
