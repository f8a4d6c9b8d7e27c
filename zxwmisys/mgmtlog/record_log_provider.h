// QRT_CommonRecordLog in root\QRT: the management log as a whole, one
// instance keyed by InstanceID "QRT:QRT_CommonRecordLog", with the methods
// ClearLog and RepairAll. Every property comes from the reader's summary.
//
// The log is served as a list of one item whenever the reader holds usable
// data: while the driver refuses the log-state query it is the summary of
// an empty log, so that enumeration and get agree and the methods can be
// called. Without the driver the methods answer ReturnValue 1.
#pragma once

#include <cstddef>
#include <optional>

#include "zxwmisys/framework/provider/provider_base.h"
#include "zxwmisys/mgmtlog/quelvan_access.h"

namespace zx::mgmtlog {

// The reader seen as the list of the log itself: one item once the reader
// has a summary. Lock and refresh are the reader's.
class CRecordLogView final : public zx::provider::DataListBase {
 public:
  explicit CRecordLogView(CZXQuelvanAccess& reader) : reader_(reader) {}
  void Lock() override { reader_.Lock(); }
  void Unlock() override { reader_.Unlock(); }
  LONG Refresh(IWbemContext* context) override { return reader_.Refresh(context); }
  std::size_t Count() const override { return reader_.HasSummary() ? 1 : 0; }
  CZXQuelvanAccess& reader() { return reader_; }

 private:
  CZXQuelvanAccess& reader_;
};

class CZXCommonRecordLogProv final : public zx::provider::CProviderBase {
 public:
  static const zx::provider::ProviderTraits kTraits;
  enum Method : std::size_t { kClearLog = 0, kRepairAll = 1 };

  // Over the module's reader, or (for tests) another.
  CZXCommonRecordLogProv();
  explicit CZXCommonRecordLogProv(CZXQuelvanAccess& reader);

 private:
  zx::provider::DataListBase& List() override { return view_; }
  HRESULT FillItem(IWbemClassObject* instance, std::size_t index) override;
  bool MatchesKeys(std::size_t index, const zx::provider::KeyValues& keys) override;
  std::optional<std::size_t> FindItem(const zx::provider::KeyValues& keys) override;
  HRESULT MethodTarget(const BSTR path, IWbemClassObject** instance) override;
  HRESULT RunMethod(std::size_t method, IWbemClassObject* instance, IWbemClassObject* in_params,
                    IWbemContext* context, DWORD* return_value) override;

  CRecordLogView view_;
};

}  // namespace zx::mgmtlog
