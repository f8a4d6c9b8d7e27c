// ZX_SystemROMFirmware in root\QRT: one instance per ROM image of the
// firmware list, keyed by InstanceID (compared exactly, case included).
// Read-only; no methods.
#pragma once

#include <cstddef>
#include <string>

#include "zxwmisys/firmware/system_rom_firmware_list.h"
#include "zxwmisys/framework/provider/provider_base.h"

namespace zx::firmware {

class CZXSystemROMFirmwareProv final : public zx::provider::CListProvider<FirmwareItem> {
 public:
  static const zx::provider::ProviderTraits kTraits;

  // Over the process-wide list, or (for tests) another.
  CZXSystemROMFirmwareProv();
  explicit CZXSystemROMFirmwareProv(CZXSystemROMFirmwareList& list);

 private:
  zx::provider::DataList<FirmwareItem>& Items() override { return list_; }
  HRESULT Fill(IWbemClassObject* instance, const FirmwareItem& item) override;
  std::wstring KeyValue(const FirmwareItem& item, std::size_t key) const override;

  CZXSystemROMFirmwareList& list_;
};

}  // namespace zx::firmware
