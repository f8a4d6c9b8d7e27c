#include "tools/zxwmi/served_watch.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>

#include "compat/com/bstr.h"
#include "compat/com/hresult.h"
#include "compat/com/variant.h"
#include "compat/win32/clock.h"
#include "compat/win32/identity.h"
#include "compat/win32/text.h"
#include "compat/wmi/object_path_text.h"
#include "server/client/cim_client.h"
#include "tools/zxwmi/exported_indication.h"
#include "tools/zxwmi/indication_listener.h"
#include "tools/zxwmi/stop_signals.h"

namespace zx::zxwmi {

namespace {

using com::Bstr;
using com::ComPtr;
using com::Variant;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr wchar_t kInterop[] = L"root\\interop";
constexpr wchar_t kFilterClass[] = L"CIM_IndicationFilter";
constexpr wchar_t kDestinationClass[] = L"CIM_ListenerDestinationCIMXML";
constexpr wchar_t kSubscriptionClass[] = L"CIM_IndicationSubscription";
constexpr wchar_t kSystemClass[] = L"CIM_ComputerSystem";
constexpr int kTransient = 3;
constexpr int kRemoveOnFatalError = 4;
// How often the wait for the next event looks at the stop signals.
constexpr std::chrono::milliseconds kSlice{100};

// `bytes` random bytes from the system's random source as hex digits;
// empty when the source fails.
std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char b : raw) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
}

HRESULT PutText(IWbemClassObject* object, const wchar_t* name, const std::wstring& text) {
  Variant value{std::wstring_view(text)};
  return object->Put(name, 0, &value, 0);
}
HRESULT PutNumber(IWbemClassObject* object, const wchar_t* name, int number) {
  Variant value(number);
  return object->Put(name, 0, &value, 0);
}

// One of the three instances the watch makes: its path, for the references
// and the deletion.
std::wstring ElementPath(const wchar_t* class_name, const std::wstring& system,
                         const std::wstring& name) {
  wmi::ObjectPath path;
  path.class_name = class_name;
  path.keys = {wmi::PathKey::String(L"CreationClassName", class_name),
               wmi::PathKey::String(L"Name", name),
               wmi::PathKey::String(L"SystemCreationClassName", kSystemClass),
               wmi::PathKey::String(L"SystemName", system)};
  return wmi::FormatObjectPath(path);
}

// The events the listener has read, for the watch's own thread to print.
class EventQueue {
 public:
  struct Item {
    ComPtr<IWbemClassObject> event;  // null: `problem` says why it was not read
    std::string problem;
  };

  void Push(Item item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    ready_.notify_all();
  }
  std::optional<Item> Pop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, wait, [&] { return !items_.empty(); })) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
};

// The watch's filter, destination and subscription in root\interop, made
// in that order and deleted in the reverse one.
class TemporarySubscription {
 public:
  TemporarySubscription(ComPtr<IWbemServices> interop, std::wstring name, std::wstring system)
      : interop_(std::move(interop)), name_(std::move(name)), system_(std::move(system)) {}
  ~TemporarySubscription() { Remove(); }
  TemporarySubscription(const TemporarySubscription&) = delete;
  TemporarySubscription& operator=(const TemporarySubscription&) = delete;

  HRESULT Make(const std::wstring& name_space, const std::wstring& query,
               const std::wstring& listener_url, std::uint64_t lease_seconds) {
    HRESULT hr = Create(kFilterClass, [&](IWbemClassObject* filter) {
      HRESULT put = PutText(filter, L"Query", query);
      if (SUCCEEDED(put)) put = PutText(filter, L"QueryLanguage", L"WQL");
      if (SUCCEEDED(put)) put = PutText(filter, L"SourceNamespace", name_space);
      return put;
    });
    if (FAILED(hr)) return hr;
    made_filter_ = true;
    hr = Create(kDestinationClass, [&](IWbemClassObject* destination) {
      HRESULT put = PutText(destination, L"Destination", listener_url);
      if (SUCCEEDED(put)) put = PutNumber(destination, L"PersistenceType", kTransient);
      return put;
    });
    if (FAILED(hr)) return hr;
    made_destination_ = true;
    hr = CreateSubscription(lease_seconds);
    if (FAILED(hr)) return hr;
    made_subscription_ = true;
    return S_OK;
  }

