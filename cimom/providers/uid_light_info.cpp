#include "cimom/providers/uid_light_info.h"

#include "backends/platform_backends.h"
#include "compat/com/variant.h"
#include "compat/win32/text.h"

namespace zx::cimom::providers {

namespace {

constexpr wchar_t kSetUidState[] = L"SetUIDState";
constexpr DWORD kSuccess = 0;
constexpr DWORD kFailure = 1;

HRESULT PutValue(IWbemClassObject* instance, LPCWSTR name, com::Variant value) {
  return instance->Put(name, 0, &value, 0);
}

}  // namespace

std::wstring UidLightInstanceName(unsigned index) {
  return L"ROOT\\ZXUIDLIGHT\\0000_" + std::to_wstring(index);
}

HRESULT UidLightProvider::Enumerate(const std::wstring& class_name, Instances* out) {
  if (!text::EqualsIgnoreCase(class_name, kUidLightClass)) return WBEM_E_INVALID_CLASS;
  auto services = backends::CurrentPlatform();
  const std::uint32_t count = services->UidLightCount();
  const std::uint8_t state = services->UidLightState();
  for (std::uint32_t i = 0; i < count; ++i) {
    com::ComPtr<IWbemClassObject> instance;
    if (const HRESULT hr = Spawn(kUidLightClass, instance); FAILED(hr)) return hr;
    const std::wstring name = UidLightInstanceName(i);
    if (const HRESULT hr = PutValue(instance.Get(), L"InstanceName", com::Variant(name.c_str()));
        FAILED(hr)) {
      return hr;
    }
    if (const HRESULT hr = PutValue(instance.Get(), L"Active", com::Variant(true)); FAILED(hr)) {
      return hr;
    }
    if (const HRESULT hr = PutValue(instance.Get(), L"UIDLightState", com::Variant(state));
        FAILED(hr)) {
      return hr;
    }
    out->push_back(std::move(instance));
  }
  return WBEM_S_NO_ERROR;
}

HRESULT UidLightProvider::Method(const wmi::ObjectPath& path, const std::wstring& method,
                                 IWbemClassObject* in_params, IWbemClassObject** out_params) {
  if (!text::EqualsIgnoreCase(method, kSetUidState)) return WBEM_E_INVALID_METHOD;
  com::ComPtr<IWbemClassObject> light;
  if (const HRESULT hr = Get(path, light); FAILED(hr)) return hr;
  if (in_params == nullptr) return WBEM_E_INVALID_METHOD_PARAMETERS;
  com::Variant requested;
  if (FAILED(in_params->Get(L"UIDLightNewState", 0, &requested, nullptr, nullptr)) ||
      FAILED(requested.ChangeType(VT_I4))) {
    return WBEM_E_INVALID_METHOD_PARAMETERS;
  }
  const auto state = static_cast<std::uint32_t>(requested.lVal);
  DWORD result = kFailure;
  if (state <= 0xFF) {
    backends::CurrentPlatform()->SetUidLightState(static_cast<std::uint8_t>(state));
    result = kSuccess;
  }

  com::ComPtr<IWbemClassObject> definition;
  if (const HRESULT hr = Class(kUidLightClass, definition); FAILED(hr)) return hr;
  com::ComPtr<IWbemClassObject> out_signature;
  if (const HRESULT hr = definition->GetMethod(kSetUidState, 0, nullptr, &out_signature);
      FAILED(hr)) {
    return hr;
  }
  if (!out_signature) return WBEM_S_NO_ERROR;
  com::ComPtr<IWbemClassObject> out;
  if (const HRESULT hr = out_signature->SpawnInstance(0, &out); FAILED(hr)) return hr;
  if (const HRESULT hr =
          PutValue(out.Get(), L"ReturnValue", com::Variant(static_cast<int>(result)));
      FAILED(hr)) {
    return hr;
  }
  *out_params = out.Detach();
  return WBEM_S_NO_ERROR;
}

HRESULT CreateUidLightProvider(REFIID riid, void** object) {
  return com::CreateObjectInstance<UidLightProvider>(nullptr, riid, object);
}

}  // namespace zx::cimom::providers
