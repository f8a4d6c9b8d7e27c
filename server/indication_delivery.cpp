#include "server/indication_delivery.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <deque>
#include <functional>

#include "cimom/providers/interop_destination.h"
#include "cimom/providers/interop_store.h"
#include "compat/com/bstr.h"
#include "compat/com/object_root.h"
#include "compat/com/variant.h"
#include "compat/win32/security.h"
#include "compat/win32/text.h"
#include "server/cim_values.h"
#include "server/xml_writer.h"

namespace zx::cimxml {

namespace {

using com::Bstr;
using com::ComPtr;

std::wstring Fold(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

std::atomic<std::uint64_t> g_message_id{1000};

std::string ServerOf(IWbemClassObject* object) {
  com::Variant value;
  if (SUCCEEDED(object->Get(L"__SERVER", 0, &value, nullptr, nullptr)) && value.vt == VT_BSTR) {
    return Utf8(std::wstring_view(value.bstrVal, SysStringLen(value.bstrVal)));
  }
  return {};
}

// The ExportIndication request for one event (DSP0200 export messages).
bool ExportBody(IWbemClassObject* event, std::wstring_view source_namespace, std::string* out) {
  out->clear();
  XmlWriter w(out);
  w.Declaration();
  w.Start("CIM").Attr("CIMVERSION", "2.0").Attr("DTDVERSION", "2.0");
  w.Start("MESSAGE").Attr("ID", std::to_string(++g_message_id)).Attr("PROTOCOLVERSION", "1.0");
  w.Start("SIMPLEEXPREQ");
  w.Start("EXPMETHODCALL").Attr("NAME", "ExportIndication");
  w.Start("EXPPARAMVALUE").Attr("NAME", "NewIndication");
  PathContext context;
  context.name_space = std::wstring(source_namespace);
  context.server = Wide(ServerOf(event));
  const CimStatus written = WriteInstance(w, event, ObjectFilter{}, context);
  w.End().End().End().End().End();
  return written.ok();
}

}  // namespace

// One destination: its queue and the thread that exports it in order.
class IndicationDelivery::Sender {
 public:
  using GivenUp = std::function<void(const std::wstring& destination)>;

  Sender(std::wstring name, std::wstring url, cimom::interop::LocalTargets allowed,
         const DeliveryOptions& options, GivenUp given_up)
      : name_(std::move(name)),
        url_(std::move(url)),
        allowed_(allowed),
        options_(options),
        given_up_(std::move(given_up)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Sender() { Stop(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  void Enqueue(std::string body) {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    if (queue_.size() >= options_.queue_limit) {
      queue_.pop_front();
      ++counters_.dropped;
    }
    queue_.push_back(std::move(body));
    changed_.notify_all();
  }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      changed_.notify_all();
      // An export under way is cut off rather than waited for.
      if (client_ != nullptr) client_->stop();
    }
    if (thread_.joinable()) thread_.join();
  }

  DeliveryCounters Counters() const {
    std::lock_guard lock(mutex_);
    DeliveryCounters counters = counters_;
    counters.queued = queue_.size();
    return counters;
  }
  const std::wstring& url() const { return url_; }
  cimom::interop::LocalTargets allowed() const { return allowed_; }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      const std::string body = std::move(queue_.front());
      queue_.pop_front();
      bool delivered = false;
      for (unsigned attempt = 0; attempt <= options_.retry_attempts && !stop_; ++attempt) {
        if (attempt > 0) {
          ++counters_.retries;
          changed_.wait_for(lock, options_.retry_interval, [&] { return stop_; });
          if (stop_) return;
        }
        lock.unlock();
        delivered = Export(body);
        if (!delivered && attempt == 0 && options_.retry_attempts > 0) {
          std::fprintf(stderr,
                       "zxcimd: the listener %s did not take an indication; trying again %u "
                       "times\n",
                       text::ToUtf8(url_).c_str(), options_.retry_attempts);
        }
        lock.lock();
        if (delivered) break;
      }
      if (stop_) return;
      if (delivered) {
        ++counters_.delivered;
      } else {
        ++counters_.failed;
        std::fprintf(stderr, "zxcimd: an indication for %s was given up after %u attempts\n",
                     text::ToUtf8(url_).c_str(), options_.retry_attempts + 1);
        // A fatal error for the subscriptions that asked to be removed then.
        lock.unlock();
        if (given_up_) given_up_(name_);
        lock.lock();
      }
    }
  }

