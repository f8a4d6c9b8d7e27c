#include "cimom/providers/zx_group_hosted_collection.h"

#include <vector>

#include "backends/platform_backends.h"
#include "cimom/providers/zx_subsystem_collection.h"
#include "compat/com/bstr.h"
#include "compat/com/variant.h"
#include "compat/win32/identity.h"
#include "compat/win32/text.h"

namespace zx::cimom::providers {

namespace {

constexpr wchar_t kComputerSystemClass[] = L"ZX_WinComputerSystem";

HRESULT PutText(IWbemClassObject* instance, LPCWSTR name, const std::wstring& value) {
  com::Variant v{std::wstring_view(value)};
  return instance->Put(name, 0, &v, 0);
}

HRESULT ReadText(IWbemClassObject* object, LPCWSTR name, std::wstring* value) {
  com::Variant v;
  if (const HRESULT hr = object->Get(name, 0, &v, nullptr, nullptr); FAILED(hr)) return hr;
  if (v.vt != VT_BSTR || v.bstrVal == nullptr) return WBEM_E_FAILED;
  value->assign(v.bstrVal, SysStringLen(v.bstrVal));
  return WBEM_S_NO_ERROR;
}

}  // namespace

std::wstring LocalComputerName() {
  for (COMPUTER_NAME_FORMAT format :
       {ComputerNameDnsFullyQualified, ComputerNameDnsHostname, ComputerNameNetBIOS}) {
    DWORD size = 0;
    GetComputerNameExW(format, nullptr, &size);
    if (size == 0) continue;
    std::vector<wchar_t> buffer(size);
    if (GetComputerNameExW(format, buffer.data(), &size) != FALSE) {
      return std::wstring(buffer.data(), size);
    }
  }
  return std::wstring();
}

HRESULT GroupHostedCollectionProvider::NamespacePrefix(std::wstring* prefix) {
  com::ComPtr<IWbemClassObject> definition;
  if (const HRESULT hr = Class(kComputerSystemClass, definition); FAILED(hr)) return hr;
  std::wstring server;
  std::wstring name_space;
  if (const HRESULT hr = ReadText(definition.Get(), L"__SERVER", &server); FAILED(hr)) return hr;
  if (const HRESULT hr = ReadText(definition.Get(), L"__NAMESPACE", &name_space); FAILED(hr)) {
    return hr;
  }
  *prefix = L"\\\\" + server + L"\\" + name_space + L":";
  return WBEM_S_NO_ERROR;
}

HRESULT GroupHostedCollectionProvider::Enumerate(const std::wstring& class_name, Instances* out) {
  if (!text::EqualsIgnoreCase(class_name, kGroupHostedCollectionClass)) {
    return WBEM_E_INVALID_CLASS;
  }
  const auto collections = backends::CurrentPlatform()->Collections();
  if (collections.empty()) return WBEM_S_NO_ERROR;
  std::wstring prefix;
  if (const HRESULT hr = NamespacePrefix(&prefix); FAILED(hr)) return hr;
  const std::wstring this_system = prefix + kComputerSystemClass + L".CreationClassName=" +
                                   wmi::QuotePathValue(kComputerSystemClass) + L",Name=" +
                                   wmi::QuotePathValue(LocalComputerName());
  for (const hostplatform::HostedCollection& collection : collections) {
    com::ComPtr<IWbemClassObject> instance;
    if (const HRESULT hr = Spawn(kGroupHostedCollectionClass, instance); FAILED(hr)) return hr;
    const std::wstring antecedent =
        collection.system.empty() ? this_system : text::FromUtf8(collection.system);
    const std::wstring dependent = prefix + kSubsystemCollectionClass + L".InstanceID=" +
                                   wmi::QuotePathValue(text::FromUtf8(collection.name));
    if (const HRESULT hr = PutText(instance.Get(), L"Antecedent", antecedent); FAILED(hr)) {
      return hr;
    }
    if (const HRESULT hr = PutText(instance.Get(), L"Dependent", dependent); FAILED(hr)) return hr;
    out->push_back(std::move(instance));
  }
  return WBEM_S_NO_ERROR;
}

HRESULT CreateGroupHostedCollectionProvider(REFIID riid, void** object) {
  return com::CreateObjectInstance<GroupHostedCollectionProvider>(nullptr, riid, object);
}

}  // namespace zx::cimom::providers
