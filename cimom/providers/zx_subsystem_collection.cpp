#include "cimom/providers/zx_subsystem_collection.h"

#include "backends/platform_backends.h"
#include "compat/com/safearray.h"
#include "compat/com/variant.h"
#include "compat/win32/text.h"

namespace zx::cimom::providers {

namespace {

HRESULT PutText(IWbemClassObject* instance, LPCWSTR name, const std::string& value) {
  com::Variant v(std::wstring_view(text::FromUtf8(value)));
  return instance->Put(name, 0, &v, 0);
}

HRESULT PutStatus(IWbemClassObject* instance, const hostplatform::HostedCollection& collection) {
  com::Variant v;
  if (!collection.group_status) {
    v = com::Variant::Null();
  } else {
    SAFEARRAYBOUND bound{static_cast<ULONG>(collection.group_status->size()), 0};
    SAFEARRAY* array = SafeArrayCreate(VT_I4, 1, &bound);
    if (array == nullptr) return WBEM_E_OUT_OF_MEMORY;
    for (LONG i = 0; i < static_cast<LONG>(collection.group_status->size()); ++i) {
      LONG element = (*collection.group_status)[static_cast<std::size_t>(i)];
      SafeArrayPutElement(array, &i, &element);
    }
    v = com::Variant::AdoptArray(array);
  }
  return instance->Put(L"GroupOperationalStatus", 0, &v, 0);
}

}  // namespace

HRESULT SubsystemCollectionProvider::Enumerate(const std::wstring& class_name, Instances* out) {
  if (!text::EqualsIgnoreCase(class_name, kSubsystemCollectionClass)) return WBEM_E_INVALID_CLASS;
  for (const hostplatform::HostedCollection& collection :
       backends::CurrentPlatform()->Collections()) {
    if (collection.offline) continue;
    com::ComPtr<IWbemClassObject> instance;
    if (const HRESULT hr = Spawn(kSubsystemCollectionClass, instance); FAILED(hr)) return hr;
    if (const HRESULT hr = PutText(instance.Get(), L"InstanceID", collection.name); FAILED(hr)) {
      return hr;
    }
    if (const HRESULT hr = PutText(instance.Get(), L"ElementName", collection.name); FAILED(hr)) {
      return hr;
    }
    if (const HRESULT hr = PutStatus(instance.Get(), collection); FAILED(hr)) return hr;
    out->push_back(std::move(instance));
  }
  return WBEM_S_NO_ERROR;
}

HRESULT SubsystemCollectionProvider::Get(const wmi::ObjectPath& path,
                                         com::ComPtr<IWbemClassObject>& out) {
  const std::wstring id = PathKeyText(path, L"InstanceID");
  const auto collection = backends::CurrentPlatform()->FindCollection(text::ToUtf8(id));
  if (collection && collection->offline) return WBEM_E_NOT_AVAILABLE;
  return PlatformServiceProvider::Get(path, out);
}

HRESULT CreateSubsystemCollectionProvider(REFIID riid, void** object) {
  return com::CreateObjectInstance<SubsystemCollectionProvider>(nullptr, riid, object);
}

}  // namespace zx::cimom::providers
