// The module's exports and its life in the process.
//
// A shared library has no DllMain: its load and unload hooks (the static
// objects below, built while the loader opens the library and destroyed
// when it closes it) play that role. DllMain is exported all the same and
// keeps its contract: the process attach fails when the module's lock
// could not be initialised. Such a module cannot refuse to be mapped, so it
// refuses everything instead: it hands out no class object and registers
// nothing (kAttachFailed), and lets itself be unloaded at once.
//
// Static construction inside the library, in this order: the diagnostic log
// (built by the module object's constructor on first use), the module
// object (init_priority puts it before every other static object of the
// library, so the data lists of the providers, which may log while they
// are built, come after it), then the data lists. Destruction runs in the
// reverse order: the data lists, the module object ("DLL is unloaded."),
// and the diagnostic log last of all.
#include "compat/com/types.h"
#include "zxwmisys/module/class_table.h"
#include "zxwmisys/module/module.h"

namespace zx::module {

namespace {

// ERROR_DLL_INIT_FAILED: what loading a library whose DllMain refused
// reports.
constexpr HRESULT kAttachFailed = HRESULT_FROM_WIN32(1114);

constexpr DWORD kDllProcessDetach = 0;
constexpr DWORD kDllProcessAttach = 1;

__attribute__((init_priority(101))) CZXWmiSysModule g_module(ClassTable());

}  // namespace

CZXWmiSysModule& TheModule() { return g_module; }

}  // namespace zx::module

extern "C" __attribute__((visibility("default"))) BOOL DllMain(HINSTANCE /*instance*/, DWORD reason,
                                                               LPVOID /*reserved*/) {
  if (reason == zx::module::kDllProcessAttach) {
    return zx::module::TheModule().LockInitialized() ? TRUE : FALSE;
  }
  return TRUE;
}

namespace zx::module {
namespace {

// The load hook: the process attach, once, after the module object.
const bool g_attached = DllMain(nullptr, kDllProcessAttach, nullptr) != FALSE;

// The unload hook: the process detach, before the module object goes.
struct DetachHook {
  ~DetachHook() { DllMain(nullptr, kDllProcessDetach, nullptr); }
} g_detach_hook;

}  // namespace
}  // namespace zx::module

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid,
                                                                            REFIID riid,
                                                                            LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!zx::module::g_attached) return zx::module::kAttachFailed;
  return zx::module::TheModule().GetClassObject(clsid, riid, object);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  if (!zx::module::g_attached) return S_OK;
  return zx::module::TheModule().CanUnloadNow();
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  if (!zx::module::g_attached) return zx::module::kAttachFailed;
  return zx::module::TheModule().RegisterServer();
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  if (!zx::module::g_attached) return zx::module::kAttachFailed;
  return zx::module::TheModule().UnregisterServer();
}
