// DataStoreStatus (root\wmi): whether the simulated platform's management
// data store can be read. One instance.
#pragma once

#include "cimom/providers/platform_service_provider.h"
#include "compat/com/guid.h"

namespace zx::cimom::providers {

inline constexpr wchar_t kDataStoreProviderName[] = L"ZXHostDataStoreProv";
inline constexpr CLSID kDataStoreProviderClsid =
    com::MakeGuid("{90E6FF75-D5BA-404D-8B11-2D9EB7D759FA}");
inline constexpr wchar_t kDataStoreStatusClass[] = L"DataStoreStatus";
inline constexpr wchar_t kDataStoreInstanceName[] = L"ROOT\\ZXDATASTORE\\0000_0";

class DataStoreProvider final : public PlatformServiceProvider {
 protected:
  HRESULT Enumerate(const std::wstring& class_name, Instances* out) override;
};

// The creator of the built-in provider table.
HRESULT CreateDataStoreProvider(REFIID riid, void** object);

}  // namespace zx::cimom::providers
