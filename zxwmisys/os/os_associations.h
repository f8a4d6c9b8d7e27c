// The two associations between the operating system (ZX_OperatingSystem)
// and the computer system (ZX_WinComputerSystem):
//  - ZX_RunningOS (CZXRunningOSProv): Antecedent the operating system,
//    Dependent the computer system it runs on;
//  - ZX_InstalledOS (CZXInstalledOSProv): GroupComponent the computer
//    system, PartComponent the operating system, PrimaryOS true.
//
// Each class has its own process-wide list, one item per operating-system
// item in the same order, guarded by the operating-system list's mutex.
// Every refresh that finds the operating-system data available rebuilds
// the association list with a new generation, so every enumeration hands
// out freshly filled instances; while the operating-system list cannot be
// built the association list and its generation stay as they were. The
// provider mutex of both classes is process-local.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "compat/com/types.h"
#include "zxwmisys/framework/provider/data_list.h"
#include "zxwmisys/framework/provider/list_refresh.h"
#include "zxwmisys/framework/provider/provider_base.h"
#include "zxwmisys/os/operating_system.h"

namespace zx::os {

inline constexpr wchar_t kRunningOSClass[] = L"ZX_RunningOS";
inline constexpr wchar_t kInstalledOSClass[] = L"ZX_InstalledOS";

struct RunningOSItem {
  std::wstring antecedent;  // the operating system's object path
  std::wstring dependent;   // the computer system's path
};
RunningOSItem MakeRunningOS(const OperatingSystemItem& os, const std::wstring& computer_system);

struct InstalledOSItem {
  std::wstring group_component;  // the computer system's path
  std::wstring part_component;   // the operating system's object path
  bool primary_os = true;
};
InstalledOSItem MakeInstalledOS(const OperatingSystemItem& os, const std::wstring& computer_system);

// Where the computer system's path comes from: GetComputerSystemPath
// unless a test says otherwise.
using ComputerSystemPathSource = std::function<HRESULT(std::wstring* path)>;
ComputerSystemPathSource DefaultComputerSystemPathSource();

template <class T>
class CZXOperatingSystemAssociationList final : public zx::provider::DataList<T> {
 public:
  using Maker = T (*)(const OperatingSystemItem& os, const std::wstring& computer_system);

  CZXOperatingSystemAssociationList(CZXOperatingSystemList& os, Maker make,
                                    ComputerSystemPathSource computer_system_path)
      : os_(os), make_(make), computer_system_path_(std::move(computer_system_path)) {}

  // The operating-system list's mutex.
  void Lock() override { os_.Lock(); }
  void Unlock() override { os_.Unlock(); }
  // Refreshes the operating-system list; when that answers a generation,
  // rebuilds with the next generation of this list (0 when the computer
  // system's path cannot be had). Otherwise answers the generation it had.
  LONG Refresh(IWbemContext* context) override;
  std::size_t Count() const override { return items_.size(); }
  const T& Item(std::size_t index) const override { return items_.at(index); }

 private:
  bool RebuildList();

  CZXOperatingSystemList& os_;
  Maker make_;
  ComputerSystemPathSource computer_system_path_;
  std::vector<T> items_;
  zx::provider::ListGeneration generation_;
};

using CZXRunningOSList = CZXOperatingSystemAssociationList<RunningOSItem>;
using CZXInstalledOSList = CZXOperatingSystemAssociationList<InstalledOSItem>;

// The process-wide lists over TheOperatingSystemList().
CZXRunningOSList& TheRunningOSList();
CZXInstalledOSList& TheInstalledOSList();

class CZXRunningOSProv final : public zx::provider::CListProvider<RunningOSItem> {
 public:
  static const zx::provider::ProviderTraits kTraits;

  CZXRunningOSProv();
  // Over another list (for tests).
  explicit CZXRunningOSProv(CZXRunningOSList& list);

 private:
  zx::provider::DataList<RunningOSItem>& Items() override { return list_; }
  HRESULT Fill(IWbemClassObject* instance, const RunningOSItem& item) override;
  std::wstring KeyValue(const RunningOSItem& item, std::size_t key) const override;

  CZXRunningOSList& list_;
};

class CZXInstalledOSProv final : public zx::provider::CListProvider<InstalledOSItem> {
 public:
  static const zx::provider::ProviderTraits kTraits;

  CZXInstalledOSProv();
  explicit CZXInstalledOSProv(CZXInstalledOSList& list);

 private:
  zx::provider::DataList<InstalledOSItem>& Items() override { return list_; }
  HRESULT Fill(IWbemClassObject* instance, const InstalledOSItem& item) override;
  std::wstring KeyValue(const InstalledOSItem& item, std::size_t key) const override;

  CZXInstalledOSList& list_;
};

}  // namespace zx::os
