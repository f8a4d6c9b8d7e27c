// One enumeration of a class taken whole, for the tests of served classes.
#pragma once

#include <vector>

#include "compat/com/com_ptr.h"
#include "compat/wmi/interfaces.h"

namespace zx::test {

// What an enumeration gave: its code (the first failure, else success) and
// the instances that came before it.
struct Enumerated {
  HRESULT result = WBEM_S_NO_ERROR;
  std::vector<com::ComPtr<IWbemClassObject>> instances;
};

// CreateInstanceEnum of `class_name` (forward only), every instance taken.
Enumerated EnumerateAll(IWbemServices* services, const wchar_t* class_name);

}  // namespace zx::test