  // One attempt; true when the listener took the indication.
  bool Export(const std::string& body) {
    cimom::interop::DestinationUrl url;
    std::string why;
    std::vector<std::string> addresses;
    if (!cimom::interop::ParseDestinationUrl(text::ToUtf8(url_), &url, &why) ||
        cimom::interop::ResolveDestination(url, allowed_, &addresses, &why) !=
            cimom::interop::Resolution::kResolved) {
      return false;
    }
    const std::string origin =
        url.scheme + "://" +
        (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" +
        std::to_string(url.port);
    httplib::Client client(origin);
    // The connection goes to the address just checked, whatever the name
    // resolves to a moment later.
    client.set_hostname_addr_map({{url.host, addresses.front()}});
    client.set_follow_location(false);
    client.set_keep_alive(false);
    const auto seconds = [](std::chrono::milliseconds ms) {
      return std::chrono::duration_cast<std::chrono::seconds>(ms).count();
    };
    const auto micros = [](std::chrono::milliseconds ms) {
      return std::chrono::duration_cast<std::chrono::microseconds>(ms % std::chrono::seconds(1))
          .count();
    };
    client.set_connection_timeout(seconds(options_.connect_timeout),
                                  micros(options_.connect_timeout));
    client.set_read_timeout(seconds(options_.io_timeout), micros(options_.io_timeout));
    client.set_write_timeout(seconds(options_.io_timeout), micros(options_.io_timeout));
    if (url.scheme == "https") {
      client.enable_server_certificate_verification(true);
      if (!options_.ca_file.empty()) client.set_ca_cert_path(options_.ca_file.c_str());
    }
    const httplib::Headers headers = {{"CIMExport", "MethodRequest"},
                                      {"CIMExportMethod", "ExportIndication"},
                                      {"CIMProtocolVersion", "1.0"}};
    {
      std::lock_guard lock(mutex_);
      if (stop_) return false;
      client_ = &client;
    }
    const auto result =
        client.Post(url.path.c_str(), headers, body, "application/xml; charset=\"utf-8\"");
    {
      std::lock_guard lock(mutex_);
      client_ = nullptr;
    }
    return result && result->status >= 200 && result->status < 300;
  }

  const std::wstring name_;
  const std::wstring url_;
  const cimom::interop::LocalTargets allowed_;
  const DeliveryOptions options_;
  const GivenUp given_up_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  DeliveryCounters counters_;
  bool stop_ = false;
  httplib::Client* client_ = nullptr;  // the export under way
  std::thread thread_;
};

// Receives the events of one subscription and queues them for its sender.
class IndicationDelivery::Sink final : public com::ObjectRoot<IWbemObjectSink> {
 public:
  Sink(std::shared_ptr<Sender> sender, std::wstring source_namespace, std::wstring label)
      : sender_(std::move(sender)),
        source_namespace_(std::move(source_namespace)),
        label_(std::move(label)) {}

  HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject** objects) override {
    if (count < 0 || (count > 0 && objects == nullptr)) return WBEM_E_INVALID_PARAMETER;
    try {
      for (LONG i = 0; i < count; ++i) {
        std::string body;
        if (objects[i] != nullptr && ExportBody(objects[i], source_namespace_, &body)) {
          sender_->Enqueue(std::move(body));
        }
      }
      return WBEM_S_NO_ERROR;
    } catch (...) {
      return WBEM_E_OUT_OF_MEMORY;
    }
  }
  HRESULT STDMETHODCALLTYPE SetStatus(LONG flags, HRESULT result, BSTR,
                                      IWbemClassObject*) override {
    if (flags == WBEM_STATUS_COMPLETE && result != WBEM_E_CALL_CANCELLED &&
        result != WBEM_E_SHUTTING_DOWN) {
      std::fprintf(stderr, "zxcimd: the subscription %s ended: %s\n", text::ToUtf8(label_).c_str(),
                   DescribeHresult(result).c_str());
    }
    ended_ = true;
    return WBEM_S_NO_ERROR;
  }
  bool ended() const { return ended_.load(); }

