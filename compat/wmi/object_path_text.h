// Object path text: the parser and writer behind the path object, the object
// manager's routing and the association code.
//
// Grammar read (DMTF DSP0004, object paths in the WMI dialect):
//
//   path       := [server-part] [namespaces] [':' relpath] | relpath
//   server     := '\\' NAME | '//' NAME           (either slash kind)
//   namespaces := NAME { ('\' | '/') NAME }
//   relpath    := CLASS [ '=@' | '=' value | '.' key { ',' key } ]
//   key        := NAME '=' value
//   value      := '"' chars '"' | "'" chars "'" | integer | TRUE | FALSE
//
// Choices where the platform's documentation says nothing firm:
// - Blanks are ignored around the whole text, around '=' and ',' in the key
//   list and after the class name (`Class.A = 1 , B = "x"`); nowhere else.
// - Values may be quoted with " or '; the writer always uses ".
// - The unnamed key `Class="v"` (the platform's "implicit key") gives one
//   key with an empty name; it cannot be mixed with named keys.
// - Integers are decimal only (no 0x, no '+'); real numbers are no key
//   values. A key named twice is kept twice, in order (callers let the last
//   one win).
// - Server names are host names, IPv4 addresses, "." or a bracketed IPv6
//   address; "." is not resolved here.
//
// Inside a quoted value a backslash escapes the next character; the writer
// escapes '"' and '\' the same way, so a reference held as a key value
// round-trips. The parser takes any text without preconditions: bad text
// gets WBEM_E_INVALID_OBJECT_PATH, never a crash, and its work is bounded by
// the limits below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compat/com/types.h"

namespace zx::wmi {

// CIM type numbers a path key reports (same values as the CIM type table).
inline constexpr int kPathCimSint32 = 3;
inline constexpr int kPathCimString = 8;
inline constexpr int kPathCimBoolean = 11;
inline constexpr int kPathCimUint32 = 19;
inline constexpr int kPathCimSint64 = 20;
inline constexpr int kPathCimUint64 = 21;
inline constexpr int kPathCimReference = 102;

// Limits on hostile text.
inline constexpr std::size_t kMaxObjectPathLength = 32768;  // characters
inline constexpr std::size_t kMaxPathKeys = 256;
inline constexpr std::size_t kMaxPathNamespaces = 64;

enum class PathKeyKind {
  String,       // quoted value; `text` holds it unescaped
  SignedInt,    // negative integer; `sint` holds it
  UnsignedInt,  // non-negative integer; `uint` holds it (and `sint` when it fits)
  Boolean,      // TRUE or FALSE; `boolean` holds it
  Reference,    // an object path as value (built by callers; written quoted)
};

struct PathKey {
  std::wstring name;  // empty for the unnamed single-key form Class="v"
  PathKeyKind kind = PathKeyKind::String;
  std::wstring text;  // String/Reference: the value; numbers: decimal text;
                      // Boolean: "TRUE" or "FALSE"
  std::int64_t sint = 0;
  std::uint64_t uint = 0;
  bool boolean = false;
  int cim_type = kPathCimString;  // the CIM type the key reports

  static PathKey String(std::wstring name, std::wstring value);
  static PathKey Reference(std::wstring name, std::wstring path);
  static PathKey Signed(std::wstring name, std::int64_t value);
  static PathKey Unsigned(std::wstring name, std::uint64_t value);
  static PathKey Boolean(std::wstring name, bool value);

  bool operator==(const PathKey&) const = default;
};

// The CIM type an unquoted integer reports, by its range (the platform
// publishes no rule for this; ours takes the smallest of these that holds it):
// non-negative values up to INT32_MAX are sint32, up to UINT32_MAX uint32,
// up to INT64_MAX sint64, above that uint64; negative values are sint32 when
// they fit 32 bits, otherwise sint64.
int IntegerKeyCimType(bool negative, std::uint64_t magnitude);

struct ObjectPath {
  std::wstring server;                   // empty when the path names none
  std::vector<std::wstring> namespaces;  // {"root", "QRT"}
  std::wstring class_name;               // empty for a namespace-only path
  std::vector<PathKey> keys;             // in the order written
  bool singleton = false;                // Class=@

  bool HasServer() const { return !server.empty(); }
  bool IsNamespaceOnly() const { return class_name.empty() && !namespaces.empty(); }
  bool IsClassPath() const { return !class_name.empty() && keys.empty() && !singleton; }
  bool IsInstancePath() const { return !class_name.empty() && (singleton || !keys.empty()); }
  // The namespace as one text: "root\QRT".
  std::wstring NamespaceText() const;

  bool operator==(const ObjectPath&) const = default;
};

// Parses path text into *out (replaced on success, left untouched on
// failure). S_OK, WBEM_E_INVALID_OBJECT_PATH for bad text, E_POINTER for a
// null out. The second form also gives a one-line reason for a person.
HRESULT ParseObjectPath(std::wstring_view text, ObjectPath* out);
HRESULT ParseObjectPath(std::wstring_view text, ObjectPath* out, std::wstring* error);

// Splits a namespace text such as "root\QRT" or "//./root/QRT" into its
// components (a server prefix is dropped). False for an empty or bad name.
bool SplitNamespace(std::wstring_view text, std::vector<std::wstring>* out);

// "\\SERVER\root\QRT:Class.Key="v"" with server and namespace when present
// (the server only in front of a namespace).
std::wstring FormatObjectPath(const ObjectPath& path);
// "Class.Key="v",Key2=5", "Class=@", "Class".
std::wstring FormatRelativePath(const ObjectPath& path);
// One key's value as written in a path: quoted text, decimal, TRUE/FALSE.
std::wstring FormatPathKeyValue(const PathKey& key);
// Adds double quotes and escapes '"' and '\' with a backslash.
std::wstring QuotePathValue(std::wstring_view value);

// Same object: server, namespaces, class and key names compared ignoring
// case, key values exactly (integers by value), keys in any order.
bool SameObjectPath(const ObjectPath& a, const ObjectPath& b);

}  // namespace zx::wmi
