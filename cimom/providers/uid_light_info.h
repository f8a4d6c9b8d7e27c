// UIDLightInfo (root\wmi): the unit-identification light of the simulated
// server, one instance per light the platform reports, with the method
// SetUIDState that switches it.
#pragma once

#include "cimom/providers/platform_service_provider.h"
#include "compat/com/guid.h"

namespace zx::cimom::providers {

inline constexpr wchar_t kUidLightProviderName[] = L"ZXHostUIDLightProv";
inline constexpr CLSID kUidLightProviderClsid =
    com::MakeGuid("{C3BF8813-4BBC-4BA4-90F3-F40B53D35F3F}");
inline constexpr wchar_t kUidLightClass[] = L"UIDLightInfo";

// The instance name of light `index`, as instrumentation data blocks name
// their instances.
std::wstring UidLightInstanceName(unsigned index);

class UidLightProvider final : public PlatformServiceProvider {
 protected:
  HRESULT Enumerate(const std::wstring& class_name, Instances* out) override;
  // SetUIDState(UIDLightNewState): a state code 0 to 255 becomes the
  // light's state (ReturnValue 0, and the light-change counter advances);
  // a larger number is refused with ReturnValue 1 and changes nothing.
  HRESULT Method(const wmi::ObjectPath& path, const std::wstring& method,
                 IWbemClassObject* in_params, IWbemClassObject** out_params) override;
};

// The creator of the built-in provider table.
HRESULT CreateUidLightProvider(REFIID riid, void** object);

}  // namespace zx::cimom::providers