 private:
  std::shared_ptr<Sender> sender_;
  std::wstring source_namespace_;
  std::wstring label_;
  std::atomic<bool> ended_{false};
};

struct IndicationDelivery::Running {
  ComPtr<IWbemServices> source;
  ComPtr<Sink> sink;
  std::wstring destination;  // folded
};

IndicationDelivery::IndicationDelivery(cimom::ObjectManager& manager, DeliveryOptions options)
    : manager_(manager), options_(std::move(options)) {}

IndicationDelivery::~IndicationDelivery() { Stop(); }

void IndicationDelivery::Start() {
  cimom::interop::SetAllowLocalDestinations(options_.allow_local);
  cimom::interop::SetChangeListener([this] {
    std::lock_guard lock(mutex_);
    sync_asked_ = true;
    wake_.notify_all();
  });
  cimom::interop::SetSubscriptionApplier(
      [this](const cimom::interop::Subscription* made) { return ApplyNow(made); });
  Sync();
  resync_ = std::thread([this] { ResyncLoop(); });
}

HRESULT IndicationDelivery::ApplyNow(const cimom::interop::Subscription* made) {
  Sync();
  if (made == nullptr) return S_OK;
  std::lock_guard lock(mutex_);
  const auto refused = refused_.find(Fold(made->filter) + L"|" + Fold(made->destination));
  return refused == refused_.end() ? S_OK : refused->second;
}

void IndicationDelivery::NoteGivenUp(const std::wstring& destination) {
  std::lock_guard lock(mutex_);
  given_up_.insert(Fold(destination));
  sync_asked_ = true;
  wake_.notify_all();
}

void IndicationDelivery::Stop() {
  cimom::interop::SetSubscriptionApplier({});
  cimom::interop::SetChangeListener({});
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    wake_.notify_all();
  }
  if (resync_.joinable()) resync_.join();
  std::map<std::wstring, std::shared_ptr<Running>> running;
  std::map<std::wstring, std::shared_ptr<Sender>> senders;
  {
    std::lock_guard lock(mutex_);
    running.swap(running_);
    senders.swap(senders_);
  }
  for (auto& [key, r] : running) r->source->CancelAsyncCall(r->sink.Get());
  for (auto& [key, sender] : senders) sender->Stop();
}

void IndicationDelivery::ResyncLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Until the next resync, or the moment the next duration runs out.
    auto wait = options_.resync;
    if (next_expiry_ms_ != 0) {
      const auto left = std::chrono::milliseconds(
          std::max<std::int64_t>(next_expiry_ms_ - cimom::interop::NowMilliseconds(), 0) + 1);
      wait = std::min(wait, left);
    }
    wake_.wait_for(lock, wait, [&] { return stopping_ || sync_asked_; });
    if (stopping_) return;
    sync_asked_ = false;
    lock.unlock();
    Sync();
    lock.lock();
  }
}

