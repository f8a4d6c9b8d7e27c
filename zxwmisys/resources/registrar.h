// The registrar: runs the module's registry scripts (*.rgs) to write or
// remove its COM registration.
//
// Script language, the part of the registrar-script format the module's
// scripts use:
//
//   HKCR                                     root: HKCR, HKEY_CLASSES_ROOT,
//   {                                              HKLM, HKEY_LOCAL_MACHINE
//     NoRemove AppID                         a key that is never removed
//     {
//       '%APPID%' = s 'ZXWmiSys'             a key with its default value
//       ForceRemove 'Name' = s 'x'           removed with everything below
//       {                                    it before it is written again
//         val ThreadingModel = s 'both'      a named value (s text,
//       }                                    d number: decimal or 0x hex)
//     }
//   }
//
// Names and data are bare words (no blanks, braces, '=' or quotes) or
// quoted with ' ('' stands for one quote). Keywords (NoRemove, ForceRemove,
// val, s, d) are bare words and ignore case. %NAME% in a name or in data is
// replaced by the value given for NAME (names ignore case), %% by %.
//
// Registering creates or opens every key, sets its values, and first
// removes a ForceRemove key with everything below it. Unregistering
// removes ForceRemove keys with everything below them; other keys after
// their scripted subkeys, and only when nothing else remains beneath them
// (so that entries others put there survive); NoRemove keys stay, their
// scripted subkeys and named values are removed. Keys or values already
// gone are no error, so unregistering twice succeeds.
//
// A script is parsed whole before anything is written: text that does not
// parse, or names a replacement that was not given, changes nothing and
// gives kScriptError. Registry failures give HRESULT_FROM_WIN32 of their
// status; what was written before the failure stays.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "compat/com/hresult.h"

namespace zx::resources {

// ERROR_INVALID_DATA: the script text is not valid.
inline constexpr HRESULT kScriptError = HRESULT_FROM_WIN32(13);

class RegistrarReplacements {
 public:
  // Adds NAME or replaces its value.
  void Add(std::wstring name, std::wstring value);
  // The value of NAME (ignoring case), null when none was given.
  const std::wstring* Find(std::wstring_view name) const;

 private:
  std::vector<std::pair<std::wstring, std::wstring>> entries_;
};

HRESULT RegisterScript(std::wstring_view script, const RegistrarReplacements& replacements);
HRESULT UnregisterScript(std::wstring_view script, const RegistrarReplacements& replacements);

}  // namespace zx::resources
