#include "zxwmisys/module/module.h"

#include <filesystem>
#include <new>
#include <vector>

#include "compat/com/guid.h"
#include "compat/com/type_info.h"
#include "compat/win32/errors.h"
#include "compat/win32/handles.h"
#include "compat/win32/library.h"
#include "compat/win32/resources.h"
#include "compat/win32/sync.h"
#include "zxwmisys/framework/common_log.h"
#include "zxwmisys/framework/resource_strings.h"
#include "zxwmisys/resources/registry_scripts.h"
#include "zxwmisys/resources/type_library.h"

namespace zx::module {

namespace {

using zx::framework::ModuleLog;
using zx::resources::RegistrarReplacements;

// Registration writes in the system's default locale and gives the thread
// its own locale back afterwards.
class SystemLocaleScope {
 public:
  SystemLocaleScope() : saved_(GetThreadLocale()) { SetThreadLocale(GetSystemDefaultLCID()); }
  ~SystemLocaleScope() { SetThreadLocale(saved_); }
  SystemLocaleScope(const SystemLocaleScope&) = delete;
  SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

 private:
  LCID saved_;
};

class LockScope {
 public:
  explicit LockScope(HANDLE lock) : lock_(lock) { WaitForSingleObject(lock_, INFINITE); }
  ~LockScope() { ReleaseMutex(lock_); }
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;

