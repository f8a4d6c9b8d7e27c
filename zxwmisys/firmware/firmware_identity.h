// The two associations between the ROM images and the one computer system
// (ZX_WinComputerSystem):
//  - ZX_SystemROMElementFirmwareIdentity (CZXSysROMtoCSProv): the image the
//    computer system runs ({6, 2}: installed, executing) and the one it
//    falls back to ({6, 4}: installed, available);
//  - ZX_SystemROMInstalledFirmwareIdentity (CZXSysROMInstFirmwareProv): the
//    images installed in it.
//
// Each provider object keeps its own association list, built from the
// firmware list and rebuilt whenever that list answers a new generation,
// so the associations always name the images the firmware class serves
// (a first build that failed is not kept for the object's life). Lock
// order: provider mutex, association list, firmware list.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "compat/com/types.h"
#include "zxwmisys/firmware/system_rom_firmware_list.h"
#include "zxwmisys/framework/provider/list_refresh.h"
#include "zxwmisys/framework/provider/provider_base.h"

namespace zx::firmware {

// UpgradeCondition "Owner Upgradeable".
inline constexpr WORD kUpgradeOwnerUpgradeable = 3;
// ElementSoftwareStatus: "Installed" with "Executing" for the active image,
// with "Available" for any other.
inline constexpr WORD kSoftwareInstalled = 6;
inline constexpr WORD kSoftwareExecuting = 2;
inline constexpr WORD kSoftwareAvailable = 4;

struct ElementIdentityItem {
  std::wstring antecedent;  // the image's object path
  std::wstring dependent;   // the computer system's path
  WORD upgrade_condition = kUpgradeOwnerUpgradeable;
  std::wstring other_upgrade_condition;
  std::vector<WORD> element_software_status;
};
ElementIdentityItem MakeElementIdentity(const FirmwareItem& firmware,
                                        const std::wstring& computer_system);

struct InstalledIdentityItem {
  std::wstring system;              // the computer system's path
  std::wstring installed_software;  // the image's object path
};
InstalledIdentityItem MakeInstalledIdentity(const FirmwareItem& firmware,
                                            const std::wstring& computer_system);

// Where the computer system's path comes from: GetComputerSystemPath
// unless a test says otherwise.
using ComputerSystemPathSource = std::function<HRESULT(std::wstring* path)>;
ComputerSystemPathSource DefaultComputerSystemPathSource();

// One item per firmware image, in the firmware list's order, rebuilt
// whenever the firmware list answers a new generation.
template <class Item>
class CZXFirmwareIdentityList final : public zx::provider::VectorDataList<Item> {
 public:
  using Maker = Item (*)(const FirmwareItem& firmware, const std::wstring& computer_system);

  CZXFirmwareIdentityList(CZXSystemROMFirmwareList& firmware, Maker make,
                          ComputerSystemPathSource computer_system_path)
      : firmware_(firmware), make_(make), computer_system_path_(std::move(computer_system_path)) {}

  // Refreshes the firmware list under its lock and, when that answers a
  // generation this list was not built from, rebuilds (list_refresh.h; 0
  // when the rebuild fails, retried at the next refresh). A firmware list
  // that answers 0 leaves this list as it was.
  LONG Refresh(IWbemContext* context) override;

  bool built() const { return built_; }

 private:
  // The items from the firmware list (its lock held); false when the
  // computer system's path cannot be had.
  bool Rebuild();

  CZXSystemROMFirmwareList& firmware_;
  Maker make_;
  ComputerSystemPathSource computer_system_path_;
  bool built_ = false;
  zx::provider::ListGeneration generation_;
  zx::provider::SourceGeneration firmware_generation_;
};

using CZXSysROMtoCSList = CZXFirmwareIdentityList<ElementIdentityItem>;
using CZXSysROMInstFirmwareList = CZXFirmwareIdentityList<InstalledIdentityItem>;

class CZXSysROMtoCSProv final : public zx::provider::CListProvider<ElementIdentityItem> {
 public:
  static const zx::provider::ProviderTraits kTraits;

  CZXSysROMtoCSProv();
  // Over another firmware list and computer-system path (for tests).
  CZXSysROMtoCSProv(CZXSystemROMFirmwareList& firmware, ComputerSystemPathSource path);

  const CZXSysROMtoCSList& AssociationList() const { return list_; }

 private:
  zx::provider::DataList<ElementIdentityItem>& Items() override { return list_; }
  HRESULT Fill(IWbemClassObject* instance, const ElementIdentityItem& item) override;
  std::wstring KeyValue(const ElementIdentityItem& item, std::size_t key) const override;

  CZXSysROMtoCSList list_;
};

class CZXSysROMInstFirmwareProv final : public zx::provider::CListProvider<InstalledIdentityItem> {
 public:
  static const zx::provider::ProviderTraits kTraits;

  CZXSysROMInstFirmwareProv();
  CZXSysROMInstFirmwareProv(CZXSystemROMFirmwareList& firmware, ComputerSystemPathSource path);

  const CZXSysROMInstFirmwareList& AssociationList() const { return list_; }

 private:
  zx::provider::DataList<InstalledIdentityItem>& Items() override { return list_; }
  HRESULT Fill(IWbemClassObject* instance, const InstalledIdentityItem& item) override;
  std::wstring KeyValue(const InstalledIdentityItem& item, std::size_t key) const override;

  CZXSysROMInstFirmwareList list_;
};

}  // namespace zx::firmware
