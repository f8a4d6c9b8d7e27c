// The module's string table: texts 100 to 154 in US English (language
// 1033), exported under the symbol LoadStringW looks for
// (compat/win32/resources.h). Number 138 is not used.
#pragma once

#include "compat/win32/resources.h"

inline constexpr UINT kZxFirstStringId = 100;
inline constexpr UINT kZxLastStringId = 154;

extern "C" __attribute__((visibility("default"))) const ZxStringResourceTable zx_string_resources;
