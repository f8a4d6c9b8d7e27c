// What the test build of the module holds beyond the roster: one class
// without a creator, which the module must neither serve nor register.
#pragma once

#include "compat/com/guid.h"

namespace zx::test {

inline constexpr CLSID kUnbuiltClsid = zx::com::MakeGuid("{5D0C3E0A-7B1F-4E2C-9A8D-1F2E3D4C5B6A}");
inline constexpr wchar_t kUnbuiltProgId[] = L"ZXWmiSys.ZXUnbuiltTestProv.1";

}  // namespace zx::test
