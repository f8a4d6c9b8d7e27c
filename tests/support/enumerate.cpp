#include "tests/support/enumerate.h"

#include <utility>

#include "compat/com/bstr.h"

namespace zx::test {

Enumerated EnumerateAll(IWbemServices* services, const wchar_t* class_name) {
  Enumerated out;
  com::ComPtr<IEnumWbemClassObject> enumerator;
  out.result = services->CreateInstanceEnum(com::Bstr(class_name).Get(), WBEM_FLAG_FORWARD_ONLY,
                                            nullptr, &enumerator);
  if (FAILED(out.result)) return out;
  for (;;) {
    IWbemClassObject* objects[16] = {};
    ULONG returned = 0;
    const HRESULT hr = enumerator->Next(WBEM_INFINITE, 16, objects, &returned);
    for (ULONG i = 0; i < returned; ++i) {
      com::ComPtr<IWbemClassObject> object;
      object.Attach(objects[i]);
      out.instances.push_back(std::move(object));
    }
    if (FAILED(hr)) {
      out.result = hr;
      return out;
    }
    if (hr != WBEM_S_NO_ERROR) return out;
  }
}

}  // namespace zx::test
