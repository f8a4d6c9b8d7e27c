#include "cimom/providers/interop_store.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "compat/com/hresult.h"
#include "compat/win32/clock.h"
#include "compat/win32/handles.h"
#include "compat/win32/registry.h"
#include "compat/win32/sync.h"
#include "compat/win32/text.h"

namespace zx::cimom::interop {

namespace {

using Json = nlohmann::json;

constexpr wchar_t kKey[] = L"SOFTWARE\\ZXWmiSys\\Interop";
constexpr wchar_t kValue[] = L"Subscriptions";
constexpr wchar_t kMutexName[] = L"Global\\zx_interop_store";
constexpr DWORD kMaxDocumentBytes = 4u << 20;

std::mutex& ListenerMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void()>& Listener() {
  static std::function<void()> listener;
  return listener;
}
SubscriptionApplier& Applier() {
  static SubscriptionApplier applier;
  return applier;
}

std::string U(const std::wstring& text) { return text::ToUtf8(text); }
std::wstring W(const Json& json, const char* name) {
  const auto it = json.find(name);
  if (it == json.end() || !it->is_string()) return {};
  return text::FromUtf8(it->get<std::string>());
}

// A number field; `fallback` when absent or of another type (documents
// written before the field existed).
template <typename T>
T Number(const Json& json, const char* name, T fallback) {
  const auto it = json.find(name);
  if (it == json.end() || !it->is_number_integer()) return fallback;
  return it->get<T>();
}

Json ToJson(const Store& store) {
  Json json = Json::object();
  json["filters"] = Json::array();
  for (const Filter& f : store.filters) {
    json["filters"].push_back({{"system_name", U(f.system_name)},
                               {"name", U(f.name)},
                               {"query", U(f.query)},
                               {"query_language", U(f.query_language)},
                               {"source_namespace", U(f.source_namespace)}});
  }
  json["destinations"] = Json::array();
  for (const Destination& d : store.destinations) {
    json["destinations"].push_back({{"system_name", U(d.system_name)},
                                    {"name", U(d.name)},
                                    {"url", U(d.url)},
                                    {"persistence", d.persistence},
                                    {"loopback_allowed", d.loopback_allowed},
                                    {"creator", U(d.creator)}});
  }
  json["subscriptions"] = Json::array();
  for (const Subscription& s : store.subscriptions) {
    json["subscriptions"].push_back({{"filter", U(s.filter)},
                                     {"destination", U(s.destination)},
                                     {"creator", U(s.creator)},
                                     {"on_fatal_error", s.on_fatal_error},
                                     {"duration_seconds", s.duration_seconds},
                                     {"expires_ms", s.expires_ms}});
  }
  return json;
}

bool FromJson(const Json& json, Store* out) {
  if (!json.is_object()) return false;
  Store store;
  for (const char* list : {"filters", "destinations", "subscriptions"}) {
    const auto it = json.find(list);
    if (it != json.end() && !it->is_array()) return false;
  }
  for (const Json& f : json.value("filters", Json::array())) {
    store.filters.push_back({W(f, "system_name"), W(f, "name"), W(f, "query"),
                             W(f, "query_language"), W(f, "source_namespace")});
  }
  for (const Json& d : json.value("destinations", Json::array())) {
    Destination destination;
    destination.system_name = W(d, "system_name");
    destination.name = W(d, "name");
    destination.url = W(d, "url");
    destination.persistence = Number<std::uint16_t>(d, "persistence", kPermanent);
    const auto loopback = d.find("loopback_allowed");
    destination.loopback_allowed =
        loopback != d.end() && loopback->is_boolean() && loopback->get<bool>();
    destination.creator = W(d, "creator");
    store.destinations.push_back(std::move(destination));
  }
  for (const Json& s : json.value("subscriptions", Json::array())) {
    Subscription subscription{W(s, "filter"), W(s, "destination"), W(s, "creator")};
    subscription.on_fatal_error = Number<std::uint16_t>(s, "on_fatal_error", kIgnoreFatalErrors);
    subscription.duration_seconds = Number<std::uint64_t>(s, "duration_seconds", 0);
    subscription.expires_ms = Number<std::int64_t>(s, "expires_ms", 0);
    store.subscriptions.push_back(std::move(subscription));
  }
  *out = std::move(store);
  return true;
}

HRESULT Read(Store* out) {
  *out = Store{};
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key);
  if (status == ERROR_FILE_NOT_FOUND) return WBEM_S_NO_ERROR;
  if (status != ERROR_SUCCESS) return WBEM_E_FAILED;
  DWORD type = 0;
  DWORD size = 0;
  status = RegQueryValueExW(key, kValue, nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) {
    RegCloseKey(key);
    return WBEM_S_NO_ERROR;
  }
  if (status != ERROR_SUCCESS || type != REG_SZ || size > kMaxDocumentBytes) {
    RegCloseKey(key);
    return WBEM_E_FAILED;
  }
  std::vector<BYTE> data(size);
  status = RegQueryValueExW(key, kValue, nullptr, &type, data.data(), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return WBEM_E_FAILED;
  const auto text = platform::RegistryStringFromBytes(data.data(), size);
  if (!text) return WBEM_E_FAILED;
  const Json json = Json::parse(text::ToUtf8(*text), nullptr, false);
  if (json.is_discarded() || !FromJson(json, out)) return WBEM_E_FAILED;
  return WBEM_S_NO_ERROR;
}

HRESULT Write(const Store& store) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return WBEM_E_FAILED;
  }
  const std::vector<BYTE> bytes =
      platform::RegistryStringBytes(text::FromUtf8(ToJson(store).dump()));
  const LSTATUS status =
      RegSetValueExW(key, kValue, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? WBEM_S_NO_ERROR : WBEM_E_FAILED;
}

// The store's named mutex, held for the life of the object.
class StoreLock {
 public:
  StoreLock() : handle_(CreateMutexW(nullptr, FALSE, kMutexName)) {
    if (handle_ != nullptr) {
      const DWORD waited = WaitForSingleObject(handle_, INFINITE);
      held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
  }
  ~StoreLock() {
    if (held_) ReleaseMutex(handle_);
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool held() const { return held_; }

 private:
  HANDLE handle_;
  bool held_ = false;
};

}  // namespace

HRESULT Load(Store* out) {
  try {
    const StoreLock lock;
    if (!lock.held()) return WBEM_E_FAILED;
    return Read(out);
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  } catch (...) {
    return WBEM_E_FAILED;
  }
}

HRESULT Change(const std::function<HRESULT(Store&)>& change) {
  HRESULT hr = WBEM_E_FAILED;
  try {
    const StoreLock lock;
    if (!lock.held()) return WBEM_E_FAILED;
    Store store;
    if (hr = Read(&store); FAILED(hr)) return hr;
    if (hr = change(store); FAILED(hr)) return hr;
    if (const HRESULT written = Write(store); FAILED(written)) return written;
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  } catch (...) {
    return WBEM_E_FAILED;
  }
  std::function<void()> listener;
  {
    std::lock_guard lock(ListenerMutex());
    listener = Listener();
  }
  if (listener) listener();
  return hr;
}

void SetChangeListener(std::function<void()> listener) {
  std::lock_guard lock(ListenerMutex());
  Listener() = std::move(listener);
}

void SetSubscriptionApplier(SubscriptionApplier applier) {
  std::lock_guard lock(ListenerMutex());
  Applier() = std::move(applier);
}

HRESULT ApplySubscriptions(const Subscription* made) {
  SubscriptionApplier applier;
  {
    std::lock_guard lock(ListenerMutex());
    applier = Applier();
  }
  return applier ? applier(made) : S_OK;
}

std::size_t RemoveSubscriptions(Store& store,
                                const std::function<bool(const Subscription&)>& which) {
  std::vector<Subscription> removed;
  std::erase_if(store.subscriptions, [&](const Subscription& s) {
    if (!which(s)) return false;
    removed.push_back(s);
    return true;
  });
  const auto in_use = [&](bool filter, std::wstring_view name) {
    return std::any_of(
        store.subscriptions.begin(), store.subscriptions.end(),
        [&](const Subscription& s) { return SameName(filter ? s.filter : s.destination, name); });
  };
  for (const Subscription& gone : removed) {
    const auto destination =
        std::find_if(store.destinations.begin(), store.destinations.end(),
                     [&](const Destination& d) { return SameName(d.name, gone.destination); });
    if (destination == store.destinations.end() || destination->persistence != kTransient ||
        in_use(false, gone.destination)) {
      continue;
    }
    store.destinations.erase(destination);
    if (!in_use(true, gone.filter)) {
      std::erase_if(store.filters, [&](const Filter& f) { return SameName(f.name, gone.filter); });
    }
  }
  return removed.size();
}

std::int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             platform::CurrentClock().Now().time_since_epoch())
      .count();
}

bool SameName(std::wstring_view a, std::wstring_view b) { return text::EqualsIgnoreCase(a, b); }

}  // namespace zx::cimom::interop
