// The management-log reader: the process-wide cache of the server's
// management log ("Quelvan" log), read from the health driver, with one
// CLogEntry per record, the log's summary, and a generation that changes
// whenever the cached data may have changed.
//
// Change detection is cheap by design. Other components of the management
// stack raise two volatile registry counters when they log an event; while
// both read the same nonzero values as last time the log is not touched at
// all. When one moved, one log-state query asks the driver for the log's
// change stamp, and the records are read again only when that stamp
// differs (or a clear or repair of this process invalidated the list).
//
// Every user holds the lock (Lock/Unlock) around a refresh and the reads
// of entries and summary that follow it; the log operations take it
// themselves. The lock is the named mutex "ZX_Quelvan_Access", shared with
// every process that loads the module.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "compat/com/types.h"
#include "compat/wmi/interfaces.h"
#include "zxwmisys/framework/mutex.h"
#include "zxwmisys/framework/provider/data_list.h"
#include "zxwmisys/framework/provider/list_refresh.h"
#include "zxwmisys/mgmtlog/log_entry.h"

namespace zx::mgmtlog {

inline constexpr wchar_t kQuelvanMutexName[] = L"ZX_Quelvan_Access";

// The volatile change counters (HKEY_LOCAL_MACHINE) the reader watches.
inline constexpr wchar_t kLogEventCounterKey[] =
    L"SOFTWARE\\Tessaline\\WBEM\\Server\\ZX_SensorHardwareIndication";
inline constexpr wchar_t kLogEventCounterValue[] = L"ZX_IndicationToLogEvent";
inline constexpr wchar_t kProcessorEventCounterKey[] =
    L"SOFTWARE\\Tessaline\\WBEM\\Server\\ZX_ProcIndication";
inline constexpr wchar_t kProcessorEventCounterValue[] = L"ZX_ProcessorEvent";

// The marker record a clear leaves behind: class 0x21 (operating system),
// code 1, this text as its data.
inline constexpr WORD kLogClearedClass = 0x21;
inline constexpr WORD kLogClearedCode = 1;
inline constexpr char kLogClearedText[] = "ZX WBEM Providers";

// Outcomes of the log operations, as the methods report them.
inline constexpr DWORD kLogOperationSucceeded = 0;
inline constexpr DWORD kLogOperationFailed = 1;

class CZXQuelvanAccess final : public zx::provider::DataList<CLogEntry> {
 public:
  CZXQuelvanAccess();

  // --- the data-list contract ------------------------------------------------
  void Lock() override { mutex_.Lock(); }
  void Unlock() override { mutex_.Unlock(); }
  // Detects a change and re-reads when needed; the generation, 0 when the
  // data are not usable.
  LONG Refresh(IWbemContext* context) override;
  std::size_t Count() const override { return entries_.size(); }
  const CLogEntry& Item(std::size_t index) const override { return entries_.at(index); }

  // Refresh, then the generation test: true (and *last_seen updated) when
  // the generation differs from *last_seen.
  bool RefreshAndCompare(IWbemContext* context, LONG* last_seen);

  // The re-read itself; true when the data are usable.
  bool RebuildList(IWbemContext* context);

  // --- the log as a whole ----------------------------------------------------
  const CLogSummary& Summary() const { return summary_; }
  // Whether the driver answered the log-state query at the last re-read.
  bool LogPresent() const { return log_present_; }
  // Whether the log was read (or its state query refused) at least once.
  bool ListValid() const { return list_valid_; }
  // Whether the next refresh reads the log again whatever the counters
  // say: after a log operation, and after a walk that did not reach the
  // end of the log.
  bool ReReadPending() const { return reread_pending_; }
  // Whether the summary describes the entries held: from the first re-read
  // that got as far as the driver on. Until then there is no log to serve.
  bool HasSummary() const { return !summary_.object_path.empty(); }
  LONG Generation() const { return generation_.Current(); }
  BYTE WorstSeverity() const { return worst_severity_; }

  // --- the log operations (each takes the lock itself) -----------------------
  // Clears the log and adds the marker record; kLogOperationSucceeded when
  // the driver took the marker (a failing clear request itself is not
  // reported).
  DWORD ClearQuelvanLog();
  // Marks record `number` repaired if it is a caution or critical record.
  DWORD RepairEntry(DWORD number);
  // Marks every caution and critical record repaired; stops at the first
  // update the driver refuses.
  DWORD RepairAllEntries();

 private:
  // Reads one change counter; false when it reads the same nonzero value
  // as last time.
  static bool CounterMoved(LPCWSTR key_path, LPCWSTR value_name, DWORD* last);
  // The log's summary from the entries held.
  void RebuildSummary(const std::wstring& server);
  void Invalidate() { reread_pending_ = true; }

  zx::framework::CMutex mutex_;
  std::vector<CLogEntry> entries_;
  CLogSummary summary_;
  zx::provider::ListGeneration generation_{1};
  DWORD last_log_event_counter_ = 0;
  DWORD last_processor_event_counter_ = 0;
  bool list_valid_ = false;
  bool log_present_ = false;
  bool reread_pending_ = false;
  BYTE worst_severity_ = kRecordInformational;
  DWORD log_change_stamp_ = 0xFFFFFFFF;
};

// The module's one reader.
CZXQuelvanAccess& QuelvanAccess();

// Whether the health device can be opened at this moment.
bool HealthDriverPresent();

// The object a log method runs on when the path names no instance found:
// while the reader holds no usable data and the driver is not there, the
// method still gives its outcome (it cannot act on the log), so the call
// answers success with no instance; otherwise the get's failure stands.
HRESULT LogMethodTarget(CZXQuelvanAccess& reader, HRESULT get_result);

// The server name of every server-qualified path of one re-read: the
// __SERVER of the ZX_WinComputerSystem class in root\QRT, read once (empty
// when it cannot be read).
std::wstring ReadServerName(IWbemServices* services = nullptr);
// "\\server\name_space:relative_path".
std::wstring QualifiedPath(const std::wstring& server, LPCWSTR name_space,
                           const std::wstring& relative_path);

}  // namespace zx::mgmtlog
