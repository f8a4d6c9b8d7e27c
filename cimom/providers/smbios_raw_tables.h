// MSSmBios_RawSMBiosTables (root\wmi): the platform's SMBIOS structure
// table as firmware hands it over, without the entry point. One instance
// when the platform has tables: the host's own
// (/sys/firmware/dmi/tables/DMI) when the state root says to use them, else
// the simulated platform's image; none when there are no tables to give.
#pragma once

#include "cimom/providers/platform_service_provider.h"
#include "compat/com/guid.h"

namespace zx::cimom::providers {

inline constexpr wchar_t kSmbiosTablesProviderName[] = L"ZXHostSmbiosTablesProv";
inline constexpr CLSID kSmbiosTablesProviderClsid =
    com::MakeGuid("{BD9410A6-6D0E-44BB-B7AE-A68607DFF693}");
inline constexpr wchar_t kRawSmbiosTablesClass[] = L"MSSmBios_RawSMBiosTables";
inline constexpr wchar_t kSmbiosTablesInstanceName[] = L"ROOT\\ZXSMBIOS\\0000_0";

class SmbiosTablesProvider final : public PlatformServiceProvider {
 protected:
  HRESULT Enumerate(const std::wstring& class_name, Instances* out) override;
};

// The creator of the built-in provider table.
HRESULT CreateSmbiosTablesProvider(REFIID riid, void** object);

}  // namespace zx::cimom::providers
