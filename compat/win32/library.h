// Loading libraries by name and finding their exports.
//
// "kernel32.dll" (any letter case, with or without ".dll" or a folder in
// front) is the platform's own library: it is always present and exports a
// table of this stand-in's functions by their platform names, so code that
// looks a function up at run time ("TzSpecificLocalTimeToSystemTime") finds
// it. Every other name is a shared library of the host, loaded with dlopen:
// the name as given, then for a name ending in ".dll" the same stem with
// ".so" and with "lib" in front ("ZXWmiSys.dll" → "ZXWmiSys.so",
// "libZXWmiSys.so"), each searched the way dlopen searches.
//
// An HMODULE is the dlopen handle of the library (or the platform library's
// own handle), so handles from these functions and from any other dlopen
// call are interchangeable.
#pragma once

#include <cstdint>
#include <filesystem>

#include "compat/com/types.h"

// The type of an export as GetProcAddress hands it out; cast it to the
// function's real type before calling. It is void(*)() rather than the
// original's INT_PTR(*)() because that is the one function-pointer type the
// compiler lets callers cast to any other without a cast-function-type
// warning.
using FARPROC = void (*)();

// NULL with ERROR_MOD_NOT_FOUND when the library cannot be loaded.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
// Drops one reference taken by LoadLibraryW.
BOOL FreeLibrary(HMODULE hLibModule);
// NULL with ERROR_PROC_NOT_FOUND for a name the library does not export;
// lookups by ordinal are not supported (ERROR_PROC_NOT_FOUND).
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// The handle of a library already loaded in the process, found by its file
// name (the same name forms as LoadLibraryW, compared ignoring case); no
// reference is taken. NULL names the main program.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);

// The file the library was loaded from (the host's path; for the platform
// library its platform path "C:\Windows\System32\kernel32.dll"). Returns
// the length copied; a short buffer gets the cut text with its NUL, the
// return value nSize and ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

namespace zx::platform {

// The folder this library (libzxcompat.so) was loaded from: where the host
// programs' private libraries and plugins sit beside it (the build tree's
// lib/, the installed lib/zxwmi). Empty when it cannot be told.
std::filesystem::path PrivateLibraryFolder();

}  // namespace zx::platform
