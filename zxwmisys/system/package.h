// The association between the chassis and the computer system it packages
// (ZX_ComputerSystemPackage), carrying the platform's UUID. Its list follows
// the chassis list: every chassis rebuild (after a rewrite of the
// asset-tracking text, say) rebuilds it, so the association names the
// chassis as the chassis class serves it.
#pragma once

#include <string>

#include "compat/com/types.h"
#include "zxwmisys/framework/provider/data_list.h"
#include "zxwmisys/framework/provider/list_refresh.h"
#include "zxwmisys/framework/provider/provider_base.h"

namespace zx::system {

inline constexpr wchar_t kPackageClass[] = L"ZX_ComputerSystemPackage";

struct PackageItem {
  std::wstring antecedent;  // the chassis
  std::wstring dependent;   // the computer system
  std::wstring platform_guid;
};

class CZXComputerSystemPackageList final : public zx::provider::VectorDataList<PackageItem> {
 public:
  // Refreshes the chassis list (under its lock) and, when that answers a
  // generation this list was not built from, rebuilds (list_refresh.h). A
  // chassis list that cannot be built leaves this list as it was.
  LONG Refresh(IWbemContext* context) override;

 private:
  bool RebuildList();

  zx::provider::ListGeneration generation_;
  zx::provider::SourceGeneration chassis_generation_;
};

CZXComputerSystemPackageList& PackageList();

class CZXComputerSystemPackageProv final : public zx::provider::CListProvider<PackageItem> {
 public:
  CZXComputerSystemPackageProv();

 private:
  zx::provider::DataList<PackageItem>& Items() override { return PackageList(); }
  HRESULT Fill(IWbemClassObject* instance, const PackageItem& item) override;
  std::wstring KeyValue(const PackageItem& item, std::size_t key) const override;
};

}  // namespace zx::system
