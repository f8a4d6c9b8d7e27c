#include "zxwmisys/system/package.h"

#include "zxwmisys/framework/system_identity.h"
#include "zxwmisys/framework/values.h"
#include "zxwmisys/platform/smbios.h"
#include "zxwmisys/system/chassis.h"

namespace zx::system {

namespace {

constexpr LPCWSTR kKeys[] = {L"Antecedent", L"Dependent"};

constexpr zx::provider::ProviderTraits kTraits{
    .class_name = L"CZXComputerSystemPackageProv",
    .served_class = kPackageClass,
    .named_mutex = true,
    .key_properties = kKeys,
    .path_info_mask = zx::provider::kInstanceOrCompoundPath,
    .methods = {},
};

}  // namespace

CZXComputerSystemPackageList& PackageList() {
  static CZXComputerSystemPackageList list;
  return list;
}

LONG CZXComputerSystemPackageList::Refresh(IWbemContext* context) {
  CZXComputerSystemChassisList& chassis = ChassisList();
  zx::provider::ListLock lock(chassis);
  const LONG chassis_generation = chassis.Refresh(context);
  if (chassis_generation_.Moved(chassis_generation)) {
    const LONG generation = generation_.Rebuild([this] { return RebuildList(); },
                                                [this]() noexcept { items().clear(); });
    chassis_generation_.Rebuilt(chassis_generation, generation != 0);
  }
  return generation_.Current();
}

// Called with the chassis list's lock held.
bool CZXComputerSystemPackageList::RebuildList() {
  items().clear();
  const std::wstring uuid = zx::hw::GetSystemUuid();
  std::wstring system_path;
  if (FAILED(zx::framework::GetComputerSystemPath(&system_path))) return false;
  const CZXComputerSystemChassisList& chassis = ChassisList();
  for (std::size_t i = 0; i < chassis.Count(); ++i) {
    items().push_back({chassis.Item(i).object_path, system_path, uuid});
  }
  return true;
}

CZXComputerSystemPackageProv::CZXComputerSystemPackageProv() : CListProvider(kTraits) {}

std::wstring CZXComputerSystemPackageProv::KeyValue(const PackageItem& item,
                                                    std::size_t key) const {
  return key == 0 ? item.antecedent : item.dependent;
}

HRESULT CZXComputerSystemPackageProv::Fill(IWbemClassObject* instance, const PackageItem& item) {
  using namespace zx::framework;
  zx::provider::FillSteps fill;
  fill([&] { return PutString(instance, L"Antecedent", item.antecedent); });
  fill([&] { return PutString(instance, L"Dependent", item.dependent); });
  fill([&] { return PutString(instance, L"PlatformGUID", item.platform_guid); });
  return fill.Result();
}

}  // namespace zx::system
