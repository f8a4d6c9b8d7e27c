// The module object: one per loaded module, a static object of the
// library. It holds the lock count (every provider object and every server
// lock taken through a class factory), the process's global interface
// table, the class factories of the class table, and the AppID and type
// library identities; it writes "DLL is loaded." when it is built and
// "DLL is unloaded." when it goes.
#pragma once

#include <span>
#include <vector>

#include "compat/com/class_factory.h"
#include "compat/com/com_ptr.h"
#include "compat/com/module.h"
#include "zxwmisys/module/class_table.h"
#include "zxwmisys/resources/registrar.h"

namespace zx::module {

inline constexpr wchar_t kModuleConstructorLabel[] = L"CZXWmiSysModule::CZXWmiSysModule";
inline constexpr wchar_t kModuleDestructorLabel[] = L"CZXWmiSysModule::~CZXWmiSysModule";
inline constexpr wchar_t kDllLoadedText[] = L"DLL is loaded.";
inline constexpr wchar_t kDllUnloadedText[] = L"DLL is unloaded.";

class CZXWmiSysModule : public zx::com::Module {
 public:
  // Initialises the module's lock, makes the type library of `table`'s
  // built classes available, starts the diagnostic log and logs
  // "DLL is loaded.". `table` must outlive the module object.
  explicit CZXWmiSysModule(std::span<const ClassTableRow> table);
  ~CZXWmiSysModule() override;

  // The common replacements of every registry script: APPID.
  virtual HRESULT AddCommonRGSReplacements(zx::resources::RegistrarReplacements* replacements);

  // Whether the module's lock could be initialised; a module without it
  // refuses to be loaded (DllMain).
  bool LockInitialized() const { return lock_ != nullptr; }

  // DllGetClassObject: the class factory of `clsid` (made on the first
  // request and kept for the module's life), asked for `riid`.
  // CLASS_E_CLASSNOTAVAILABLE for a class that is not in the table or not
  // built.
  HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** object);

  // DllRegisterServer and DllUnregisterServer, in the thread's system
  // default locale for their duration.
  HRESULT RegisterServer();
  HRESULT UnregisterServer();

  std::span<const ClassTableRow> Table() const { return table_; }

 private:
  // The module's file on the host and its folder.
  HRESULT ModulePath(std::wstring* path, std::wstring* folder) const;
  HRESULT ClassReplacements(const ClassTableRow& row, const std::wstring& module_path,
                            zx::resources::RegistrarReplacements* replacements);
  HRESULT TypeLibraryReplacements(const std::wstring& module_path, const std::wstring& folder,
                                  zx::resources::RegistrarReplacements* replacements);

  std::span<const ClassTableRow> table_;
  HANDLE lock_ = nullptr;                                  // guards the creation of class factories
  std::vector<zx::com::ComPtr<IClassFactory>> factories_;  // by table row
  bool type_library_registered_ = false;
};

// The module object of this library.
CZXWmiSysModule& TheModule();

}  // namespace zx::module
