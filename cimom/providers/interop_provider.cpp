#include "cimom/providers/interop_provider.h"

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

std::wstring ThisSystem() { return platform::CurrentHostNames().host; }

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
    for (const interop::Destination& d : store.destinations) {
      ComPtr<IWbemClassObject> instance;
      if (const HRESULT hr = Spawn(kDestinationClass, instance); FAILED(hr)) return hr;
      PutText(instance.Get(), L"SystemCreationClassName", kSystemClass);
      PutText(instance.Get(), L"SystemName", d.system_name);
      PutText(instance.Get(), L"CreationClassName", kDestinationClass);
      PutText(instance.Get(), L"Name", d.name);
      PutText(instance.Get(), L"Destination", d.url);
      PutNumber(instance.Get(), L"PersistenceType", 2);
      PutNumber(instance.Get(), L"Protocol", 2);
      out->push_back(std::move(instance));
    }
    return WBEM_S_NO_ERROR;
  }
  if (SameName(class_name, kSubscriptionClass)) {
    for (const interop::Subscription& s : store.subscriptions) {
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
      PutNumber(instance.Get(), L"OnFatalErrorPolicy", 2);
      PutText(instance.Get(), L"CreatorUser", s.creator);
      out->push_back(std::move(instance));
    }
    return WBEM_S_NO_ERROR;
  }
  return WBEM_E_INVALID_CLASS;
}

HRESULT InteropProvider::Put(IWbemClassObject* instance, LONG flags) {
  if ((flags & WBEM_FLAG_UPDATE_ONLY) != 0) return WBEM_E_NOT_SUPPORTED;
  const auto class_name = ReadText(instance, L"__CLASS");
  if (!class_name) return WBEM_E_INVALID_CLASS;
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
  interop::DestinationUrl parsed;
  std::string why;
  if (!interop::ParseDestinationUrl(text::ToUtf8(*url), &parsed, &why)) {
    return WBEM_E_INVALID_PARAMETER;
  }
  std::vector<std::string> addresses;
  if (!interop::ResolveDestination(parsed, interop::AllowLocalDestinations(), &addresses, &why)) {
    return addresses.empty() && why.find("not allow") != std::string::npos
               ? WBEM_E_ACCESS_DENIED
               : WBEM_E_INVALID_PARAMETER;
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
  return interop::Change([&](interop::Store& store) -> HRESULT {
    if (FindFilter(store, *filter) == nullptr || FindDestination(store, *destination) == nullptr) {
      return WBEM_E_NOT_FOUND;
    }
    for (const auto& s : store.subscriptions) {
      if (SameName(s.filter, *filter) && SameName(s.destination, *destination)) {
        return WBEM_E_ALREADY_EXISTS;
      }
    }
    store.subscriptions.push_back({*filter, *destination, caller->user});
    return WBEM_S_NO_ERROR;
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
    return interop::Change([&](interop::Store& store) -> HRESULT {
      const auto before = store.subscriptions.size();
      std::erase_if(store.subscriptions, [&](const interop::Subscription& s) {
        return SameName(s.filter, filter) && SameName(s.destination, destination);
      });
      return store.subscriptions.size() == before ? WBEM_E_NOT_FOUND : WBEM_S_NO_ERROR;
    });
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
