// The module's type library "ZXWmiSys 1.0 Type Library" (library name
// "ZXWmiSys"): one coclass per served class, named after the class, with
// the help string made of the short name (the class name without its first
// character) and " Class", as IProvideClassInfo reports them.
#pragma once

#include <span>
#include <string>

#include "compat/com/type_info.h"

namespace zx::resources {

inline constexpr wchar_t kTypeLibraryName[] = L"ZXWmiSys";
inline constexpr wchar_t kTypeLibraryHelpString[] = L"ZXWmiSys 1.0 Type Library";
inline constexpr WORD kTypeLibraryMajorVersion = 1;
inline constexpr WORD kTypeLibraryMinorVersion = 0;

struct CoclassEntry {
  CLSID clsid;
  LPCWSTR class_name;  // "CZXCommonRecordLogProv"
};

// "ZXCommonRecordLogProv Class" for "CZXCommonRecordLogProv".
std::wstring CoclassHelpString(LPCWSTR class_name);

// The library `libid` describing `coclasses`, in their order.
zx::com::TypeLibraryDescription DescribeTypeLibrary(REFGUID libid,
                                                    std::span<const CoclassEntry> coclasses);

// "1.0": the version key of the library's registry entries.
std::wstring TypeLibraryVersionText();

}  // namespace zx::resources
