#include "cimom/event_subscriptions.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <unordered_map>

#include "cimom/engine.h"
#include "cimom/object_query.h"
#include "cimom/system_classes.h"
#include "compat/com/variant.h"
#include "compat/win32/clock.h"
#include "compat/win32/security.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/names.h"

namespace zx::cimom {

namespace {

using com::ComPtr;
using com::Variant;

// FILETIME of 1970-01-01: 100-nanosecond units since 1601-01-01.
constexpr std::uint64_t kUnixEpochAsFiletime = 116444736000000000ull;
// Longest single wait of a poller, so that a replaced clock is noticed.
constexpr std::chrono::milliseconds kLongestWait{1000};

std::uint64_t FiletimeNow() {
  const auto since = platform::CurrentClock().Now().time_since_epoch();
  const auto units = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
  return kUnixEpochAsFiletime + static_cast<std::uint64_t>(units);
}

// The identity of an instance across polls: its relative path, folded.
bool InstanceKey(IWbemClassObject* object, std::wstring* key) {
  wmi::ObjectPath path;
  if (FAILED(wmi::GetObjectPath(object, &path))) return false;
  path.server.clear();
  path.namespaces.clear();
  *key = FoldName(wmi::FormatRelativePath(path));
  return true;
}

}  // namespace

struct EventSubscriptions::Subscription {
  std::uint64_t id = 0;
  std::wstring client;  // folded user name
  Call call;
  std::shared_ptr<const EventQuery> query;
  ComPtr<IWbemObjectSink> sink;
  ComPtr<IWbemClassObject> creation;
  ComPtr<IWbemClassObject> deletion;
  ComPtr<IWbemClassObject> modification;
  std::shared_ptr<Projection> projection;
  bool probe = false;
  std::thread thread;

  // Guards the flags.
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  bool wake = false;
  bool finished = false;  // the sink has had its SetStatus
  std::uint64_t deletions_noted = 0;

  // Guards the snapshot and orders the deliveries.
  std::mutex state_mutex;
  bool baseline = false;
  std::unordered_map<std::wstring, ComPtr<IWbemClassObject>> by_key;
  std::unordered_map<IWbemClassObject*, std::wstring> key_of;

  bool StillWanted() const { return !probe || SUCCEEDED(sink->Indicate(0, nullptr)); }

  enum class Kind { kCreation, kDeletion, kModification };
  bool Wants(Kind kind) const {
    switch (query->kind) {
      case InstanceEventKind::kCreation:
        return kind == Kind::kCreation;
      case InstanceEventKind::kDeletion:
        return kind == Kind::kDeletion;
      case InstanceEventKind::kModification:
        return kind == Kind::kModification;
      case InstanceEventKind::kOperation:
        return true;
    }
    return false;
  }

