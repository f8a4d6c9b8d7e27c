#include "bench/log_entries.h"

#include "compat/com/bstr.h"
#include "compat/com/com_ptr.h"

namespace zx::bench {

std::size_t EnumerateLogEntries(IWbemServices* services) {
  com::ComPtr<IEnumWbemClassObject> enumerator;
  if (FAILED(services->CreateInstanceEnum(com::Bstr(L"QRT_CommonLogEntry").Get(),
                                          WBEM_FLAG_FORWARD_ONLY, nullptr, &enumerator))) {
    return 0;
  }
  std::size_t count = 0;
  for (;;) {
    IWbemClassObject* objects[100] = {};
    ULONG returned = 0;
    const HRESULT hr = enumerator->Next(WBEM_INFINITE, 100, objects, &returned);
    for (ULONG i = 0; i < returned; ++i) objects[i]->Release();
    count += returned;
    if (hr != WBEM_S_NO_ERROR) return count;
  }
}

}  // namespace zx::bench
