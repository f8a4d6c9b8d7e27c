#include "compat/com/activation.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace {

// ---- in-process registrations --------------------------------------------

struct InprocTable {
  std::mutex mutex;
  std::unordered_map<CLSID, zx::com::ComPtr<IClassFactory>> factories;
};

// Never destroyed: factories registered at library load must stay valid for
// calls made while other libraries' static destructors run at exit.
InprocTable& Inproc() {
  static auto* table = new InprocTable;
  return *table;
}

// ---- in-process servers ----------------------------------------------------

struct LoadedServer {
  std::filesystem::path path;
  void* handle = nullptr;
  DllGetClassObjectFn get_class_object = nullptr;
  DllCanUnloadNowFn can_unload_now = nullptr;
};

struct ServerTable {
  // Recursive: a library's static constructors run inside dlopen and may
  // themselves create objects (and so reach this table) on the same thread.
  std::recursive_mutex mutex;
  zx::com::InprocServerResolver resolver;
  std::vector<LoadedServer> servers;
};

ServerTable& Servers() {
  static auto* table = new ServerTable;
  return *table;
}

// The identity of a library file: two spellings of one path load it once.
std::filesystem::path LibraryKey(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(path, error);
  return error ? path.lexically_normal() : canonical;
}

// Finds or loads the library at `path`; the caller holds the table lock.
HRESULT LoadServer(ServerTable& table, const std::filesystem::path& path,
                   const LoadedServer** out) {
  const auto key = LibraryKey(path);
  for (const auto& server : table.servers) {
    if (server.path == key) {
      *out = &server;
      return S_OK;
    }
  }
  void* handle = dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return CO_E_DLLNOTFOUND;
  LoadedServer server;
  server.path = key;
  server.handle = handle;
  // POSIX lets a function pointer travel through the void* dlsym returns.
  server.get_class_object =
      reinterpret_cast<DllGetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
  server.can_unload_now = reinterpret_cast<DllCanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
  if (server.get_class_object == nullptr) {
    dlclose(handle);
    return CO_E_ERRORINDLL;
  }
  table.servers.push_back(std::move(server));
  *out = &table.servers.back();
  return S_OK;
}

// Unloads every server that agrees; returns how many stay.
std::size_t FreeUnused() {
  ServerTable& table = Servers();
  std::lock_guard lock(table.mutex);
  std::size_t kept = 0;
  for (auto it = table.servers.begin(); it != table.servers.end();) {
    if (it->can_unload_now != nullptr && it->can_unload_now() == S_OK) {
      void* handle = it->handle;
      it = table.servers.erase(it);
      dlclose(handle);
    } else {
      ++kept;
      ++it;
    }
  }
  return kept;
}

thread_local int t_init_count = 0;

}  // namespace

HRESULT CoInitializeEx(LPVOID /*reserved*/, DWORD /*coinit*/) {
  return t_init_count++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  if (t_init_count > 0) --t_init_count;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID /*server_info*/, REFIID riid,
                         LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if ((context & CLSCTX_INPROC) == 0) return REGDB_E_CLASSNOTREG;
  try {
    zx::com::ComPtr<IClassFactory> factory;
    {
      InprocTable& table = Inproc();
      std::lock_guard lock(table.mutex);
      if (auto it = table.factories.find(clsid); it != table.factories.end()) {
        factory = it->second;
      }
    }
    if (factory) return factory->QueryInterface(riid, object);

    ServerTable& table = Servers();
    std::lock_guard lock(table.mutex);
    if (!table.resolver) return REGDB_E_CLASSNOTREG;
    const auto path = table.resolver(clsid);
    if (!path || path->empty()) return REGDB_E_CLASSNOTREG;
    const LoadedServer* server = nullptr;
    if (const HRESULT hr = LoadServer(table, *path, &server); FAILED(hr)) return hr;
    return server->get_class_object(clsid, riid, object);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid,
                         LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  zx::com::ComPtr<IClassFactory> factory;
  if (const HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_PPV_ARGS(&factory));
      FAILED(hr)) {
    return hr;
  }
  return factory->CreateInstance(outer, riid, object);
}

void CoFreeUnusedLibraries() { FreeUnused(); }

LPVOID CoTaskMemAlloc(SIZE_T size) { return std::malloc(size == 0 ? 1 : size); }

LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size) {
  return std::realloc(block, size == 0 ? 1 : size);
}

void CoTaskMemFree(LPVOID block) { std::free(block); }

namespace zx::com {

HRESULT RegisterInprocClass(REFCLSID clsid, IClassFactory* factory) {
  if (factory == nullptr) return E_INVALIDARG;
  try {
    InprocTable& table = Inproc();
    std::lock_guard lock(table.mutex);
    const auto [it, inserted] = table.factories.try_emplace(clsid, factory);
    return inserted ? S_OK : CO_E_OBJISREG;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT RevokeInprocClass(REFCLSID clsid) {
  ComPtr<IClassFactory> released;  // released after the lock is dropped
  InprocTable& table = Inproc();
  std::lock_guard lock(table.mutex);
  auto it = table.factories.find(clsid);
  if (it == table.factories.end()) return REGDB_E_CLASSNOTREG;
  released = std::move(it->second);
  table.factories.erase(it);
  return S_OK;
}

InprocServerResolver SetInprocServerResolver(InprocServerResolver resolver) {
  ServerTable& table = Servers();
  std::lock_guard lock(table.mutex);
  std::swap(table.resolver, resolver);
  return resolver;
}

std::vector<std::filesystem::path> LoadedInprocServers() {
  ServerTable& table = Servers();
  std::lock_guard lock(table.mutex);
  std::vector<std::filesystem::path> paths;
  for (const auto& server : table.servers) paths.push_back(server.path);
  return paths;
}

std::size_t UnloadInprocServers() { return FreeUnused(); }

}  // namespace zx::com
