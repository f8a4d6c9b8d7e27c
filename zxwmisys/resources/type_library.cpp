#include "zxwmisys/resources/type_library.h"

namespace zx::resources {

std::wstring CoclassHelpString(LPCWSTR class_name) {
  const std::wstring name = class_name == nullptr ? L"" : class_name;
  return (name.empty() ? name : name.substr(1)) + L" Class";
}

zx::com::TypeLibraryDescription DescribeTypeLibrary(REFGUID libid,
                                                    std::span<const CoclassEntry> coclasses) {
  zx::com::TypeLibraryDescription library;
  library.libid = libid;
  library.major_version = kTypeLibraryMajorVersion;
  library.minor_version = kTypeLibraryMinorVersion;
  library.lcid = 0;
  library.name = kTypeLibraryName;
  library.help_string = kTypeLibraryHelpString;
  for (const CoclassEntry& entry : coclasses) {
    library.coclasses.push_back(
        {entry.clsid, entry.class_name, CoclassHelpString(entry.class_name)});
  }
  return library;
}

std::wstring TypeLibraryVersionText() {
  return std::to_wstring(kTypeLibraryMajorVersion) + L"." +
         std::to_wstring(kTypeLibraryMinorVersion);
}

}  // namespace zx::resources
