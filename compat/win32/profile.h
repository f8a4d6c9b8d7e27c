// Reading ini files ("profiles").
//
// The file is found through the file layer's path mapping (files.h:
// MapPath), so "C:\Program Files\ZXWBEM\ciminfo.ini" lies inside the state
// root; a name without a folder is looked for in the Windows folder, as on
// the original platform. Its text is UTF-16LE when it starts with that
// byte-order mark (also UTF-16BE and UTF-8 with theirs), else ANSI
// (Windows-1252). Lines end with LF, CR LF or CR.
//
// Reading rules:
//  - "[name]" starts a section; a line whose first non-blank character is
//    ';' is a comment; "key=value" is an entry; lines before the first
//    section are ignored; a line without '=' inside a section is a key with
//    an empty value;
//  - section and key names ignore case and surrounding blanks; the first
//    section of a name and the first key of a name within it count;
//  - a value loses its surrounding blanks, then one pair of matching
//    surrounding quotes (" or ');
//  - a missing file, section or key gives the default text without its
//    trailing blanks (a null default: empty).
#pragma once

#include "compat/com/types.h"

// Copies the value (or default) into the buffer, cut to nSize - 1
// characters and a NUL, and returns the count copied. A null lpAppName asks
// for the file's section names, a null lpKeyName for the section's key
// names: each name NUL-terminated and the list ended by one more NUL; the
// count excludes that last NUL, and a list cut short returns nSize - 2.
// A missing file sets ERROR_FILE_NOT_FOUND.
DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                               LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
