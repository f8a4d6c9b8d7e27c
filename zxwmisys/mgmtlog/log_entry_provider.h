// QRT_CommonLogEntry in root\QRT: one instance per record of the
// management log, in log order, keyed by InstanceID "QRT:<record number>"
// (compared exactly), with the method Repair.
#pragma once

#include <cstddef>
#include <string>

#include "zxwmisys/framework/provider/provider_base.h"
#include "zxwmisys/mgmtlog/quelvan_access.h"

namespace zx::mgmtlog {

class CZXCommonLogEntryProv final : public zx::provider::CListProvider<CLogEntry> {
 public:
  static const zx::provider::ProviderTraits kTraits;

  // Over the module's reader, or (for tests) another.
  CZXCommonLogEntryProv();
  explicit CZXCommonLogEntryProv(CZXQuelvanAccess& reader);

 private:
  zx::provider::DataList<CLogEntry>& Items() override { return reader_; }
  HRESULT Fill(IWbemClassObject* instance, const CLogEntry& entry) override;
  std::wstring KeyValue(const CLogEntry& entry, std::size_t key) const override;
  HRESULT MethodTarget(const BSTR path, IWbemClassObject** instance) override;
  HRESULT RunMethod(std::size_t method, IWbemClassObject* instance, IWbemClassObject* in_params,
                    IWbemContext* context, DWORD* return_value) override;

  CZXQuelvanAccess& reader_;
};

}  // namespace zx::mgmtlog
