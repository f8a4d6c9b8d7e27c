// Serves the in-process helper classes of this library from the moment it is
// loaded: the object-path parser (CLSID_WbemDefPath) and the call context
// (CLSID_WbemContext). Objects of these classes hold no module lock: they
// belong to the runtime, which is never unloaded while anything runs.
#include "compat/com/activation.h"
#include "compat/com/class_factory.h"
#include "compat/wmi/context.h"
#include "compat/wmi/path.h"

namespace zx::wmi {

namespace {

template <class Interface>
HRESULT CreateAs(HRESULT (*create)(Interface**), REFIID riid, void** object) {
  com::ComPtr<Interface> created;
  if (const HRESULT hr = create(&created); FAILED(hr)) return hr;
  return created->QueryInterface(riid, object);
}

void Register(REFCLSID clsid, com::FunctionClassFactory::Creator creator) {
  auto factory = com::MakeObject<com::FunctionClassFactory>(nullptr, std::move(creator));
  // A failure here (no memory at load) leaves the class unregistered;
  // CoCreateInstance then answers REGDB_E_CLASSNOTREG.
  if (factory) com::RegisterInprocClass(clsid, factory.Get());
}

const bool kRegistered = [] {
  Register(CLSID_WbemDefPath, [](com::Module*, REFIID riid, void** object) {
    return CreateAs<IWbemPath>(&CreatePathParser, riid, object);
  });
  Register(CLSID_WbemContext, [](com::Module*, REFIID riid, void** object) {
    return CreateAs<IWbemContext>(&CreateContext, riid, object);
  });
  return true;
}();

}  // namespace

}  // namespace zx::wmi
