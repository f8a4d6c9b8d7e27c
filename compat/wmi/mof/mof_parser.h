// The MOF compiler front end: text in, syntax tree out (compat/wmi/mof/mof_ast.h).
//
// Takes any bytes without preconditions. The input size, the number of
// values and the include depth are bounded; the parser does not recurse on
// the input's nesting. No exception leaves these functions: a fault comes
// back as a diagnostic "file.mof:12:5: expected ';' after property
// declaration".
//
// The subset read: `#pragma namespace` (names with a server part or whose
// first level is "root" are absolute, others lie below the current
// namespace), `#pragma include` (when allowed), other pragmas kept in the
// tree unread, qualifier declarations, classes, and instances with aliases.
// Not read: embedded `instance of` values and `#pragma` effects other than
// the two above (deleteclass, classflags, locale: kept, not acted on).
// Checked here: duplicate classes in a namespace, duplicate features,
// parameters, qualifiers and instance values, duplicate and undefined
// aliases, and class default values against their declared types.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "compat/wmi/mof/mof_ast.h"

namespace zx::wmi::mof {

struct ParseOptions {
  // Where declarations before the first `#pragma namespace` go.
  std::wstring default_namespace = L"root\\default";
  std::size_t max_input_bytes = 8u << 20;
  // Every literal and array element counts once, across included files.
  std::size_t max_values = 262144;
  std::size_t max_array_elements = 65536;
  // `#pragma include("file")`: read relative to the including file. Off for
  // text from outside (ParseMof); ParseMofFile turns it on.
  bool allow_include = false;
  int max_include_depth = 8;
};

struct Diagnostic {
  SourceLocation location;
  std::string message;
  // "file.mof:12:5: message" (line and column left out when unknown).
  std::string ToString() const;
};

struct ParseResult {
  bool ok = false;
  Document document;  // valid when ok
  Diagnostic error;   // set when !ok
  explicit operator bool() const { return ok; }
};

// MOF text (UTF-8, or UTF-16 with a byte-order mark); `file_name` names it in
// diagnostics and anchors relative includes.
ParseResult ParseMof(std::string_view text, std::string_view file_name,
                     const ParseOptions& options = {});

// Reads and compiles one file. The first form allows includes (the file
// comes from our own tree); the second takes the options as they are.
ParseResult ParseMofFile(const std::filesystem::path& path);
ParseResult ParseMofFile(const std::filesystem::path& path, const ParseOptions& options);

}  // namespace zx::wmi::mof