  // Builds, filters and delivers one event; false when the subscriber is
  // gone. Runs under state_mutex.
  bool Emit(Kind kind, IWbemClassObject* target, IWbemClassObject* previous,
            const std::wstring& server, std::atomic<std::uint64_t>& delivered) {
    if (!Wants(kind)) return true;
    IWbemClassObject* event_class = kind == Kind::kCreation   ? creation.Get()
                                    : kind == Kind::kDeletion ? deletion.Get()
                                                              : modification.Get();
    ComPtr<IWbemClassObject> event;
    if (event_class == nullptr || FAILED(event_class->SpawnInstance(0, &event))) return true;
    Variant target_value(static_cast<IUnknown*>(target));
    event->Put(L"TargetInstance", 0, &target_value, 0);
    if (kind == Kind::kModification && previous != nullptr) {
      Variant previous_value(static_cast<IUnknown*>(previous));
      event->Put(L"PreviousInstance", 0, &previous_value, 0);
    }
    Variant time(std::wstring_view(std::to_wstring(FiletimeNow())));
    event->Put(L"TIME_CREATED", 0, &time, 0);
    wmi::SetObjectLocation(event.Get(), server, call.name_space->name());
    if (!wmi::Matches(query->wql, ObjectLookup(event.Get(), call.name_space))) return true;
    ComPtr<IWbemClassObject> result = event;
    if (projection && FAILED(projection->Apply(event.Get(), std::addressof(result)))) return true;
    IWbemClassObject* batch[1] = {result.Get()};
    if (FAILED(sink->Indicate(1, batch))) return false;
    ++delivered;
    return true;
  }
};

EventSubscriptions::EventSubscriptions(Poll poll, std::wstring server, EventLimits limits)
    : poll_(std::move(poll)), server_(std::move(server)), limits_(limits) {}

EventSubscriptions::~EventSubscriptions() { Shutdown(); }

HRESULT EventSubscriptions::Subscribe(const Call& call,
                                      const std::shared_ptr<const EventQuery>& query,
                                      ComPtr<IWbemObjectSink> sink, bool probe) {
  if (!query || !sink || call.name_space == nullptr) return WBEM_E_INVALID_PARAMETER;
  Reap();
  auto subscription = std::make_shared<Subscription>();
  subscription->client = FoldName(call.caller ? call.caller->user : std::wstring());
  subscription->call = call;
  subscription->call.flags = 0;
  subscription->query = query;
  subscription->sink = std::move(sink);
  subscription->probe = probe;
  const NamespaceSchema& schema = *call.name_space;
  const struct {
    std::wstring_view name;
    ComPtr<IWbemClassObject>* slot;
  } classes[] = {
      {kInstanceCreationEventClass, std::addressof(subscription->creation)},
      {kInstanceDeletionEventClass, std::addressof(subscription->deletion)},
      {kInstanceModificationEventClass, std::addressof(subscription->modification)},
  };
  for (const auto& entry : classes) {
    const auto definition = schema.FindClassShared(entry.name);
    if (!definition) return WBEM_E_INVALID_CLASS;
    if (const HRESULT hr = wmi::CreateClassObject(definition, entry.slot->ReleaseAndGetAddressOf());
        FAILED(hr))
      return hr;
  }
  if (!query->wql.select_all) {
    subscription->projection = std::make_shared<Projection>(query->wql.properties);
  }
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return WBEM_E_SHUTTING_DOWN;
    if (active_.size() >= limits_.total) return WBEM_E_QUOTA_VIOLATION;
    const auto own = std::count_if(active_.begin(), active_.end(), [&](const auto& entry) {
      return entry.second->client == subscription->client;
    });
    if (static_cast<std::size_t>(own) >= limits_.per_client) return WBEM_E_QUOTA_VIOLATION;
    subscription->id = next_id_++;
    active_.emplace(subscription->id, subscription);
  }
  // The baseline is taken before the call returns, so that every change
  // after it is seen, and a class that cannot be read is refused now.
  HRESULT baseline = WBEM_S_NO_ERROR;
  {
    std::optional<platform::ScopedCallContext> scope;
    if (!platform::CurrentCallContext()) scope.emplace(subscription->call.caller);
    baseline = PollOnce(*subscription);
  }
  std::lock_guard lock(mutex_);
  if (FAILED(baseline) || active_.count(subscription->id) == 0) {
    active_.erase(subscription->id);
    return FAILED(baseline) ? baseline : WBEM_E_SHUTTING_DOWN;
  }
  subscription->thread = std::thread([this, subscription] { PollLoop(subscription); });
  return WBEM_S_NO_ERROR;
}

HRESULT EventSubscriptions::Cancel(IWbemObjectSink* sink) {
  std::vector<std::shared_ptr<Subscription>> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = active_.begin(); it != active_.end();) {
      if (it->second->sink.Get() == sink) {
        ended.push_back(it->second);
        it = active_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (ended.empty()) return WBEM_E_NOT_FOUND;
  for (const auto& subscription : ended) Finish(subscription, WBEM_E_CALL_CANCELLED);
  Reap();
  return WBEM_S_NO_ERROR;
}

HRESULT EventSubscriptions::PollNow(IWbemObjectSink* sink) {
  std::vector<std::shared_ptr<Subscription>> found;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, subscription] : active_) {
      if (subscription->sink.Get() == sink) found.push_back(subscription);
    }
  }
  if (found.empty()) return WBEM_E_NOT_FOUND;
  HRESULT result = WBEM_S_NO_ERROR;
  for (const auto& subscription : found) {
    std::optional<platform::ScopedCallContext> scope;
    if (!platform::CurrentCallContext()) scope.emplace(subscription->call.caller);
    if (const HRESULT hr = PollOnce(*subscription); FAILED(hr)) result = hr;
  }
  return result;
}

