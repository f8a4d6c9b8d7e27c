// zxcimd's delivery of indications: every subscription of root\interop
// (cimom/providers/interop_store.h) becomes an event subscription on the
// object manager, run with the rights of the user who made it, and every
// event it selects is exported to the subscription's listener destination
// as a CIM-XML ExportIndication request (EXPMETHODCALL, HTTP or HTTPS
// POST with CIMExport: MethodRequest).
//
// Each destination has a queue and one sender thread, so indications reach
// a listener in the order they were noticed, and a slow or dead listener
// holds up nobody but itself. A failed export (no connection, no answer in
// time, an answer other than 2xx) is tried again `retry_attempts` times,
// `retry_interval` apart, and then given up (counted as failed). A queue
// that is full drops its oldest indication (counted as dropped). Every
// connection goes to an address checked as interop_destination.h says,
// resolved just before; redirects are never followed.
//
// The subscriptions are read from the store at start, whenever this
// process changes them, and every `resync` (changes made by another
// process on the root). A subscription made in this process starts before
// its creation is answered (so an event right after it is delivered, and
// one over its creator's cap is refused), and one deleted in this process
// is ended before its deletion is answered (indications already queued
// for its destination still go out). Temporary subscriptions are
// removed here (interop_store.h): one whose SubscriptionDuration ran out
// without a renewal, at that moment, and one with OnFatalErrorPolicy
// Remove once an indication for its destination was given up.
//
// Loopback destinations: all local addresses with `allow_local`; else a
// destination that a client made through the local socket may be on the
// loopback interface (interop_destination.h), and no other.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cimom/object_manager.h"
#include "cimom/providers/interop_store.h"

namespace zx::cimxml {

struct DeliveryOptions {
  unsigned retry_attempts = 3;
  std::chrono::milliseconds retry_interval{20000};
  std::size_t queue_limit = 1000;  // indications waiting per destination
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds io_timeout{10000};
  std::chrono::milliseconds resync{5000};
  bool allow_local = false;
  // For https destinations: the certificates to verify the listener with
  // (PEM); empty: the system's.
  std::string ca_file;
};

// What happened to the indications of one destination (or of all).
struct DeliveryCounters {
  std::uint64_t delivered = 0;
  std::uint64_t failed = 0;   // given up after every attempt
  std::uint64_t dropped = 0;  // pushed out of a full queue
  std::uint64_t retries = 0;
  std::uint64_t queued = 0;  // waiting now
};

class IndicationDelivery {
 public:
  IndicationDelivery(cimom::ObjectManager& manager, DeliveryOptions options);
  ~IndicationDelivery();
  IndicationDelivery(const IndicationDelivery&) = delete;
  IndicationDelivery& operator=(const IndicationDelivery&) = delete;

  // Starts the subscriptions of the store and the resync thread.
  void Start();
  // Ends the subscriptions and the senders (queued indications are lost).
  void Stop();

  // Counters by destination name, and their sum.
  std::map<std::wstring, DeliveryCounters> PerDestination() const;
  DeliveryCounters Totals() const;
  // Subscriptions delivering now.
  std::size_t ActiveSubscriptions() const;

  class Sender;
  class Sink;

 private:
  void Sync();
  void ResyncLoop();
  // Removes from the store the subscriptions whose time ran out or whose
  // destination failed under the Remove policy.
  void RemoveEnded();
  HRESULT ApplyNow(const cimom::interop::Subscription* made);
  void NoteGivenUp(const std::wstring& destination);

  cimom::ObjectManager& manager_;
  DeliveryOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool sync_asked_ = false;
  std::thread resync_;
  std::mutex sync_mutex_;            // one Sync at a time
  std::int64_t next_expiry_ms_ = 0;  // the earliest expiry (0: none)
  std::set<std::wstring> given_up_;  // folded destination names, since the last sync
  std::map<std::wstring, std::shared_ptr<Sender>> senders_;  // folded destination name
  struct Running;
  std::map<std::wstring, std::shared_ptr<Running>> running_;  // folded filter|destination
  std::map<std::wstring, HRESULT> refused_;                   // reported once each
  std::map<std::wstring, DeliveryCounters> retired_;          // senders gone
};

}  // namespace zx::cimxml
