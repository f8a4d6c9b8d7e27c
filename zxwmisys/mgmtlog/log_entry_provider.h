// QRT_CommonLogEntry in root\QRT: one instance per record of the
// management log, in log order, keyed by InstanceID "QRT:<record number>"
// (compared exactly), with the method Repair.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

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
  // The values one re-read shares among its entries (the system's identity
  // and the constants of every entry) go into a prototype; Fill puts the
  // entry's own.
  std::shared_ptr<const void> SharedValues(const CLogEntry& entry) const override {
    return entry.Common();
  }
  HRESULT FillShared(IWbemClassObject* instance, const CLogEntry& entry) override;
  HRESULT Fill(IWbemClassObject* instance, const CLogEntry& entry) override;
  std::wstring KeyValue(const CLogEntry& entry, std::size_t key) const override;
  HRESULT MethodTarget(const BSTR path, IWbemClassObject** instance) override;
  HRESULT RunMethod(std::size_t method, IWbemClassObject* instance, IWbemClassObject* in_params,
                    IWbemContext* context, DWORD* return_value) override;

  // An entry a re-read finds as it was is cloned from the instance the
  // previous re-read filled for it, kept aside as filled (never handed out),
  // instead of being filled again. Instances are kept from the second
  // re-read on: a process that reads the log once has nothing to reuse.
  struct Made {
    CLogEntry entry;
    zx::com::ComPtr<IWbemClassObject> instance;
    HRESULT filled;
  };
  IWbemClassObject* MadeBefore(const CLogEntry& entry, HRESULT* filled) override;
  void Filled(const CLogEntry& entry, IWbemClassObject* instance, HRESULT filled) override;
  // Moves to the reader's generation: what this one made becomes what the
  // next may reuse. False when the reader has no usable generation.
  bool FollowGeneration();

  CZXQuelvanAccess& reader_;
  LONG made_generation_ = 0;
  bool keep_made_ = false;
  std::unordered_map<DWORD, Made> made_;         // by record number, this generation
  std::unordered_map<DWORD, Made> made_before_;  // the previous generation's
};

}  // namespace zx::mgmtlog
