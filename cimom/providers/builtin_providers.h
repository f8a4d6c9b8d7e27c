// The host's built-in providers: COM classes compiled into the object
// manager and served in-process under their CLSIDs, for the classes other
// components of the management stack publish (root\CIMv2, root\wmi, the
// host side of root\QRT and root\QRT\TestEvent).
//
// A built-in provider is a provider like any other. To add one:
//  1. write the provider class in cimom/providers/<subject>_provider.cpp: an
//     object implementing IWbemServices and IWbemProviderInit (the object
//     manager calls Initialize once, then the asynchronous operations on any
//     thread; refuse what it does not serve with WBEM_E_PROVIDER_NOT_CAPABLE
//     or WBEM_E_NOT_SUPPORTED);
//  2. give it a row in the table of builtin_providers.cpp: its
//     __Win32Provider name, its CLSID and a function that creates it;
//  3. register it in a MOF file under mof/ exactly as a module's provider is
//     registered: an instance of __Win32Provider with that Name and CLSID,
//     an __InstanceProviderRegistration (and __MethodProviderRegistration
//     for methods) naming it, and the class with `dynamic` and
//     `provider("<Name>")`.
// The object manager registers every row with the COM runtime when it
// starts (zx::com::RegisterInprocClass), so activation finds the class in
// the process before it looks for an in-process server in the registry.
#pragma once

#include <vector>

#include "compat/com/guid.h"
#include "compat/com/types.h"

namespace zx::cimom {

struct BuiltinProvider {
  const wchar_t* name;  // the __Win32Provider Name its MOF registration uses
  CLSID clsid;
  // Creates a provider object and hands out its `riid` interface (the
  // contract of IClassFactory::CreateInstance).
  HRESULT (*create)(REFIID riid, void** object);
};

// Every built-in provider of the host, in the order registered.
const std::vector<BuiltinProvider>& BuiltinProviders();

}  // namespace zx::cimom