void EventSubscriptions::NoteWrite(std::wstring_view name_space) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, subscription] : active_) {
    if (!wmi::NamesEqual(subscription->call.name_space->name(), name_space)) continue;
    std::lock_guard flags(subscription->mutex);
    subscription->wake = true;
    subscription->changed.notify_all();
  }
}

void EventSubscriptions::NoteDeleted(std::wstring_view name_space, const wmi::ObjectPath& path) {
  wmi::ObjectPath relative = path;
  relative.server.clear();
  relative.namespaces.clear();
  const std::wstring key = FoldName(wmi::FormatRelativePath(relative));
  std::vector<std::shared_ptr<Subscription>> watching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, subscription] : active_) {
      if (wmi::NamesEqual(subscription->call.name_space->name(), name_space)) {
        watching.push_back(subscription);
      }
    }
  }
  for (const auto& subscription : watching) {
    bool gone = false;
    {
      std::lock_guard state(subscription->state_mutex);
      {
        std::lock_guard flags(subscription->mutex);
        ++subscription->deletions_noted;
        subscription->wake = true;
        subscription->changed.notify_all();
      }
      const auto it = subscription->by_key.find(key);
      if (it == subscription->by_key.end()) continue;
      const ComPtr<IWbemClassObject> old = it->second;
      subscription->key_of.erase(old.Get());
      subscription->by_key.erase(it);
      gone =
          !subscription->Emit(Subscription::Kind::kDeletion, old.Get(), nullptr, server_, events_);
    }
    if (gone) {
      std::lock_guard lock(mutex_);
      active_.erase(subscription->id);
    }
    if (gone) Finish(subscription, WBEM_E_CALL_CANCELLED);
  }
}

void EventSubscriptions::Shutdown() {
  std::map<std::uint64_t, std::shared_ptr<Subscription>> ended;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    ended.swap(active_);
  }
  for (const auto& [id, subscription] : ended) Finish(subscription, WBEM_E_SHUTTING_DOWN);
  Reap();
}

std::size_t EventSubscriptions::Active() const {
  std::lock_guard lock(mutex_);
  return active_.size();
}

EventCounters EventSubscriptions::Counters() const {
  return {polls_.load(), failed_polls_.load(), events_.load()};
}

// Stops the poller (joined later by Reap, as this may run on it) and ends
// the sink once.
void EventSubscriptions::Finish(const std::shared_ptr<Subscription>& subscription, HRESULT status) {
  bool first = false;
  {
    std::lock_guard flags(subscription->mutex);
    subscription->stop = true;
    first = !subscription->finished;
    subscription->finished = true;
    subscription->changed.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    if (subscription->thread.joinable()) finished_.push_back(std::move(subscription->thread));
  }
  if (first) subscription->sink->SetStatus(WBEM_STATUS_COMPLETE, status, nullptr, nullptr);
}

void EventSubscriptions::Reap() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    const auto self = std::this_thread::get_id();
    for (auto it = finished_.begin(); it != finished_.end();) {
      if (it->get_id() == self) {
        ++it;
        continue;
      }
      threads.push_back(std::move(*it));
      it = finished_.erase(it);
    }
  }
  for (std::thread& thread : threads) thread.join();
}

void EventSubscriptions::PollLoop(const std::shared_ptr<Subscription>& subscription) {
  Subscription& s = *subscription;
  const platform::ScopedCallContext scope(s.call.caller);
  for (;;) {
    {
      const std::uint64_t due = platform::CurrentClock().TickMilliseconds() +
                                static_cast<std::uint64_t>(s.query->interval.count());
      std::unique_lock flags(s.mutex);
      for (;;) {
        if (s.stop) return;
        if (s.wake) break;
        const std::uint64_t now = platform::CurrentClock().TickMilliseconds();
        if (now >= due) break;
        const auto remaining = std::min(std::chrono::milliseconds(due - now), kLongestWait);
        s.changed.wait_for(flags, remaining);
      }
      s.wake = false;
    }
    const HRESULT hr = PollOnce(s);
    if (hr == WBEM_E_ACCESS_DENIED || hr == WBEM_E_CALL_CANCELLED) {
      {
        std::lock_guard lock(mutex_);
        active_.erase(s.id);
      }
      Finish(subscription, hr);
      return;
    }
  }
}

