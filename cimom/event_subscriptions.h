// The subscriptions of event queries and the polling that serves them.
//
// Each subscription has a poller thread that enumerates the watched class
// (with the classes derived from it) every WITHIN interval and compares
// what it finds with the previous poll, instance by instance under their
// paths: a new path is a creation, a path gone a deletion, an instance
// whose values differ a modification. The first poll, made before Subscribe
// returns, only sets the baseline (and a class that cannot be read is
// refused then with the enumeration's code). Enumerations are served by the providers' caches: a
// provider that found nothing new hands out the very objects of its last answer, and those are
// recognised by identity without comparing a value, so a poll of an unchanged class costs about one
// cached enumeration. (A provider must therefore never change an object it has handed out; the
// provider frame spawns new ones when it rebuilds.)
//
// Writes that go through the object manager wake the pollers of their
// namespace at once, and a deletion is recorded before the write returns,
// so that an instance deleted and created again between two polls is seen
// as a deletion and a creation, not a modification.
//
// Each event that satisfies the query's condition (and, for a SELECT list,
// projected onto it) goes to the subscriber's sink with Indicate, one event
// a call, in order. A failed Indicate (a client gone: an enumerator
// released) ends the subscription. Cancel and Shutdown end a subscription
// with SetStatus (WBEM_E_CALL_CANCELLED, WBEM_E_SHUTTING_DOWN).
//
// Work is bounded: intervals have a minimum (event_query.h), and the number
// of subscriptions per client user and in all are capped
// (WBEM_E_QUOTA_VIOLATION beyond).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cimom/event_query.h"
#include "compat/com/com_ptr.h"
#include "compat/wmi/interfaces.h"
#include "compat/wmi/object_path_text.h"

namespace zx::cimom {

struct Call;

struct EventLimits {
  std::size_t per_client = 16;
  std::size_t total = 256;
};

// Counters for whoever reports on the service.
struct EventCounters {
  std::uint64_t polls = 0;
  std::uint64_t failed_polls = 0;
  std::uint64_t events = 0;  // delivered to a subscriber's sink
};

class EventSubscriptions {
 public:
  // Enumerates every instance of the class (deep) for `call`, checking the
  // caller's right to read first.
  using Poll = std::function<HRESULT(const Call& call, const wmi::ClassDefinition& target,
                                     const std::function<HRESULT(LONG, IWbemClassObject**)>&)>;

  EventSubscriptions(Poll poll, std::wstring server, EventLimits limits = {});
  ~EventSubscriptions();
  EventSubscriptions(const EventSubscriptions&) = delete;
  EventSubscriptions& operator=(const EventSubscriptions&) = delete;

  // Starts a subscription of `call` (its namespace, context and caller) for
  // `query`, delivering to `sink`. WBEM_E_QUOTA_VIOLATION over a cap,
  // WBEM_E_SHUTTING_DOWN after Shutdown. With `probe`, an empty Indicate
  // after every poll asks whether the sink still has a reader (an
  // enumerator's sink answers WBEM_E_CALL_CANCELLED once it has none), so
  // that a subscription whose client left ends without waiting for an
  // event.
  HRESULT Subscribe(const Call& call, const std::shared_ptr<const EventQuery>& query,
                    com::ComPtr<IWbemObjectSink> sink, bool probe = false);
  // Ends the subscriptions delivering to `sink`; WBEM_E_NOT_FOUND when
  // there is none. May be called from inside the sink's Indicate.
  HRESULT Cancel(IWbemObjectSink* sink);

  // One poll of the subscriptions delivering to `sink`, now, on this
  // thread (their pollers go on as well): for benchmarks and for tests
  // that must not wait for an interval. WBEM_E_NOT_FOUND without such a
  // subscription, else the poll's outcome.
  HRESULT PollNow(IWbemObjectSink* sink);

  // A write in `name_space` went through the object manager: poll now.
  void NoteWrite(std::wstring_view name_space);
  // The instance at `path` in `name_space` was deleted through the object
  // manager: deletion events now, then a poll.
  void NoteDeleted(std::wstring_view name_space, const wmi::ObjectPath& path);

  // Ends every subscription and refuses new ones.
  void Shutdown();

  std::size_t Active() const;
  EventCounters Counters() const;

 private:
  struct Subscription;

  void PollLoop(const std::shared_ptr<Subscription>& subscription);
  // WBEM_E_CALL_CANCELLED when the subscriber is gone, a poll's failure, or
  // success.
  HRESULT PollOnce(Subscription& subscription);
  void Finish(const std::shared_ptr<Subscription>& subscription, HRESULT status);
  void Reap();

  Poll poll_;
  std::wstring server_;
  EventLimits limits_;
  mutable std::mutex mutex_;
  bool shut_down_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Subscription>> active_;
  std::vector<std::thread> finished_;  // poller threads still to join
  std::atomic<std::uint64_t> polls_{0};
  std::atomic<std::uint64_t> failed_polls_{0};
  std::atomic<std::uint64_t> events_{0};
};

}  // namespace zx::cimom
