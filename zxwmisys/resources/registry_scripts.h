// The module's registry scripts, the resources of type "REGISTRY" (the
// *.rgs files of this folder, built into the module as text).
#pragma once

#include "compat/com/types.h"

namespace zx::resources {

// The AppID script (ZXWmiSys.rgs), run with the replacement APPID.
inline constexpr UINT kAppIdScriptId = 101;
// One class's entries (ProviderClass.rgs), run once per class with
// PROGID, VIPROGID, DESCRIPTION, CLSID, MODULE, LIBID and APPID.
inline constexpr UINT kProviderClassScriptId = 102;
// The type library's entries (TypeLibrary.rgs), with LIBID, LIBVERSION,
// LIBHELPSTRING, MODULE and HELPDIR.
inline constexpr UINT kTypeLibraryScriptId = 103;

// The text of script `id`, null for an unknown number.
const wchar_t* RegistryScript(UINT id);

}  // namespace zx::resources