  // Starts the lease again from now: the subscription as the service has
  // it, put back with the lease (the service takes any modification of
  // the subscription as its renewal).
  HRESULT Renew(std::uint64_t lease_seconds) {
    Bstr path(SubscriptionPath());
    ComPtr<IWbemClassObject> current;
    if (const HRESULT hr = interop_->GetObject(path.Get(), 0, nullptr, &current, nullptr);
        FAILED(hr)) {
      return hr;
    }
    const HRESULT hr =
        PutText(current.Get(), L"SubscriptionDuration", std::to_wstring(lease_seconds));
    if (FAILED(hr)) return hr;
    return interop_->PutInstance(current.Get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr);
  }

  // Deletes what was made; false when something could not be deleted.
  bool Remove() {
    bool removed = true;
    const auto remove = [&](bool& made, const std::wstring& path) {
      if (!made) return;
      made = false;
      Bstr text(path);
      const HRESULT hr = interop_->DeleteInstance(text.Get(), 0, nullptr, nullptr);
      // One the service already removed (its lease ran out) is gone too.
      if (FAILED(hr) && hr != WBEM_E_NOT_FOUND) removed = false;
    };
    remove(made_subscription_, SubscriptionPath());
    remove(made_destination_, ElementPath(kDestinationClass, system_, name_));
    remove(made_filter_, ElementPath(kFilterClass, system_, name_));
    return removed;
  }

 private:
  template <typename Fill>
  HRESULT Create(const wchar_t* class_name, Fill fill) {
    ComPtr<IWbemClassObject> instance;
    if (const HRESULT hr = Spawn(class_name, instance); FAILED(hr)) return hr;
    HRESULT hr = PutText(instance.Get(), L"SystemCreationClassName", kSystemClass);
    if (SUCCEEDED(hr)) hr = PutText(instance.Get(), L"SystemName", system_);
    if (SUCCEEDED(hr)) hr = PutText(instance.Get(), L"CreationClassName", class_name);
    if (SUCCEEDED(hr)) hr = PutText(instance.Get(), L"Name", name_);
    if (SUCCEEDED(hr)) hr = fill(instance.Get());
    if (FAILED(hr)) return hr;
    return interop_->PutInstance(instance.Get(), WBEM_FLAG_CREATE_ONLY, nullptr, nullptr);
  }

  HRESULT CreateSubscription(std::uint64_t lease_seconds) {
    ComPtr<IWbemClassObject> subscription;
    if (const HRESULT hr = Spawn(kSubscriptionClass, subscription); FAILED(hr)) return hr;
    HRESULT hr = PutText(subscription.Get(), L"Filter", ElementPath(kFilterClass, system_, name_));
    if (SUCCEEDED(hr)) {
      hr = PutText(subscription.Get(), L"Handler", ElementPath(kDestinationClass, system_, name_));
    }
    if (SUCCEEDED(hr)) {
      hr = PutNumber(subscription.Get(), L"OnFatalErrorPolicy", kRemoveOnFatalError);
    }
    if (SUCCEEDED(hr)) {
      hr = PutText(subscription.Get(), L"SubscriptionDuration", std::to_wstring(lease_seconds));
    }
    if (FAILED(hr)) return hr;
    return interop_->PutInstance(subscription.Get(), WBEM_FLAG_CREATE_ONLY, nullptr, nullptr);
  }

  HRESULT Spawn(const wchar_t* class_name, ComPtr<IWbemClassObject>& out) {
    Bstr name(class_name);
    ComPtr<IWbemClassObject> klass;
    if (const HRESULT hr = interop_->GetObject(name.Get(), 0, nullptr, &klass, nullptr);
        FAILED(hr)) {
      return hr;
    }
    return klass->SpawnInstance(0, &out);
  }

  std::wstring SubscriptionPath() const {
    wmi::ObjectPath path;
    path.class_name = kSubscriptionClass;
    path.keys = {
        wmi::PathKey::Reference(L"Filter", ElementPath(kFilterClass, system_, name_)),
        wmi::PathKey::Reference(L"Handler", ElementPath(kDestinationClass, system_, name_))};
    return wmi::FormatObjectPath(path);
  }

  ComPtr<IWbemServices> interop_;
  const std::wstring name_;
  const std::wstring system_;
  bool made_filter_ = false;
  bool made_destination_ = false;
  bool made_subscription_ = false;
};

}  // namespace