HRESULT EventSubscriptions::PollOnce(Subscription& s) {
  std::uint64_t noted_before = 0;
  {
    std::lock_guard flags(s.mutex);
    noted_before = s.deletions_noted;
  }
  std::vector<ComPtr<IWbemClassObject>> objects;
  std::mutex objects_mutex;  // a provider may indicate from several threads
  const HRESULT hr =
      poll_(s.call, *s.query->target_class, [&](LONG count, IWbemClassObject** batch) {
        std::lock_guard lock(objects_mutex);
        for (LONG i = 0; i < count; ++i) objects.emplace_back(batch[i]);
        return WBEM_S_NO_ERROR;
      });
  ++polls_;
  if (FAILED(hr)) {
    // A right taken away ends the subscription; anything else is retried
    // at the next interval with the snapshot kept.
    ++failed_polls_;
    return hr;
  }
  std::lock_guard state(s.state_mutex);
  {
    std::lock_guard flags(s.mutex);
    if (s.stop) return WBEM_S_NO_ERROR;
    // A deletion recorded while the enumeration ran may not be in it: poll
    // again rather than see the instance come back.
    if (s.deletions_noted != noted_before && s.baseline) {
      s.wake = true;
      return WBEM_S_NO_ERROR;
    }
  }
  if (s.baseline && objects.size() == s.by_key.size() &&
      std::all_of(objects.begin(), objects.end(),
                  [&](const auto& object) { return s.key_of.count(object.Get()) != 0; })) {
    // The very objects of the last poll: nothing changed.
    return s.StillWanted() ? WBEM_S_NO_ERROR : WBEM_E_CALL_CANCELLED;
  }
  std::unordered_map<std::wstring, ComPtr<IWbemClassObject>> by_key;
  std::unordered_map<IWbemClassObject*, std::wstring> key_of;
  by_key.reserve(objects.size());
  key_of.reserve(objects.size());
  struct Change {
    Subscription::Kind kind;
    ComPtr<IWbemClassObject> target;
    ComPtr<IWbemClassObject> previous;
  };
  std::vector<Change> changes;
  for (const auto& object : objects) {
    std::wstring key;
    if (const auto known = s.key_of.find(object.Get()); known != s.key_of.end()) {
      key = known->second;
    } else if (!InstanceKey(object.Get(), &key)) {
      continue;  // an instance without a path cannot be followed
    } else if (s.baseline) {
      const auto old = s.by_key.find(key);
      if (old == s.by_key.end()) {
        changes.push_back({Subscription::Kind::kCreation, object, nullptr});
      } else if (old->second->CompareTo(
                     WBEM_FLAG_IGNORE_OBJECT_SOURCE | WBEM_FLAG_IGNORE_QUALIFIERS, object.Get()) !=
                 WBEM_S_SAME) {
        changes.push_back({Subscription::Kind::kModification, object, old->second});
      }
    }
    if (by_key.emplace(key, object).second) key_of.emplace(object.Get(), key);
  }
  if (s.baseline) {
    for (const auto& [key, old] : s.by_key) {
      if (by_key.count(key) == 0) changes.push_back({Subscription::Kind::kDeletion, old, nullptr});
    }
  }
  s.by_key.swap(by_key);
  s.key_of.swap(key_of);
  s.baseline = true;
  for (const Change& change : changes) {
    if (!s.Emit(change.kind, change.target.Get(), change.previous.Get(), server_, events_)) {
      return WBEM_E_CALL_CANCELLED;
    }
  }
  return s.StillWanted() ? WBEM_S_NO_ERROR : WBEM_E_CALL_CANCELLED;
}

}  // namespace zx::cimom
