// The indication subscriptions of root\interop as stored under the state
// root: filters, listener destinations and the subscriptions that tie them,
// in one registry value (HKLM\SOFTWARE\ZXWmiSys\Interop, "Subscriptions",
// a JSON document), so that they outlive a restart and every process on
// the root sees the same ones. Changes are made under a named mutex, read,
// changed and written back at once.
//
// A process that acts on the subscriptions (zxcimd's delivery) registers a
// listener to hear of every change made in the process, and an applier
// that puts a creation or deletion of a subscription into effect before it
// is answered: a subscription runs (or its creator learns that it cannot)
// once it is made, and delivers nothing once it is deleted.
//
// Temporary subscriptions: a subscription may have a duration (it is
// removed when the duration has run out without a renewal) and the policy
// to be removed when its destination fails for good. A subscription that
// the server removes so takes with it its destination when that is
// transient, and then the filter too, when no other subscription uses
// them: a transient destination marks the three as made for one use.
#pragma once

#include <cstdint>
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

// PersistenceType of a destination.
inline constexpr std::uint16_t kPermanent = 2;
inline constexpr std::uint16_t kTransient = 3;

struct Destination {
  std::wstring system_name;
  std::wstring name;
  std::wstring url;
  std::uint16_t persistence = kPermanent;
  // Made by a client on this host through the service's local socket: a
  // loopback address is allowed (interop_destination.h).
  bool loopback_allowed = false;
  std::wstring creator;  // the user who made it
};

// OnFatalErrorPolicy of a subscription.
inline constexpr std::uint16_t kIgnoreFatalErrors = 2;
inline constexpr std::uint16_t kRemoveOnFatalError = 4;

struct Subscription {
  std::wstring filter;       // the filter's name
  std::wstring destination;  // the destination's name
  std::wstring creator;      // the user whose rights the deliveries run with
  std::uint16_t on_fatal_error = kIgnoreFatalErrors;
  std::uint64_t duration_seconds = 0;  // 0: no end
  // When the duration runs out, in milliseconds since the epoch of the
  // clock's Now(); 0 without a duration. A renewal sets it anew.
  std::int64_t expires_ms = 0;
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

// The process's applier: brings what runs in line with the store and
// answers whether `made` (the subscription just stored; null after a
// deletion) runs. Empty: none, nothing runs subscriptions here.
using SubscriptionApplier = std::function<HRESULT(const Subscription* made)>;
void SetSubscriptionApplier(SubscriptionApplier applier);
// S_OK without an applier.
HRESULT ApplySubscriptions(const Subscription* made);

// Removes the subscriptions `which` selects, as the server removes them:
// with their transient destinations and those destinations' filters when
// no remaining subscription uses them. The number removed.
std::size_t RemoveSubscriptions(Store& store,
                                const std::function<bool(const Subscription&)>& which);

// Milliseconds since the epoch, by the replaceable clock.
std::int64_t NowMilliseconds();

// Names compare ignoring case, as CIM key values of string type do here.
bool SameName(std::wstring_view a, std::wstring_view b);

}  // namespace zx::cimom::interop
