// The object-path parser served under CLSID_WbemDefPath: IWbemPath and
// IWbemPathKeyList over the text parser of object_path_text.h.
//
// Text comes out by the buffer protocol of interfaces.h. Choices where the
// interface leaves room, as made here:
//  - SetText takes WBEMPATH_CREATE_ACCEPT_ALL, ACCEPT_RELATIVE (refuses a
//    path naming a server or namespace) or ACCEPT_ABSOLUTE (refuses one
//    without), optionally with WBEMPATH_TREAT_SINGLE_IDENT_AS_NS; a mode
//    without any ACCEPT bit is WBEM_E_INVALID_PARAMETER. Text that does not
//    parse gives WBEM_E_INVALID_OBJECT_PATH and leaves the parser as it was.
//  - GetText flags: 0 gives the namespace and the relative path without the
//    server, WBEMPATH_GET_SERVER_TOO the whole path, GET_RELATIVE_ONLY,
//    GET_SERVER_AND_NAMESPACE_ONLY, GET_NAMESPACE_ONLY their parts,
//    GET_ORIGINAL the text given to SetText (the composed path when none).
//  - GetServer without a server and GetClassName without a class give
//    WBEM_E_NOT_AVAILABLE; GetKeyList without a class WBEM_E_NOT_AVAILABLE.
//  - A key list is a live view of its path: changes through either show in
//    both. GetKey2 with a null name buffer reports the length needed and
//    leaves the value and type alone; integer values come as VT_I4, VT_UI4,
//    VT_I8 or VT_UI8 after the CIM type reported (see path_keys.h).
//  - IWbemPathKeyList::GetText with WBEMPATH_QUOTEDTEXT writes
//    'Key="v",Key2=5' as a path does, without it the values unquoted; a
//    singleton writes "@".
#pragma once

#include "compat/wmi/interfaces.h"

namespace zx::wmi {

// A new, empty parser (what CoCreateInstance of CLSID_WbemDefPath gives).
HRESULT CreatePathParser(IWbemPath** out);

}  // namespace zx::wmi