int RunServedWatch(Connection& connection, const std::wstring& name_space,
                   const WatchOptions& options, std::ostream& out, std::ostream& err) {
  const StopSignals signals;
  const auto refused = [&](HRESULT hr) {
    err << "zxwmi: " << DescribeHresult(hr) << " watching " << options.query << "\n";
    return kFailed;
  };
  ComPtr<IWbemServices> interop;
  ComPtr<IWbemServices> source;
  if (const HRESULT hr = connection.Open(kInterop, &interop); FAILED(hr)) return refused(hr);
  // The listener's threads read the events with connections of their own.
  if (const HRESULT hr = connection.Open(name_space, &source); FAILED(hr)) return refused(hr);

  const std::string token = RandomHex(32);
  const std::string id = RandomHex(8);
  if (token.empty() || id.empty()) {
    err << "zxwmi: the system's random source failed\n";
    return kFailed;
  }
  EventQueue queue;
  ExportedIndicationReader reader(source);
  IndicationListener listener;
  std::string why;
  // Loopback only: the service reaches it, nothing outside this host does.
  const IndicationListenerOptions listening{"127.0.0.1", 0, "", "", "/watch/" + token};
  if (!listener.Start(
          listening,
          [&](const cimxml::XmlElement& indication) {
            EventQueue::Item item;
            std::string problem;
            if (const HRESULT hr = reader.Read(indication, &item.event, &problem); FAILED(hr)) {
              item.problem = DescribeHresult(hr) + " reading an indication: " + problem;
            }
            queue.Push(std::move(item));
            return true;
          },
          &why)) {
    err << "zxwmi: " << why << "\n";
    return kFailed;
  }

  TemporarySubscription subscription(interop, text::FromUtf8("zxwmi-watch-" + id),
                                     platform::CurrentHostNames().host);
  if (const HRESULT hr = subscription.Make(name_space, text::FromUtf8(options.query),
                                           text::FromUtf8(listener.Url()), options.lease_seconds);
      FAILED(hr)) {
    subscription.Remove();
    listener.Stop();
    return refused(hr);
  }
  // The subscription runs in the service: changes from now on are seen.
  err << "zxwmi: watching " << options.query << "\n";
  err.flush();

  platform::Clock& clock = platform::CurrentClock();
  std::optional<std::uint64_t> deadline;
  if (options.timeout_seconds) {
    deadline = clock.TickMilliseconds() +
               static_cast<std::uint64_t>(std::llround(*options.timeout_seconds * 1000.0));
  }
  const std::uint64_t renew_every = std::max<std::uint64_t>(options.lease_seconds * 1000 / 3, 200);
  std::uint64_t next_renewal = clock.TickMilliseconds() + renew_every;
  std::size_t seen = 0;
  int status = kOk;
  for (bool done = options.count && *options.count == 0; !done && !signals.raised();) {
    const std::uint64_t now = clock.TickMilliseconds();
    if (deadline && now >= *deadline) {
      if (options.count) {
        err << "zxwmi: " << seen << " of " << *options.count
            << " events came before the time-out\n";
        status = kFailed;
      }
      break;
    }
    if (now >= next_renewal) {
      if (const HRESULT hr = subscription.Renew(options.lease_seconds); FAILED(hr)) {
        // Removed by someone, or the service went away.
        err << "zxwmi: " << DescribeHresult(hr) << " the subscription ended: " << options.query
            << " (" << cimxml::LastRemoteError() << ")\n";
        status = kFailed;
        break;
      }
      next_renewal = now + renew_every;
    }
    std::chrono::milliseconds wait = kSlice;
    if (deadline) wait = std::min(wait, std::chrono::milliseconds(*deadline - now));
    std::optional<EventQueue::Item> item = queue.Pop(wait);
    if (!item) continue;
    if (!item->event) {
      err << "zxwmi: " << item->problem << "\n";
      continue;
    }
    PrintEvent(item->event.Get(), options.format, options.properties, seen == 0, out);
    if (!out) {
      // A reader that went away (a closed pipe) ends the watch.
      status = kFailed;
      break;
    }
    ++seen;
    if (options.count && seen >= *options.count) done = true;
  }
  // The subscription first, so that nothing more is sent to the listener.
  const bool removed = subscription.Remove();
  listener.Stop();
  if (!removed) {
    err << "zxwmi: the watch's subscription in root\\interop could not be deleted; the service "
           "removes it within "
        << options.lease_seconds << " seconds\n";
    return kFailed;
  }
  return status;
}

}  // namespace zx::zxwmi
