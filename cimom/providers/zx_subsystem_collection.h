// ZX_SubsystemCollection (root\QRT): the subsystems of the simulated server
// seen as groups, each with the status of the group as a whole in
// GroupOperationalStatus.
#pragma once

#include "cimom/providers/platform_service_provider.h"
#include "compat/com/guid.h"

namespace zx::cimom::providers {

inline constexpr wchar_t kSubsystemCollectionProviderName[] = L"ZXHostSubsystemCollectionProv";
inline constexpr CLSID kSubsystemCollectionProviderClsid =
    com::MakeGuid("{B957BD54-A49C-4644-9E68-39A30FDA7686}");
inline constexpr wchar_t kSubsystemCollectionClass[] = L"ZX_SubsystemCollection";

class SubsystemCollectionProvider final : public PlatformServiceProvider {
 protected:
  HRESULT Enumerate(const std::wstring& class_name, Instances* out) override;
  // A collection whose component has stopped answering cannot be read
  // (WBEM_E_NOT_AVAILABLE), although its association is still listed.
  HRESULT Get(const wmi::ObjectPath& path, com::ComPtr<IWbemClassObject>& out) override;
};

// The creator of the built-in provider table.
HRESULT CreateSubsystemCollectionProvider(REFIID riid, void** object);

}  // namespace zx::cimom::providers
