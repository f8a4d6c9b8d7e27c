#include "cimom/providers/smbios_raw_tables.h"

#include <cstring>

#include "backends/platform_backends.h"
#include "compat/com/object_root.h"
#include "compat/com/safearray.h"
#include "compat/com/variant.h"
#include "compat/win32/text.h"

namespace zx::cimom::providers {
namespace {

HRESULT PutValue(IWbemClassObject* instance, LPCWSTR name, com::Variant value) {
  return instance->Put(name, 0, &value, 0);
}

// uint8[] travels as a safe array of VT_UI1.
HRESULT PutBytes(IWbemClassObject* instance, LPCWSTR name, const std::vector<std::uint8_t>& bytes) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  if (array == nullptr) return WBEM_E_OUT_OF_MEMORY;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data))) {
    SafeArrayDestroy(array);
    return WBEM_E_FAILED;
  }
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  SafeArrayUnaccessData(array);
  com::Variant value;
  value.vt = VT_ARRAY | VT_UI1;
  value.parray = array;  // owned by the VARIANT from here on
  return instance->Put(name, 0, &value, 0);
}

}  // namespace

HRESULT SmbiosTablesProvider::Enumerate(const std::wstring& class_name, Instances* out) {
  if (!text::EqualsIgnoreCase(class_name, kRawSmbiosTablesClass)) return WBEM_E_INVALID_CLASS;
  std::string error;
  const auto image = backends::CurrentPlatform()->Smbios(error);
  if (!image) return WBEM_S_NO_ERROR;  // no tables, no instance
  com::ComPtr<IWbemClassObject> instance;
  if (const HRESULT hr = Spawn(kRawSmbiosTablesClass, instance); FAILED(hr)) return hr;
  HRESULT hr = PutValue(instance.Get(), L"InstanceName", com::Variant(kSmbiosTablesInstanceName));
  if (SUCCEEDED(hr)) hr = PutValue(instance.Get(), L"Active", com::Variant(true));
  if (SUCCEEDED(hr))
    hr = PutValue(instance.Get(), L"SmbiosMajorVersion", com::Variant(image->major));
  if (SUCCEEDED(hr))
    hr = PutValue(instance.Get(), L"SmbiosMinorVersion", com::Variant(image->minor));
  if (SUCCEEDED(hr)) {
    hr = PutValue(instance.Get(), L"Size", com::Variant(static_cast<int>(image->table.size())));
  }
  if (SUCCEEDED(hr)) hr = PutBytes(instance.Get(), L"SMBiosData", image->table);
  if (FAILED(hr)) return hr;
  out->push_back(std::move(instance));
  return WBEM_S_NO_ERROR;
}

HRESULT CreateSmbiosTablesProvider(REFIID riid, void** object) {
  return com::CreateObjectInstance<SmbiosTablesProvider>(nullptr, riid, object);
}

}  // namespace zx::cimom::providers
