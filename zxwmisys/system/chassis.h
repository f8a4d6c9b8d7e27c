// The server's chassis (ZX_ComputerSystemChassis): one item built from the
// SMBIOS System Information, System Enclosure and trusted-platform-module
// structures, the ROM's asset-tracking variable and the appliance product
// name, in a process-wide list that rebuilds only after a write of the
// asset-tracking text.
#pragma once

#include <string>
#include <vector>

#include "compat/com/types.h"
#include "zxwmisys/framework/provider/data_list.h"
#include "zxwmisys/framework/provider/list_refresh.h"
#include "zxwmisys/framework/provider/provider_base.h"

namespace zx::system {

inline constexpr wchar_t kChassisClass[] = L"ZX_ComputerSystemChassis";

// Bit 0 of ChassisItem::valid_flags: TPMModule was found.
inline constexpr DWORD kChassisTpmValid = 0x1;

struct ChassisItem {
  DWORD valid_flags = 0;
  std::wstring tag;
  std::wstring element_name;
  std::wstring product_id;
  std::wstring manufacturer;
  std::wstring model;
  std::wstring serial_number;
  std::wstring user_tracking;
  WORD chassis_package_type = 0;
  WORD package_type = 0;
  WORD rack_mountable = 0;
  std::vector<std::wstring> virtual_serial_number;
  std::vector<std::wstring> virtual_uuid;
  WORD tpm_module = 0;
  // Server-qualified path of the instance; empty without a computer name.
  std::wstring object_path;
};

// What an SMBIOS chassis type (SMBIOS 7.4.1, the low seven bits of offset
// 05h) says of the CIM chassis.
struct ChassisKind {
  WORD chassis_package_type;
  WORD rack_mountable;  // 0 unknown, 1 yes, 2 no
};
ChassisKind ChassisKindFromSmbiosType(BYTE smbios_type);

// The chassis type after the rack-mount rule: an "Unknown" (2) enclosure of
// a rack model of the platform's own makers is a rack mount chassis (23).
// The chassis-lock bit (7) is kept.
BYTE EffectiveChassisType(BYTE smbios_type, const std::wstring& manufacturer,
                          const std::wstring& product_name);

// The TPMModule value of the two low bits of the platform's type-224 byte.
WORD TpmModuleFromSmbios(BYTE value);

// Its lock is process-local, as the list is this process's data.
class CZXComputerSystemChassisList final : public zx::provider::VectorDataList<ChassisItem> {
 public:
  // Rebuilds while the list is not built (list_refresh.h).
  LONG Refresh(IWbemContext* context) override;
  // Clears the built flag (takes the list's lock), so that the next
  // refresh rebuilds.
  void Invalidate();
  // The generation as last answered (list lock held).
  LONG Generation() const { return generation_.Current(); }

 private:
  bool RebuildList();

  bool built_ = false;
  zx::provider::ListGeneration generation_;
};

// The process-wide chassis list.
CZXComputerSystemChassisList& ChassisList();

class CZXComputerSystemChassisProv final : public zx::provider::CListProvider<ChassisItem> {
 public:
  CZXComputerSystemChassisProv();

  // Writes UserTracking into the ROM (at most 32 characters) for the
  // instance whose Tag is the chassis's, ignoring case.
  HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject* instance, LONG flags,
                                             IWbemContext* context, IWbemObjectSink* sink) override;

 private:
  zx::provider::DataList<ChassisItem>& Items() override { return ChassisList(); }
  HRESULT Fill(IWbemClassObject* instance, const ChassisItem& item) override;
  std::wstring KeyValue(const ChassisItem& item, std::size_t key) const override;

  HRESULT WriteUserTracking(IWbemClassObject* instance);
};

}  // namespace zx::system
