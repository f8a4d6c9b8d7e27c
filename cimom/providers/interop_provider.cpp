#include "cimom/providers/interop_provider.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "cimom/providers/interop_destination.h"
#include "cimom/providers/interop_store.h"
#include "compat/com/bstr.h"
#include "compat/com/variant.h"
#include "compat/win32/identity.h"
#include "compat/win32/security.h"
#include "compat/win32/text.h"
#include "compat/wmi/object_sink.h"

namespace zx::cimom::providers {

namespace {

using com::Bstr;
using com::ComPtr;
using com::Variant;
using interop::SameName;

constexpr wchar_t kSystemClass[] = L"CIM_ComputerSystem";
constexpr wchar_t kDestinationBaseClass[] = L"CIM_ListenerDestination";

std::optional<std::wstring> ReadText(IWbemClassObject* instance, const wchar_t* name) {
  Variant value;
  if (FAILED(instance->Get(name, 0, &value, nullptr, nullptr)) || value.vt != VT_BSTR) {
    return std::nullopt;
  }
  return std::wstring(value.bstrVal == nullptr ? L"" : value.bstrVal, SysStringLen(value.bstrVal));
}

HRESULT PutText(IWbemClassObject* instance, const wchar_t* name, const std::wstring& text) {
  Variant value{std::wstring_view(text)};
  return instance->Put(name, 0, &value, 0);
}

HRESULT PutNumber(IWbemClassObject* instance, const wchar_t* name, int number) {
  Variant value(number);
  return instance->Put(name, 0, &value, 0);
}

// uint64 values travel as their decimal text.
HRESULT PutUnsigned(IWbemClassObject* instance, const wchar_t* name, std::uint64_t number) {
  const std::wstring text = std::to_wstring(number);
  Variant value{std::wstring_view(text)};
  return instance->Put(name, 0, &value, 0);
}

// An unsigned property: nullopt when NULL (or absent), false when it holds
// no such number.
bool ReadUnsigned(IWbemClassObject* instance, const wchar_t* name,
                  std::optional<std::uint64_t>* out) {
  out->reset();
  Variant value;
  if (FAILED(instance->Get(name, 0, &value, nullptr, nullptr)) || value.vt == VT_NULL ||
      value.vt == VT_EMPTY) {
    return true;
  }
  if (FAILED(value.ChangeType(VT_BSTR)) || value.bstrVal == nullptr) return false;
  const std::string text =
      text::ToUtf8(std::wstring_view(value.bstrVal, SysStringLen(value.bstrVal)));
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *out = number;
  return true;
}

// The longest SubscriptionDuration taken (a year): a larger one is
// refused rather than overflowing the expiry time.
constexpr std::uint64_t kMaxDurationSeconds = 366ull * 24 * 3600;

std::int64_t ExpiryOf(std::uint64_t duration_seconds) {
  return duration_seconds == 0
             ? 0
             : interop::NowMilliseconds() + static_cast<std::int64_t>(duration_seconds) * 1000;
}

bool Expired(const interop::Subscription& s, std::int64_t now) {
  return s.expires_ms != 0 && s.expires_ms <= now;
}

std::wstring ThisSystem() { return platform::CurrentHostNames().host; }

// A listener on this host made through the local socket may hold a secret
// in its path (`zxwmi watch` takes only requests to it): users other than
// its creator see the destination without it.
std::wstring ShownUrl(const interop::Destination& d) {
  interop::DestinationUrl url;
  std::string why;
  if (!d.loopback_allowed || !interop::ParseDestinationUrl(text::ToUtf8(d.url), &url, &why)) {
    return d.url;
  }
  const std::string host =
      url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return text::FromUtf8(url.scheme + "://" + host + ":" + std::to_string(url.port) + "/");
}

// The server-owned keys: given ones must be what the server would give.
HRESULT FillSystemKeys(IWbemClassObject* instance, const wchar_t* class_name,
                       std::wstring* system_name) {
  const auto system_class = ReadText(instance, L"SystemCreationClassName");
  const auto creation_class = ReadText(instance, L"CreationClassName");
  if ((system_class && !system_class->empty() && !SameName(*system_class, kSystemClass)) ||
      (creation_class && !creation_class->empty() && !SameName(*creation_class, class_name))) {
    return WBEM_E_INVALID_PARAMETER;
  }
  const auto given_system = ReadText(instance, L"SystemName");
  *system_name = given_system && !given_system->empty() ? *given_system : ThisSystem();
  HRESULT hr = PutText(instance, L"SystemCreationClassName", kSystemClass);
  if (SUCCEEDED(hr)) hr = PutText(instance, L"CreationClassName", class_name);
  if (SUCCEEDED(hr)) hr = PutText(instance, L"SystemName", *system_name);
  return hr;
}

wmi::ObjectPath ElementPath(const wchar_t* class_name, const std::wstring& system_name,
                            const std::wstring& name) {
  wmi::ObjectPath path;
  path.namespaces = {L"root", L"interop"};
  path.class_name = class_name;
  path.keys = {wmi::PathKey::String(L"CreationClassName", class_name),
               wmi::PathKey::String(L"Name", name),
               wmi::PathKey::String(L"SystemCreationClassName", kSystemClass),
               wmi::PathKey::String(L"SystemName", system_name)};
  return path;
}

// The Name key of a reference to a filter or destination of `class_name`
// (or a class derived from the destination base).
std::optional<std::wstring> ReferencedName(IWbemClassObject* instance, const wchar_t* property,
                                           const wchar_t* class_name) {
  const auto text = ReadText(instance, property);
  wmi::ObjectPath path;
  if (!text || FAILED(wmi::ParseObjectPath(*text, &path))) return std::nullopt;
  if (!SameName(path.class_name, class_name) &&
      !(SameName(class_name, kDestinationClass) &&
        SameName(path.class_name, kDestinationBaseClass))) {
    return std::nullopt;
  }
  const std::wstring name = PathKeyText(path, L"Name");
  if (name.empty()) return std::nullopt;
  return name;
}

const interop::Filter* FindFilter(const interop::Store& store, std::wstring_view name) {
  for (const auto& f : store.filters) {
    if (SameName(f.name, name)) return &f;
  }
  return nullptr;
}
const interop::Destination* FindDestination(const interop::Store& store, std::wstring_view name) {
  for (const auto& d : store.destinations) {
    if (SameName(d.name, name)) return &d;
  }
  return nullptr;
}

}  // namespace

HRESULT InteropProvider::Enumerate(const std::wstring& class_name, Instances* out) {
  interop::Store store;
  if (const HRESULT hr = interop::Load(&store); FAILED(hr)) return hr;
  if (SameName(class_name, kFilterClass)) {
    for (const interop::Filter& f : store.filters) {
      ComPtr<IWbemClassObject> instance;
      if (const HRESULT hr = Spawn(kFilterClass, instance); FAILED(hr)) return hr;
      PutText(instance.Get(), L"SystemCreationClassName", kSystemClass);
      PutText(instance.Get(), L"SystemName", f.system_name);
      PutText(instance.Get(), L"CreationClassName", kFilterClass);
      PutText(instance.Get(), L"Name", f.name);
      PutText(instance.Get(), L"Query", f.query);
      PutText(instance.Get(), L"QueryLanguage", f.query_language);
      PutText(instance.Get(), L"SourceNamespace", f.source_namespace);
      out->push_back(std::move(instance));
    }
    return WBEM_S_NO_ERROR;
  }
  if (SameName(class_name, kDestinationClass)) {
    const auto caller = platform::CurrentCallContext();
    for (const interop::Destination& d : store.destinations) {
      ComPtr<IWbemClassObject> instance;
      if (const HRESULT hr = Spawn(kDestinationClass, instance); FAILED(hr)) return hr;
      PutText(instance.Get(), L"SystemCreationClassName", kSystemClass);
      PutText(instance.Get(), L"SystemName", d.system_name);
      PutText(instance.Get(), L"CreationClassName", kDestinationClass);
      PutText(instance.Get(), L"Name", d.name);
      PutText(instance.Get(), L"Destination",
              caller && SameName(caller->user, d.creator) ? d.url : ShownUrl(d));
      PutNumber(instance.Get(), L"PersistenceType", d.persistence);
      PutNumber(instance.Get(), L"Protocol", 2);
      out->push_back(std::move(instance));
    }
    return WBEM_S_NO_ERROR;
  }
  if (SameName(class_name, kSubscriptionClass)) {
    const std::int64_t now = interop::NowMilliseconds();
    for (const interop::Subscription& s : store.subscriptions) {
      // One whose time ran out is gone, whether or not the server has
      // removed it yet.
      if (Expired(s, now)) continue;
      const interop::Filter* filter = FindFilter(store, s.filter);
      const interop::Destination* destination = FindDestination(store, s.destination);
      if (filter == nullptr || destination == nullptr) continue;
      ComPtr<IWbemClassObject> instance;
      if (const HRESULT hr = Spawn(kSubscriptionClass, instance); FAILED(hr)) return hr;
      PutText(instance.Get(), L"Filter",
              wmi::FormatObjectPath(ElementPath(kFilterClass, filter->system_name, filter->name)));
      PutText(instance.Get(), L"Handler",
              wmi::FormatObjectPath(
                  ElementPath(kDestinationClass, destination->system_name, destination->name)));
      PutNumber(instance.Get(), L"SubscriptionState", 2);
      PutNumber(instance.Get(), L"OnFatalErrorPolicy", s.on_fatal_error);
      if (s.duration_seconds != 0) {
        PutUnsigned(instance.Get(), L"SubscriptionDuration", s.duration_seconds);
      }
      PutText(instance.Get(), L"CreatorUser", s.creator);
      out->push_back(std::move(instance));
    }
    return WBEM_S_NO_ERROR;
  }
  return WBEM_E_INVALID_CLASS;
}

HRESULT InteropProvider::Put(IWbemClassObject* instance, LONG flags) {
  const auto class_name = ReadText(instance, L"__CLASS");
  if (!class_name) return WBEM_E_INVALID_CLASS;
  if ((flags & WBEM_FLAG_UPDATE_ONLY) != 0) {
    // Only a subscription's duration changes: a renewal.
    return SameName(*class_name, kSubscriptionClass) ? RenewSubscription(instance)
                                                     : WBEM_E_NOT_SUPPORTED;
  }
  if (SameName(*class_name, kFilterClass)) return PutFilter(instance);
  if (SameName(*class_name, kDestinationClass)) return PutDestination(instance);
  if (SameName(*class_name, kSubscriptionClass)) return PutSubscription(instance);
  return WBEM_E_INVALID_CLASS;
}

HRESULT InteropProvider::CheckQuery(const std::wstring& source_namespace,
                                    const std::wstring& query) {
  // The query is tried as the client would run it: a subscription made and
  // cancelled at once in the source namespace, with the client's rights.
  IWbemServices* here = Namespace();
  if (here == nullptr) return WBEM_E_FAILED;
  Bstr name(source_namespace);
  ComPtr<IWbemServices> source;
  if (const HRESULT hr = here->OpenNamespace(name.Get(), 0, nullptr, &source, nullptr);
      FAILED(hr)) {
    return hr;
  }
  auto sink = com::MakeObject<wmi::CollectingSink>();
  if (!sink) return WBEM_E_OUT_OF_MEMORY;
  Bstr language(L"WQL");
  Bstr text(query);
  const HRESULT hr =
      source->ExecNotificationQueryAsync(language.Get(), text.Get(), 0, nullptr, sink.Get());
  if (FAILED(hr)) return hr;
  source->CancelAsyncCall(sink.Get());
  return WBEM_S_NO_ERROR;
}

HRESULT InteropProvider::PutFilter(IWbemClassObject* instance) {
  interop::Filter filter;
  const auto name = ReadText(instance, L"Name");
  const auto query = ReadText(instance, L"Query");
  if (!name || name->empty() || !query || query->empty()) return WBEM_E_INVALID_PARAMETER;
  filter.name = *name;
  filter.query = *query;
  filter.query_language = ReadText(instance, L"QueryLanguage").value_or(L"");
  if (filter.query_language.empty()) return WBEM_E_INVALID_PARAMETER;
  if (!SameName(filter.query_language, L"WQL")) return WBEM_E_NOT_SUPPORTED;
  filter.source_namespace = ReadText(instance, L"SourceNamespace").value_or(L"");
  if (filter.source_namespace.empty()) filter.source_namespace = kDefaultSourceNamespace;
  for (wchar_t& c : filter.source_namespace) {
    if (c == L'/') c = L'\\';
  }
  if (const HRESULT hr = CheckQuery(filter.source_namespace, filter.query); FAILED(hr)) return hr;
  if (const HRESULT hr = FillSystemKeys(instance, kFilterClass, &filter.system_name); FAILED(hr)) {
    return hr;
  }
  return interop::Change([&](interop::Store& store) -> HRESULT {
    if (FindFilter(store, filter.name) != nullptr) return WBEM_E_ALREADY_EXISTS;
    store.filters.push_back(filter);
    return WBEM_S_NO_ERROR;
  });
}

HRESULT InteropProvider::PutDestination(IWbemClassObject* instance) {
  interop::Destination destination;
  const auto name = ReadText(instance, L"Name");
  const auto url = ReadText(instance, L"Destination");
  if (!name || name->empty() || !url) return WBEM_E_INVALID_PARAMETER;
  destination.name = *name;
  destination.url = *url;
  std::optional<std::uint64_t> persistence;
  if (!ReadUnsigned(instance, L"PersistenceType", &persistence)) return WBEM_E_INVALID_PARAMETER;
  if (persistence && *persistence != interop::kPermanent && *persistence != interop::kTransient) {
    return WBEM_E_NOT_SUPPORTED;
  }
  destination.persistence = static_cast<std::uint16_t>(persistence.value_or(interop::kPermanent));
  interop::DestinationUrl parsed;
  std::string why;
  if (!interop::ParseDestinationUrl(text::ToUtf8(*url), &parsed, &why)) {
    return WBEM_E_INVALID_PARAMETER;
  }
  // A client on this host that came through the local socket may name a
  // loopback listener: it can reach loopback itself. Nobody else may,
  // unless the host allows local destinations.
  const auto caller = platform::CurrentCallContext();
  destination.loopback_allowed = caller && caller->authenticated && caller->local_peer;
  if (caller) destination.creator = caller->user;
  const interop::LocalTargets allowed =
      interop::AllowLocalDestinations() ? interop::LocalTargets::kAll
      : destination.loopback_allowed    ? interop::LocalTargets::kLoopbackOnly
                                        : interop::LocalTargets::kNone;
  std::vector<std::string> addresses;
  switch (interop::ResolveDestination(parsed, allowed, &addresses, &why)) {
    case interop::Resolution::kResolved:
      break;
    case interop::Resolution::kNotAllowed:
      return WBEM_E_ACCESS_DENIED;
    case interop::Resolution::kNoAddress:
      return WBEM_E_INVALID_PARAMETER;
  }
  if (const HRESULT hr = FillSystemKeys(instance, kDestinationClass, &destination.system_name);
      FAILED(hr)) {
    return hr;
  }
  return interop::Change([&](interop::Store& store) -> HRESULT {
    if (FindDestination(store, destination.name) != nullptr) return WBEM_E_ALREADY_EXISTS;
    store.destinations.push_back(destination);
    return WBEM_S_NO_ERROR;
  });
}

HRESULT InteropProvider::PutSubscription(IWbemClassObject* instance) {
  const auto filter = ReferencedName(instance, L"Filter", kFilterClass);
  const auto destination = ReferencedName(instance, L"Handler", kDestinationClass);
  if (!filter || !destination) return WBEM_E_INVALID_PARAMETER;
  const auto caller = platform::CurrentCallContext();
  if (!caller || !caller->authenticated || caller->user.empty()) return WBEM_E_ACCESS_DENIED;
  interop::Subscription subscription{*filter, *destination, caller->user};
  std::optional<std::uint64_t> policy;
  std::optional<std::uint64_t> duration;
  if (!ReadUnsigned(instance, L"OnFatalErrorPolicy", &policy) ||
      !ReadUnsigned(instance, L"SubscriptionDuration", &duration)) {
    return WBEM_E_INVALID_PARAMETER;
  }
  // Ignore (the default) and Remove are served; Disable and Other are not.
  if (policy && *policy != interop::kIgnoreFatalErrors && *policy != interop::kRemoveOnFatalError) {
    return WBEM_E_NOT_SUPPORTED;
  }
  if (duration && *duration > kMaxDurationSeconds) return WBEM_E_INVALID_PARAMETER;
  subscription.on_fatal_error =
      static_cast<std::uint16_t>(policy.value_or(interop::kIgnoreFatalErrors));
  subscription.duration_seconds = duration.value_or(0);
  subscription.expires_ms = ExpiryOf(subscription.duration_seconds);
  const HRESULT stored = interop::Change([&](interop::Store& store) -> HRESULT {
    if (FindFilter(store, *filter) == nullptr || FindDestination(store, *destination) == nullptr) {
      return WBEM_E_NOT_FOUND;
    }
    const std::int64_t now = interop::NowMilliseconds();
    for (const auto& s : store.subscriptions) {
      if (SameName(s.filter, *filter) && SameName(s.destination, *destination) &&
          !Expired(s, now)) {
        return WBEM_E_ALREADY_EXISTS;
      }
    }
    std::erase_if(store.subscriptions, [&](const interop::Subscription& s) {
      return SameName(s.filter, *filter) && SameName(s.destination, *destination);
    });
    store.subscriptions.push_back(subscription);
    return WBEM_S_NO_ERROR;
  });
  if (FAILED(stored)) return stored;
  // Where subscriptions are delivered (zxcimd), the new one runs before the
  // creation is answered: from then on its events are seen, and one that
  // cannot run (over the creator's cap of subscriptions) is not kept.
  const HRESULT started = interop::ApplySubscriptions(&subscription);
  if (FAILED(started)) {
    interop::Change([&](interop::Store& store) -> HRESULT {
      std::erase_if(store.subscriptions, [&](const interop::Subscription& s) {
        return SameName(s.filter, *filter) && SameName(s.destination, *destination);
      });
      return WBEM_S_NO_ERROR;
    });
    return started;
  }
  return WBEM_S_NO_ERROR;
}

HRESULT InteropProvider::RenewSubscription(IWbemClassObject* instance) {
  const auto filter = ReferencedName(instance, L"Filter", kFilterClass);
  const auto destination = ReferencedName(instance, L"Handler", kDestinationClass);
  if (!filter || !destination) return WBEM_E_INVALID_PARAMETER;
  std::optional<std::uint64_t> duration;
  if (!ReadUnsigned(instance, L"SubscriptionDuration", &duration)) return WBEM_E_INVALID_PARAMETER;
  if (duration && *duration > kMaxDurationSeconds) return WBEM_E_INVALID_PARAMETER;
  const auto caller = platform::CurrentCallContext();
  if (!caller || !caller->authenticated || caller->user.empty()) return WBEM_E_ACCESS_DENIED;
  return interop::Change([&](interop::Store& store) -> HRESULT {
    const std::int64_t now = interop::NowMilliseconds();
    for (interop::Subscription& s : store.subscriptions) {
      if (!SameName(s.filter, *filter) || !SameName(s.destination, *destination)) continue;
      // Past its time it is gone: too late to renew.
      if (Expired(s, now)) return WBEM_E_NOT_FOUND;
      // Its creator's to keep alive, nobody else's.
      if (!SameName(s.creator, caller->user)) return WBEM_E_ACCESS_DENIED;
      s.duration_seconds = duration.value_or(0);
      s.expires_ms = ExpiryOf(s.duration_seconds);
      return WBEM_S_NO_ERROR;
    }
    return WBEM_E_NOT_FOUND;
  });
}

HRESULT InteropProvider::Delete(const wmi::ObjectPath& path) {
  if (SameName(path.class_name, kSubscriptionClass)) {
    wmi::ObjectPath filter_path;
    wmi::ObjectPath handler_path;
    if (FAILED(wmi::ParseObjectPath(PathKeyText(path, L"Filter"), &filter_path)) ||
        FAILED(wmi::ParseObjectPath(PathKeyText(path, L"Handler"), &handler_path))) {
      return WBEM_E_INVALID_PARAMETER;
    }
    const std::wstring filter = PathKeyText(filter_path, L"Name");
    const std::wstring destination = PathKeyText(handler_path, L"Name");
    const HRESULT deleted = interop::Change([&](interop::Store& store) -> HRESULT {
      const auto before = store.subscriptions.size();
      std::erase_if(store.subscriptions, [&](const interop::Subscription& s) {
        return SameName(s.filter, filter) && SameName(s.destination, destination);
      });
      return store.subscriptions.size() == before ? WBEM_E_NOT_FOUND : WBEM_S_NO_ERROR;
    });
    // Once the deletion is answered the subscription delivers nothing more.
    if (SUCCEEDED(deleted)) interop::ApplySubscriptions(nullptr);
    return deleted;
  }
  const bool is_filter = SameName(path.class_name, kFilterClass);
  if (!is_filter && !SameName(path.class_name, kDestinationClass)) return WBEM_E_INVALID_CLASS;
  const std::wstring name = PathKeyText(path, L"Name");
  return interop::Change([&](interop::Store& store) -> HRESULT {
    for (const auto& s : store.subscriptions) {
      if (SameName(is_filter ? s.filter : s.destination, name)) return WBEM_E_INVALID_OPERATION;
    }
    const auto erased =
        is_filter ? std::erase_if(store.filters,
                                  [&](const interop::Filter& f) { return SameName(f.name, name); })
                  : std::erase_if(store.destinations, [&](const interop::Destination& d) {
                      return SameName(d.name, name);
                    });
    return erased == 0 ? WBEM_E_NOT_FOUND : WBEM_S_NO_ERROR;
  });
}

HRESULT CreateInteropProvider(REFIID riid, void** object) {
  return com::CreateObjectInstance<InteropProvider>(nullptr, riid, object);
}

}  // namespace zx::cimom::providers
