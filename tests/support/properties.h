// A served instance's properties read in a test: each reader expects the
// property to be there with its type (a failed expectation names it) and
// answers its value, or the empty value when it is not.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/com/variant.h"
#include "compat/win32/text.h"
#include "compat/wmi/interfaces.h"
#include "zxwmisys/framework/values.h"

namespace zx::test {

inline std::wstring Text(IWbemClassObject* object, LPCWSTR name) {
  std::wstring value;
  EXPECT_EQ(zx::framework::GetString(object, name, &value), WBEM_S_NO_ERROR)
      << zx::text::ToUtf8(name);
  return value;
}
inline DWORD Number(IWbemClassObject* object, LPCWSTR name) {
  DWORD value = 0;
  EXPECT_EQ(zx::framework::GetUInt32(object, name, &value), WBEM_S_NO_ERROR)
      << zx::text::ToUtf8(name);
  return value;
}
inline std::vector<std::wstring> Texts(IWbemClassObject* object, LPCWSTR name) {
  std::vector<std::wstring> values;
  EXPECT_EQ(zx::framework::GetStringArray(object, name, &values), WBEM_S_NO_ERROR)
      << zx::text::ToUtf8(name);
  return values;
}
inline std::vector<WORD> Numbers(IWbemClassObject* object, LPCWSTR name) {
  std::vector<WORD> values;
  EXPECT_EQ(zx::framework::GetUInt16Array(object, name, &values), WBEM_S_NO_ERROR)
      << zx::text::ToUtf8(name);
  return values;
}
// Whether the property is NULL on the object.
inline bool IsNull(IWbemClassObject* object, LPCWSTR name) {
  zx::com::Variant value;
  return SUCCEEDED(object->Get(name, 0, &value, nullptr, nullptr)) && value.vt == VT_NULL;
}

}  // namespace zx::test