 private:
  HANDLE lock_;
};

HRESULT LastErrorResult() {
  const DWORD error = GetLastError();
  return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

}  // namespace

CZXWmiSysModule::CZXWmiSysModule(std::span<const ClassTableRow> table) : table_(table) {
  // The diagnostic log exists from here on (built on first use) and
  // outlives the module object.
  zx::framework::CCommonLog& log = ModuleLog();

  // 1. The platform module: lock count 0, the lock, the AppID (kAppId).
  lock_ = CreateMutexW(nullptr, FALSE, nullptr);
  try {
    factories_.resize(table_.size());
    // The type library of the module, as a resource of the library would
    // carry it: every class that is built.
    std::vector<zx::resources::CoclassEntry> coclasses;
    for (const ClassTableRow& row : table_) {
      if (row.creator != nullptr) coclasses.push_back({row.clsid, row.class_name});
    }
    type_library_registered_ = SUCCEEDED(
        zx::com::RegisterTypeLibrary(zx::resources::DescribeTypeLibrary(kLibId, coclasses)));
  } catch (const std::bad_alloc&) {
    // Without memory at load the classes are still served (factories are
    // then made without a slot, see GetClassObject) but describe nothing.
  }
  // 2. No class of the table has a class-level start-up of its own.
  // 3. A log that cannot start leaves the module running without one.
  log.LogInit(zx::framework::kLogName, zx::framework::kLogModuleLabel);
  // 4.
  log.Write(zx::framework::kLogInformation, kModuleConstructorLabel, kDllLoadedText);
}

CZXWmiSysModule::~CZXWmiSysModule() {
  ModuleLog().Write(zx::framework::kLogInformation, kModuleDestructorLabel, kDllUnloadedText);
  factories_.clear();
  if (type_library_registered_) zx::com::RevokeTypeLibrary(kLibId);
  if (lock_ != nullptr) CloseHandle(lock_);
}

HRESULT CZXWmiSysModule::AddCommonRGSReplacements(RegistrarReplacements* replacements) {
  if (replacements == nullptr) return E_POINTER;
  try {
    replacements->Add(L"APPID", zx::com::GuidToString(kAppId));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CZXWmiSysModule::GetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  const ClassTableRow* row = FindClass(table_, clsid);
  if (row == nullptr || row->creator == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  if (lock_ == nullptr) return E_UNEXPECTED;
  const auto index = static_cast<std::size_t>(row - table_.data());
  zx::com::ComPtr<IClassFactory> factory;
  {
    LockScope lock(lock_);
    if (index < factories_.size() && factories_[index]) {
      factory = factories_[index];
    } else {
      const ProviderCreator creator = row->creator;
      try {
        factory = zx::com::MakeObject<zx::com::FunctionClassFactory>(
            this, [creator](zx::com::Module* module, REFIID wanted, void** created) {
              return creator(module, wanted, created);
            });
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
      if (!factory) return E_OUTOFMEMORY;
      if (index < factories_.size()) factories_[index] = factory;
    }
  }
  return factory->QueryInterface(riid, object);
}

HRESULT CZXWmiSysModule::ModulePath(std::wstring* path, std::wstring* folder) const {
  HMODULE self = GetModuleHandleW(zx::framework::kModuleFileName);
  if (self == nullptr) return LastErrorResult();
  std::vector<wchar_t> buffer(4096);
  const DWORD length = GetModuleFileNameW(self, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return LastErrorResult();
  path->assign(buffer.data(), length);
  *folder = std::filesystem::path(*path).parent_path().wstring();
  return S_OK;
}

HRESULT CZXWmiSysModule::ClassReplacements(const ClassTableRow& row,
                                           const std::wstring& module_path,
                                           RegistrarReplacements* replacements) {
  if (const HRESULT hr = AddCommonRGSReplacements(replacements); FAILED(hr)) return hr;
  replacements->Add(L"MODULE", module_path);
  replacements->Add(L"CLSID", zx::com::GuidToString(row.clsid));
  replacements->Add(L"PROGID", row.prog_id);
  replacements->Add(L"VIPROGID", row.vi_prog_id);
  replacements->Add(L"DESCRIPTION", row.friendly_name);
  replacements->Add(L"LIBID", zx::com::GuidToString(kLibId));
  return S_OK;
}

HRESULT CZXWmiSysModule::TypeLibraryReplacements(const std::wstring& module_path,
                                                 const std::wstring& folder,
                                                 RegistrarReplacements* replacements) {
  replacements->Add(L"LIBID", zx::com::GuidToString(kLibId));
  replacements->Add(L"LIBVERSION", zx::resources::TypeLibraryVersionText());
  replacements->Add(L"LIBHELPSTRING", zx::resources::kTypeLibraryHelpString);
  replacements->Add(L"MODULE", module_path);
  replacements->Add(L"HELPDIR", folder);
  return S_OK;
}

HRESULT CZXWmiSysModule::RegisterServer() {
  using zx::resources::RegistryScript;
  SystemLocaleScope locale;
  try {
    std::wstring module_path;
    std::wstring folder;
    if (const HRESULT hr = ModulePath(&module_path, &folder); FAILED(hr)) return hr;

    RegistrarReplacements common;
    if (const HRESULT hr = AddCommonRGSReplacements(&common); FAILED(hr)) return hr;
    if (const HRESULT hr =
            zx::resources::RegisterScript(RegistryScript(zx::resources::kAppIdScriptId), common);
        FAILED(hr)) {
      return hr;
    }
    // Classes in table order; no class registers implemented categories.
    for (const ClassTableRow& row : table_) {
      if (row.creator == nullptr) continue;
      RegistrarReplacements replacements;
      if (const HRESULT hr = ClassReplacements(row, module_path, &replacements); FAILED(hr)) {
        return hr;
      }
      if (const HRESULT hr = zx::resources::RegisterScript(
              RegistryScript(zx::resources::kProviderClassScriptId), replacements);
          FAILED(hr)) {
        return hr;
      }
    }
    RegistrarReplacements library;
    TypeLibraryReplacements(module_path, folder, &library);
    return zx::resources::RegisterScript(RegistryScript(zx::resources::kTypeLibraryScriptId),
                                         library);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// Removal goes on past a failing step, so that as much as possible is
// removed; the first failure is what the caller hears.
HRESULT CZXWmiSysModule::UnregisterServer() {
  using zx::resources::RegistryScript;
  SystemLocaleScope locale;
  try {
    std::wstring module_path;
    std::wstring folder;
    if (const HRESULT hr = ModulePath(&module_path, &folder); FAILED(hr)) return hr;
    HRESULT first = S_OK;
    const auto keep_first = [&first](HRESULT hr) {
      if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    };
    for (const ClassTableRow& row : table_) {
      if (row.creator == nullptr) continue;
      RegistrarReplacements replacements;
      if (const HRESULT hr = ClassReplacements(row, module_path, &replacements); FAILED(hr)) {
        keep_first(hr);
        continue;
      }
      keep_first(zx::resources::UnregisterScript(
          RegistryScript(zx::resources::kProviderClassScriptId), replacements));
    }
    RegistrarReplacements library;
    TypeLibraryReplacements(module_path, folder, &library);
    keep_first(zx::resources::UnregisterScript(RegistryScript(zx::resources::kTypeLibraryScriptId),
                                               library));
    RegistrarReplacements common;
    keep_first(AddCommonRGSReplacements(&common));
    keep_first(
        zx::resources::UnregisterScript(RegistryScript(zx::resources::kAppIdScriptId), common));
    return first;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace zx::module
