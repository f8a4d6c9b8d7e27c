// A minimal in-process server: one module object, one class, the two
// exports the runtime looks for.
#include "tests/com/test_server.h"

#include "compat/com/bstr.h"
#include "compat/com/class_factory.h"

namespace {

zx::com::Module g_module;

class Greeter final : public zx::com::ObjectRoot<ITestGreeter> {
 public:
  HRESULT STDMETHODCALLTYPE Greet(BSTR* text) override {
    if (text == nullptr) return E_POINTER;
    *text = SysAllocString(kTestGreeting);
    return *text == nullptr ? E_OUTOFMEMORY : S_OK;
  }
};

IClassFactory* Factory() {
  // Kept for the library's life; it holds no module lock itself.
  static IClassFactory* factory = [] {
    auto* created = new zx::com::ClassFactory<Greeter>(&g_module);
    created->AddRef();
    return created;
  }();
  return factory;
}

struct ReleaseFactory {
  ~ReleaseFactory() { Factory()->Release(); }
} g_release_factory;

}  // namespace

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (clsid != kClsidTestGreeter) return CLASS_E_CLASSNOTAVAILABLE;
  return Factory()->QueryInterface(riid, object);
}

STDAPI DllCanUnloadNow() { return g_module.CanUnloadNow(); }
