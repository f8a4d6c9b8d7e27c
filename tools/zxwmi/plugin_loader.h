// Loading one of zxwmi's plugins: a shared library beside the compat
// library (the build tree's lib/, the installed lib/zxwmi) that exports one
// function returning a table of what it gives.
#pragma once

#include <string>

namespace zx::zxwmi {

// Loads `file` (or finds it already loaded) and returns the address of its
// export `entry_point`, or null with the reason in `error`. The library
// stays for the rest of the process.
void* LoadPluginEntry(const char* file, const char* entry_point, std::string* error);

// The table that the plugin's `const Table* entry_point()` returns, or null
// with the reason in `error`.
template <class Table>
const Table* LoadPluginTable(const char* file, const char* entry_point, std::string* error) {
  using Entry = const Table* (*)();
  auto entry = reinterpret_cast<Entry>(LoadPluginEntry(file, entry_point, error));
  if (entry == nullptr) return nullptr;
  const Table* table = entry();
  if (table == nullptr) *error = std::string(file) + " gives no table from " + entry_point;
  return table;
}

}  // namespace zx::zxwmi
