// Creating objects by class id.
//
// Classes come from two places, asked in this order:
//  1. factories registered in this process (the runtime's own classes and
//     whatever the host registers with RegisterInprocClass);
//  2. in-process servers: the resolver installed with
//     SetInprocServerResolver names the shared library for a class id; the
//     library is loaded once, kept in a table, and asked through its exported
//     DllGetClassObject. CoFreeUnusedLibraries unloads the libraries whose
//     DllCanUnloadNow answers S_OK.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "compat/com/class_factory.h"
#include "compat/com/unknown.h"

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_SERVER =
    CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

// Every object here is free-threaded, so initialisation only counts calls per
// thread: S_OK for the first on a thread, S_FALSE for nested ones.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coinit);
HRESULT CoInitialize(LPVOID reserved);
void CoUninitialize();

// Only the in-process contexts are served; a context without
// CLSCTX_INPROC_SERVER or CLSCTX_INPROC_HANDLER gives REGDB_E_CLASSNOTREG.
// Unknown class: REGDB_E_CLASSNOTREG. Library that cannot be loaded:
// CO_E_DLLNOTFOUND; library without DllGetClassObject: CO_E_ERRORINDLL.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID server_info, REFIID riid,
                         LPVOID* object);
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid,
                         LPVOID* object);

// Unloads every loaded in-process server whose DllCanUnloadNow says S_OK.
void CoFreeUnusedLibraries();

LPVOID CoTaskMemAlloc(SIZE_T size);
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size);
void CoTaskMemFree(LPVOID block);

// What an in-process server exports.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID riid, LPVOID* object);
using DllCanUnloadNowFn = HRESULT (*)();

namespace zx::com {

// Serves `clsid` from `factory` (which gets a reference) in this process.
// A class already registered gives CO_E_OBJISREG and keeps the first factory.
HRESULT RegisterInprocClass(REFCLSID clsid, IClassFactory* factory);
// Drops the registration; REGDB_E_CLASSNOTREG when there is none.
HRESULT RevokeInprocClass(REFCLSID clsid);

// Names the shared library that serves a class id, or nullopt when the class
// is not registered.
using InprocServerResolver = std::function<std::optional<std::filesystem::path>(REFCLSID clsid)>;
// Installs the resolver (an empty function removes it) and returns the one
// installed before.
InprocServerResolver SetInprocServerResolver(InprocServerResolver resolver);

// Paths of the in-process servers loaded now, in load order.
std::vector<std::filesystem::path> LoadedInprocServers();

// The shutdown step of a host: unloads every loaded server that agrees
// (DllCanUnloadNow S_OK) and returns how many stay loaded because they
// refused or export no DllCanUnloadNow.
std::size_t UnloadInprocServers();

}  // namespace zx::com
