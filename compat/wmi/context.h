// The call context: named values a client passes with a call, served under
// CLSID_WbemContext. Names compare without regard to case and keep the order
// in which they were first set. Every object is safe to use from several
// threads at once.
//
// Details the interface leaves open, as chosen here: SetValue replaces the
// value of an existing name; GetValue and DeleteValue of an unknown name
// give WBEM_E_NOT_FOUND; values are copied in and out (VariantCopy);
// by-reference values are stored as the value they refer to; Next after the
// last name gives WBEM_S_NO_MORE_DATA, and without BeginEnumeration
// WBEM_E_UNEXPECTED; every flags argument must be 0.
#pragma once

#include "compat/wmi/interfaces.h"

namespace zx::wmi {

// A new, empty context.
HRESULT CreateContext(IWbemContext** out);

}  // namespace zx::wmi