void IndicationDelivery::Sync() {
  // From the resync thread and from a request that made a subscription.
  std::lock_guard syncing(sync_mutex_);
  RemoveEnded();
  cimom::interop::Store store;
  if (FAILED(cimom::interop::Load(&store))) {
    std::fprintf(stderr, "zxcimd: the indication subscriptions cannot be read\n");
    return;
  }
  {
    std::int64_t next = 0;
    for (const auto& s : store.subscriptions) {
      if (s.expires_ms != 0 && (next == 0 || s.expires_ms < next)) next = s.expires_ms;
    }
    std::lock_guard lock(mutex_);
    next_expiry_ms_ = next;
  }
  struct Wanted {
    cimom::interop::Filter filter;
    cimom::interop::Destination destination;
    std::wstring creator;
  };
  std::map<std::wstring, Wanted> wanted;
  for (const auto& s : store.subscriptions) {
    const cimom::interop::Filter* filter = nullptr;
    const cimom::interop::Destination* destination = nullptr;
    for (const auto& f : store.filters) {
      if (cimom::interop::SameName(f.name, s.filter)) filter = &f;
    }
    for (const auto& d : store.destinations) {
      if (cimom::interop::SameName(d.name, s.destination)) destination = &d;
    }
    if (filter == nullptr || destination == nullptr) continue;
    wanted.emplace(Fold(s.filter) + L"|" + Fold(s.destination),
                   Wanted{*filter, *destination, s.creator});
  }

  std::vector<std::shared_ptr<Running>> ended;
  std::vector<std::shared_ptr<Sender>> idle;
  std::vector<std::pair<std::wstring, Wanted>> to_start;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    for (auto it = running_.begin(); it != running_.end();) {
      // A subscription that the object manager ended (a right taken away)
      // is started again at the next sync, and refused then if it must be.
      if (wanted.count(it->first) == 0 || it->second->sink->ended()) {
        ended.push_back(it->second);
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [key, w] : wanted) {
      if (running_.count(key) == 0) to_start.emplace_back(key, w);
    }
  }
  for (const auto& r : ended) r->source->CancelAsyncCall(r->sink.Get());

  for (auto& [key, w] : to_start) {
    std::shared_ptr<Sender> sender;
    const std::wstring destination_key = Fold(w.destination.name);
    const cimom::interop::LocalTargets allowed =
        options_.allow_local             ? cimom::interop::LocalTargets::kAll
        : w.destination.loopback_allowed ? cimom::interop::LocalTargets::kLoopbackOnly
                                         : cimom::interop::LocalTargets::kNone;
    {
      std::lock_guard lock(mutex_);
      auto& slot = senders_[destination_key];
      if (!slot || slot->url() != w.destination.url || slot->allowed() != allowed) {
        if (slot) idle.push_back(slot);
        slot = std::make_shared<Sender>(
            w.destination.name, w.destination.url, allowed, options_,
            [this](const std::wstring& destination) { NoteGivenUp(destination); });
      }
      sender = slot;
    }
    // The subscription runs as its creator, with the rights that user holds
    // now.
    const platform::ScopedCallContext as_creator(platform::CallContext{
        w.creator, !w.creator.empty(), platform::ImpersonationLevel::kImpersonate});
    auto running = std::make_shared<Running>();
    running->destination = destination_key;
    const std::wstring label = w.filter.name + L" -> " + w.destination.name;
    running->sink = com::MakeObject<Sink>(sender, w.filter.source_namespace, label);
    HRESULT hr = manager_.ConnectServer(w.filter.source_namespace, &running->source);
    if (SUCCEEDED(hr)) {
      Bstr language(L"WQL");
      Bstr query(w.filter.query);
      hr = running->source->ExecNotificationQueryAsync(language.Get(), query.Get(), 0, nullptr,
                                                       running->sink.Get());
    }
    std::lock_guard lock(mutex_);
    if (FAILED(hr)) {
      if (refused_.insert_or_assign(key, hr).second) {
        std::fprintf(stderr, "zxcimd: the subscription %s cannot start: %s\n",
                     text::ToUtf8(label).c_str(), DescribeHresult(hr).c_str());
      }
      continue;
    }
    refused_.erase(key);
    if (stopping_) {
      running->source->CancelAsyncCall(running->sink.Get());
      continue;
    }
    running_[key] = running;
  }

  // Senders no destination of a running subscription needs any more.
  {
    std::lock_guard lock(mutex_);
    for (auto it = senders_.begin(); it != senders_.end();) {
      const bool used = std::any_of(running_.begin(), running_.end(), [&](const auto& r) {
        return r.second->destination == it->first;
      });
      if (!used) {
        idle.push_back(it->second);
        it = senders_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& sender : idle) {
    sender->Stop();
    const DeliveryCounters c = sender->Counters();
    std::lock_guard lock(mutex_);
    DeliveryCounters& kept = retired_[Fold(sender->url())];
    kept.delivered += c.delivered;
    kept.failed += c.failed;
    kept.dropped += c.dropped + c.queued;
    kept.retries += c.retries;
  }
}

void IndicationDelivery::RemoveEnded() {
  std::set<std::wstring> given_up;
  {
    std::lock_guard lock(mutex_);
    given_up.swap(given_up_);
  }
  const std::int64_t now = cimom::interop::NowMilliseconds();
  const auto ended = [&](const cimom::interop::Subscription& s) {
    const bool expired = s.expires_ms != 0 && s.expires_ms <= now;
    const bool failed = s.on_fatal_error == cimom::interop::kRemoveOnFatalError &&
                        given_up.count(Fold(s.destination)) != 0;
    return expired || failed;
  };
  cimom::interop::Store store;
  if (FAILED(cimom::interop::Load(&store)) ||
      std::none_of(store.subscriptions.begin(), store.subscriptions.end(), ended)) {
    return;
  }
  std::size_t removed = 0;
  cimom::interop::Change([&](cimom::interop::Store& current) -> HRESULT {
    removed = cimom::interop::RemoveSubscriptions(current, ended);
    return WBEM_S_NO_ERROR;
  });
  if (removed != 0) {
    std::fprintf(stderr,
                 "zxcimd: %zu indication subscription%s removed (duration ran out, or "
                 "the destination failed)\n",
                 removed, removed == 1 ? "" : "s");
  }
}

std::map<std::wstring, DeliveryCounters> IndicationDelivery::PerDestination() const {
  std::map<std::wstring, std::shared_ptr<Sender>> senders;
  {
    std::lock_guard lock(mutex_);
    senders = senders_;
  }
  std::map<std::wstring, DeliveryCounters> out;
  for (const auto& [key, sender] : senders) out[key] = sender->Counters();
  return out;
}

DeliveryCounters IndicationDelivery::Totals() const {
  DeliveryCounters total;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, c] : retired_) {
      total.delivered += c.delivered;
      total.failed += c.failed;
      total.dropped += c.dropped;
      total.retries += c.retries;
    }
  }
  for (const auto& [key, c] : PerDestination()) {
    total.delivered += c.delivered;
    total.failed += c.failed;
    total.dropped += c.dropped;
    total.retries += c.retries;
    total.queued += c.queued;
  }
  return total;
}

std::size_t IndicationDelivery::ActiveSubscriptions() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

}  // namespace zx::cimxml
