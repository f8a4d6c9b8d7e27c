// The associations of the management log in root\QRT:
//  - QRT_UseOfLog (CZXUseOfLogProv): the computer system uses the log; one
//    instance while the log is present;
//  - QRT_LogManagesRecord (CZXLogManagesRecordProv): the log manages each of
//    its entries; one instance per entry, in log order.
//
// Both are built anew on every request from the reader's current entries
// and paths: an association instance is two references and costs little to
// fill, and building it fresh keeps it in step with the paths the reader
// holds. References in a path are compared ignoring case: they are object
// paths, whose server, namespace, class and key names a client may write in
// any case (DSP0004 names are case-insensitive).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "zxwmisys/framework/provider/provider_base.h"
#include "zxwmisys/mgmtlog/quelvan_access.h"
#include "zxwmisys/mgmtlog/record_log_provider.h"

namespace zx::mgmtlog {

inline constexpr wchar_t kUseOfLogClass[] = L"QRT_UseOfLog";
inline constexpr wchar_t kLogManagesRecordClass[] = L"QRT_LogManagesRecord";

class CZXUseOfLogProv final : public zx::provider::CProviderBase {
 public:
  static const zx::provider::ProviderTraits kTraits;
  enum Key : std::size_t { kAntecedent = 0, kDependent = 1 };

  CZXUseOfLogProv();
  explicit CZXUseOfLogProv(CZXQuelvanAccess& reader);

 private:
  zx::provider::DataListBase& List() override { return view_; }
  void PrepareRequest() override;
  HRESULT Enumerate(IWbemContext* context, IWbemObjectSink* sink) override;
  HRESULT FillItem(IWbemClassObject* instance, std::size_t index) override;
  bool MatchesKeys(std::size_t index, const zx::provider::KeyValues& keys) override;
  std::optional<std::size_t> FindItem(const zx::provider::KeyValues& keys) override;
  std::wstring ComputerSystemPath();

  CRecordLogView view_;
  // Read before the locks of each request; guarded because requests on one
  // object may prepare at the same time.
  std::mutex computer_system_mutex_;
  std::wstring computer_system_path_;
};

class CZXLogManagesRecordProv final : public zx::provider::CListProvider<CLogEntry> {
 public:
  static const zx::provider::ProviderTraits kTraits;
  enum Key : std::size_t { kLog = 0, kRecord = 1 };

  CZXLogManagesRecordProv();
  explicit CZXLogManagesRecordProv(CZXQuelvanAccess& reader);

 private:
  zx::provider::DataList<CLogEntry>& Items() override { return reader_; }
  HRESULT Enumerate(IWbemContext* context, IWbemObjectSink* sink) override;
  HRESULT Fill(IWbemClassObject* instance, const CLogEntry& entry) override;
  std::wstring KeyValue(const CLogEntry& entry, std::size_t key) const override;
  bool KeyEquals(const std::wstring& path_value, const std::wstring& item_value) const override;

  CZXQuelvanAccess& reader_;
};

}  // namespace zx::mgmtlog
