// The indication subscriptions of root\interop as stored under the state
// root: filters, listener destinations and the subscriptions that tie them,
// in one registry value (HKLM\SOFTWARE\ZXWmiSys\Interop, "Subscriptions",
// a JSON document), so that they outlive a restart and every process on
// the root sees the same ones. Changes are made under a named mutex, read,
// changed and written back at once.
//
// A process that acts on the subscriptions (zxcimd's delivery) registers a
// listener to hear of every change made in the process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "compat/com/types.h"

namespace zx::cimom::interop {

struct Filter {
  std::wstring system_name;
  std::wstring name;
  std::wstring query;
  std::wstring query_language;
  std::wstring source_namespace;
};

struct Destination {
  std::wstring system_name;
  std::wstring name;
  std::wstring url;
};

struct Subscription {
  std::wstring filter;       // the filter's name
  std::wstring destination;  // the destination's name
  std::wstring creator;      // the user whose rights the deliveries run with
};

struct Store {
  std::vector<Filter> filters;
  std::vector<Destination> destinations;
  std::vector<Subscription> subscriptions;
};

// WBEM_E_FAILED when the registry cannot be read or holds no valid
// document (an absent value is an empty store).
HRESULT Load(Store* out);
// Runs `change` on the stored document and writes the result back when it
// succeeds, all under the store's mutex; then tells the listener.
HRESULT Change(const std::function<HRESULT(Store&)>& change);

// The process's listener of changes (empty: none).
void SetChangeListener(std::function<void()> listener);

// Names compare ignoring case, as CIM key values of string type do here.
bool SameName(std::wstring_view a, std::wstring_view b);

}  // namespace zx::cimom::interop
