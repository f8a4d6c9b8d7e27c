#include "cimom/providers/data_store_status.h"

#include "backends/platform_backends.h"
#include "compat/com/variant.h"
#include "compat/win32/text.h"

namespace zx::cimom::providers {

HRESULT DataStoreProvider::Enumerate(const std::wstring& class_name, Instances* out) {
  if (!text::EqualsIgnoreCase(class_name, kDataStoreStatusClass)) return WBEM_E_INVALID_CLASS;
  const bool available = backends::CurrentPlatform()->DataAvailable();
  com::ComPtr<IWbemClassObject> instance;
  if (const HRESULT hr = Spawn(kDataStoreStatusClass, instance); FAILED(hr)) return hr;
  const struct {
    LPCWSTR name;
    com::Variant value;
  } properties[] = {
      {L"InstanceName", com::Variant(kDataStoreInstanceName)},
      {L"Active", com::Variant(true)},
      {L"DataAvailable", com::Variant(available)},
  };
  for (const auto& property : properties) {
    com::Variant value = property.value;
    if (const HRESULT hr = instance->Put(property.name, 0, &value, 0); FAILED(hr)) return hr;
  }
  out->push_back(std::move(instance));
  return WBEM_S_NO_ERROR;
}

HRESULT CreateDataStoreProvider(REFIID riid, void** object) {
  return com::CreateObjectInstance<DataStoreProvider>(nullptr, riid, object);
}

}  // namespace zx::cimom::providers
