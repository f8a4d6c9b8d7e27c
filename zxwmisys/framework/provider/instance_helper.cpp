#include "zxwmisys/framework/provider/instance_helper.h"

#include <vector>

#include "compat/com/bstr.h"
#include "compat/win32/resources.h"
#include "compat/win32/text.h"

namespace zx::provider {

CInstanceProviderHelper::CInstanceProviderHelper(IWbemServices* name_space, IWbemContext* context) {
  if (name_space == nullptr) return;
  const zx::com::Bstr name(L"__ExtendedStatus");
  if (!name) return;
  name_space->GetObject(name.Get(), 0, context, &extended_status_, nullptr);
}

HRESULT CInstanceProviderHelper::CheckInstancePath(IClassFactory* factory, LPCWSTR path,
                                                   LPCWSTR class_name, ULONGLONG mask) {
  if (factory == nullptr || class_name == nullptr) return WBEM_E_INVALID_PARAMETER;
  zx::com::ComPtr<IWbemPath> parser;
  if (const HRESULT hr = factory->CreateInstance(nullptr, IID_IWbemPath, parser.PutVoid());
      FAILED(hr)) {
    return hr;
  }
  if (const HRESULT hr = parser->SetText(WBEMPATH_CREATE_ACCEPT_ALL, path); FAILED(hr)) return hr;

  ULONG length = 0;
  if (const HRESULT hr = parser->GetClassName(&length, nullptr); FAILED(hr)) return hr;
  std::vector<wchar_t> name(length + 1, L'\0');
  length = static_cast<ULONG>(name.size());
  if (const HRESULT hr = parser->GetClassName(&length, name.data()); FAILED(hr)) return hr;
  if (CompareStringW(LANG_ENGLISH_US, NORM_IGNORECASE, name.data(), -1, class_name, -1) !=
      CSTR_EQUAL) {
    return WBEM_E_NOT_FOUND;
  }

  ULONGLONG info = 0;
  if (const HRESULT hr = parser->GetInfo(0, &info); FAILED(hr)) return hr;
  if ((info & mask) == 0) return WBEM_E_INVALID_OBJECT_PATH;
  return WBEM_S_NO_ERROR;
}

}  // namespace zx::provider
