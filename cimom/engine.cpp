#include "cimom/engine.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "cimom/services.h"
#include "compat/com/bstr.h"
#include "compat/com/variant.h"
#include "compat/win32/identity.h"
#include "compat/win32/text.h"
#include "compat/wmi/cim_value.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/names.h"
#include "compat/wmi/path_keys.h"

namespace zx::cimom {

namespace {

using com::Bstr;
using com::ComPtr;
using com::Variant;
using wmi::ClassDefinition;
using wmi::ObjectPath;

// The codes with which a provider says it does not do queries itself.
bool IsQueryRefusal(HRESULT hr) {
  return hr == WBEM_E_NOT_SUPPORTED || hr == WBEM_E_PROVIDER_NOT_CAPABLE || hr == E_NOTIMPL;
}

std::wstring_view BstrText(const VARIANT& value) {
  return {value.bstrVal == nullptr ? L"" : value.bstrVal, SysStringLen(value.bstrVal)};
}

std::wstring ClassOf(IWbemClassObject* object) {
  if (const auto definition = wmi::GetClassDefinition(object)) return definition->name();
  Variant name;
  if (FAILED(object->Get(L"__CLASS", 0, &name, nullptr, nullptr)) || name.vt != VT_BSTR) return {};
  return std::wstring(BstrText(name));
}

HRESULT DeliverOne(const Deliver& deliver, IWbemClassObject* object) {
  IWbemClassObject* batch[1] = {object};
  return deliver(1, batch);
}

HRESULT DeliverAll(const Deliver& deliver, const std::vector<ComPtr<IWbemClassObject>>& objects) {
  if (objects.empty()) return WBEM_S_NO_ERROR;
  std::vector<IWbemClassObject*> raw;
  raw.reserve(objects.size());
  for (const auto& object : objects) raw.push_back(object.Get());
  return deliver(static_cast<LONG>(raw.size()), raw.data());
}

HRESULT MakeBstr(std::wstring_view text, Bstr* out) {
  *out = Bstr(text);
  return *out ? S_OK : WBEM_E_OUT_OF_MEMORY;
}

// In-parameters as the method's in-signature has them: every non-NULL
// value the caller gave must be a parameter of the method and convert to
// its type. The provider receives a fresh object of the signature holding
// the converted values (none when the method takes no parameters).
HRESULT CheckInParameters(const wmi::MethodDefinition& method, IWbemClassObject* given,
                          ComPtr<IWbemClassObject>* out) {
  out->Reset();
  if (given == nullptr) return WBEM_S_NO_ERROR;
  std::vector<std::pair<std::wstring, Variant>> values;
  if (FAILED(given->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY))) {
    return WBEM_E_INVALID_METHOD_PARAMETERS;
  }
  HRESULT hr = WBEM_S_NO_ERROR;
  for (;;) {
    Bstr name;
    Variant value;
    hr = given->Next(0, name.ReleaseAndGetAddressOf(), &value, nullptr, nullptr);
    if (hr != WBEM_S_NO_ERROR) break;
    if (value.vt == VT_NULL || value.vt == VT_EMPTY) continue;
    const wmi::PropertyDefinition* parameter =
        method.in_signature ? method.in_signature->FindProperty(name.View()) : nullptr;
    Variant converted;
    if (parameter == nullptr || FAILED(wmi::CoerceToCim(&value, parameter->type, &converted))) {
      hr = WBEM_E_INVALID_METHOD_PARAMETERS;
      break;
    }
    values.emplace_back(parameter->name, std::move(converted));
  }
  given->EndEnumeration();
  if (FAILED(hr) || (hr != WBEM_S_NO_MORE_DATA && hr != WBEM_S_NO_ERROR)) {
    return WBEM_E_INVALID_METHOD_PARAMETERS;
  }
  if (!method.in_signature) return WBEM_S_NO_ERROR;
  ComPtr<IWbemClassObject> signature;
  ComPtr<IWbemClassObject> parameters;
  if (FAILED(hr = wmi::CreateClassObject(method.in_signature, &signature)) ||
      FAILED(hr = signature->SpawnInstance(0, &parameters))) {
    return hr;
  }
  for (auto& [name, value] : values) {
    if (FAILED(hr = parameters->Put(name.c_str(), 0, &value, 0))) return hr;
  }
  *out = std::move(parameters);
  return WBEM_S_NO_ERROR;
}

// Keys-only objects built from paths, for the *Names results: one reduced
// class (the keys of the class) per class, made once per walk.
class KeysOnlyFactory {
 public:
  HRESULT Make(const NamespaceSchema& schema, const ObjectPath& path,
               ComPtr<IWbemClassObject>* out) {
    const auto source = schema.FindClassShared(path.class_name);
    if (!source) return WBEM_E_INVALID_CLASS;
    auto& slot = classes_[FoldName(source->name())];
    if (!slot) {
      auto definition = std::make_shared<ClassDefinition>(source->name());
      definition->qualifiers() = source->qualifiers();
      for (const auto* key : source->KeyProperties()) {
        wmi::PropertyDefinition copy = *key;
        copy.default_value = Variant::Null();
        if (const HRESULT hr = definition->AddProperty(std::move(copy)); FAILED(hr)) return hr;
      }
      definition->SetLocation(source->server(), source->name_space());
      if (const HRESULT hr = wmi::CreateClassObject(definition, &slot); FAILED(hr)) return hr;
    }
    ComPtr<IWbemClassObject> instance;
    if (const HRESULT hr = slot->SpawnInstance(0, &instance); FAILED(hr)) return hr;
    const auto keys = source->KeyProperties();
    for (const wmi::PathKey& key : path.keys) {
      std::wstring name = key.name;
      if (name.empty() && keys.size() == 1) name = keys.front()->name;
      Variant value;
      if (FAILED(wmi::PathKeyToVariant(key, &value))) continue;
      // A key that does not fit its property leaves it NULL; the object
      // then has no path, as the reference it came from names none.
      instance->Put(name.c_str(), 0, &value, 0);
    }
    *out = std::move(instance);
    return WBEM_S_NO_ERROR;
  }

 private:
  std::map<std::wstring, ComPtr<IWbemClassObject>> classes_;
};

}  // namespace

LONG ProviderFlags(LONG flags) {
  return flags & ~(WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY);
}

Engine::Engine(std::unique_ptr<Repository> repository, AccessCheck access_check,
               EventLimits event_limits)
    : repository_(std::move(repository)),
      access_check_(access_check ? std::move(access_check) : AccessCheck(CheckNamespaceAccess)),
      host_([this](const NamespaceSchema& schema, IWbemServices** out) {
        return MakeServices(schema, nullptr, out);
      }) {
  // A poll is an enumeration like a client's, with the subscriber's right
  // to read checked each time.
  events_ = std::make_unique<EventSubscriptions>(
      [this](const Call& call, const ClassDefinition& target, const Deliver& deliver) {
        if (shut_down()) return WBEM_E_SHUTTING_DOWN;
        if (const HRESULT hr = CheckAccess(call, AccessKind::kRead); FAILED(hr)) return hr;
        return EnumerateInstances(call, *call.name_space, target, true, deliver);
      },
      repository_->server(), event_limits);
}

Engine::~Engine() { Shutdown(); }

void Engine::Shutdown() {
  if (shut_down_.exchange(true)) return;
  events_->Shutdown();
  dispatcher_.Close();
  host_.Close();
}

HRESULT Engine::MakeServices(const NamespaceSchema& schema,
                             std::shared_ptr<const platform::CallContext> default_caller,
                             IWbemServices** out) {
  if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  if (shut_down()) return WBEM_E_SHUTTING_DOWN;
  return CreateServices(shared_from_this(), schema, std::move(default_caller), out);
}

HRESULT Engine::ResolveNamespace(std::wstring_view resource, const NamespaceSchema** out) const {
  *out = nullptr;
  while (!resource.empty() && (resource.front() == L' ' || resource.front() == L'\t')) {
    resource.remove_prefix(1);
  }
  while (!resource.empty() && (resource.back() == L' ' || resource.back() == L'\t')) {
    resource.remove_suffix(1);
  }
  auto is_slash = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (resource.size() >= 2 && is_slash(resource[0]) && is_slash(resource[1])) {
    std::wstring_view rest = resource.substr(2);
    const std::size_t end = rest.find_first_of(L"\\/");
    if (end == std::wstring_view::npos) return WBEM_E_INVALID_NAMESPACE;
    if (!platform::IsLocalMachineName(rest.substr(0, end))) return WBEM_E_TRANSPORT_FAILURE;
    resource = rest.substr(end + 1);
  }
  *out = repository_->FindNamespace(resource);
  return *out == nullptr ? WBEM_E_INVALID_NAMESPACE : WBEM_S_NO_ERROR;
}

HRESULT Engine::CheckAccess(const Call& call, AccessKind kind) const {
  static const platform::CallContext kNobody{L"", false, platform::ImpersonationLevel::kAnonymous};
  try {
    return access_check_(call.name_space->name(), kind, call.caller ? *call.caller : kNobody);
  } catch (...) {
    return WBEM_E_ACCESS_DENIED;
  }
}

HRESULT Engine::ParsePath(const Call& call, std::wstring_view text, ObjectPath* path,
                          const NamespaceSchema** schema) const {
  if (FAILED(wmi::ParseObjectPath(text, path))) return WBEM_E_INVALID_OBJECT_PATH;
  if (path->HasServer() && !platform::IsLocalMachineName(path->server)) {
    return WBEM_E_TRANSPORT_FAILURE;
  }
  if (path->class_name.empty()) return WBEM_E_INVALID_OBJECT_PATH;
  *schema = call.name_space;
  if (!path->namespaces.empty()) {
    *schema = repository_->FindNamespace(path->NamespaceText());
    if (*schema == nullptr) return WBEM_E_INVALID_NAMESPACE;
  }
  // Class="v" names the class's one key: providers match keys by name.
  if (path->keys.size() == 1 && path->keys[0].name.empty()) {
    if (const ClassDefinition* definition = (*schema)->FindClass(path->class_name)) {
      const auto keys = definition->KeyProperties();
      if (keys.size() == 1) path->keys[0].name = keys[0]->name;
    }
  }
  return WBEM_S_NO_ERROR;
}

ObjectPath Engine::Normalize(ObjectPath path, const NamespaceSchema& fallback) const {
  if (path.server.empty() || platform::IsLocalMachineName(path.server)) path.server = server();
  if (path.namespaces.empty()) {
    path.namespaces = fallback.components();
  } else if (const NamespaceSchema* named = repository_->FindNamespace(path.NamespaceText())) {
    path.namespaces = named->components();
  }
  return path;
}

ObjectPath Engine::Canonical(ObjectPath path, const NamespaceSchema& fallback, int depth) const {
  path = Normalize(std::move(path), fallback);
  const NamespaceSchema* owner = repository_->FindNamespace(path.NamespaceText());
  if (owner == nullptr) owner = &fallback;
  const ClassDefinition* definition = owner->FindClass(path.class_name);
  if (definition == nullptr) return path;
  path.class_name = definition->name();
  // References of references are followed only so far: a path is short,
  // and a deeper one is compared as the text it is.
  constexpr int kDeepestReference = 8;
  const auto keys = definition->KeyProperties();
  for (wmi::PathKey& key : path.keys) {
    // Class="v" names the class's one key.
    const wmi::PropertyDefinition* property =
        key.name.empty() && keys.size() == 1 ? keys.front() : definition->FindProperty(key.name);
    if (property == nullptr || !property->IsKey()) continue;
    key.name = property->name;
    if (property->type != CIM_REFERENCE || depth >= kDeepestReference) continue;
    if (key.kind != wmi::PathKeyKind::String && key.kind != wmi::PathKeyKind::Reference) continue;
    ObjectPath target;
    if (FAILED(wmi::ParseObjectPath(key.text, &target)) || target.class_name.empty()) continue;
    key = wmi::PathKey::Reference(std::move(key.name), wmi::FormatObjectPath(Canonical(
                                                           std::move(target), *owner, depth + 1)));
  }
  std::sort(path.keys.begin(), path.keys.end(), [](const wmi::PathKey& a, const wmi::PathKey& b) {
    return text::ToLower(a.name) < text::ToLower(b.name);
  });
  return path;
}

HRESULT Engine::CallOnProvider(
    const Call& call, const NamespaceSchema& schema, const ProviderRegistration& registration,
    const std::function<HRESULT(IWbemServices*, IWbemObjectSink*)>& request, BatchHandler handler) {
  ProviderHost::Lease lease;
  if (const HRESULT hr = host_.Acquire(schema, registration, call.context.Get(), &lease);
      FAILED(hr)) {
    return hr;
  }
  IWbemServices* provider = lease.get();
  const ProviderCallResult result = CallProvider(
      [&](IWbemObjectSink* sink) { return request(provider, sink); }, std::move(handler));
  return result.status;
}

HRESULT Engine::EnumerateInstances(const Call& call, const NamespaceSchema& schema,
                                   const ClassDefinition& definition, bool deep,
                                   const Deliver& deliver) {
  std::vector<const ClassDefinition*> targets{&definition};
  if (deep) {
    for (const ClassDefinition* derived : schema.Descendants(definition.name())) {
      targets.push_back(derived);
    }
  }
  auto is_target = [&](std::wstring_view name) {
    return std::any_of(targets.begin(), targets.end(), [&](const ClassDefinition* target) {
      return wmi::NamesEqual(target->name(), name);
    });
  };
  for (const ClassDefinition* target : targets) {
    const ProviderRegistration* registration = nullptr;
    const HRESULT kind = schema.InstanceProviderOf(*target, &registration);
    if (FAILED(kind)) return kind;
    if (kind == S_FALSE) {
      std::vector<ComPtr<IWbemClassObject>> copies;
      for (const auto& instance : schema.StaticInstances(target->name())) {
        ComPtr<IWbemClassObject> copy;
        if (const HRESULT hr = instance->Clone(&copy); FAILED(hr)) return hr;
        copies.push_back(std::move(copy));
      }
      if (const HRESULT hr = DeliverAll(deliver, copies); FAILED(hr)) return hr;
      continue;
    }
    // Each class of the list is asked of its own provider; an instance of
    // another class of the list is left to that class's turn, and a shallow
    // enumeration keeps the class's own instances only.
    auto handler = [&](LONG count, IWbemClassObject** objects) -> HRESULT {
      std::vector<IWbemClassObject*> kept;
      kept.reserve(static_cast<std::size_t>(count));
      for (LONG i = 0; i < count; ++i) {
        // The class name read in place from the definition; copied only
        // from an object of another kind.
        const auto instance_definition = wmi::GetClassDefinition(objects[i]);
        std::wstring other_kind;
        if (!instance_definition) other_kind = ClassOf(objects[i]);
        const std::wstring_view name = instance_definition
                                           ? std::wstring_view(instance_definition->name())
                                           : std::wstring_view(other_kind);
        if (!name.empty() && !wmi::NamesEqual(name, target->name())) {
          if (is_target(name)) continue;
          if (!deep && schema.IsA(name, target->name())) continue;
        }
        if (instance_definition && instance_definition->name_space().empty()) {
          wmi::SetObjectLocation(objects[i], server(), schema.name());
        }
        kept.push_back(objects[i]);
      }
      if (kept.empty()) return WBEM_S_NO_ERROR;
      return deliver(static_cast<LONG>(kept.size()), kept.data());
    };
    Bstr name;
    if (const HRESULT hr = MakeBstr(target->name(), &name); FAILED(hr)) return hr;
    const HRESULT hr = CallOnProvider(
        call, schema, *registration,
        [&](IWbemServices* provider, IWbemObjectSink* sink) {
          return provider->CreateInstanceEnumAsync(name.Get(), ProviderFlags(call.flags),
                                                   call.context.Get(), sink);
        },
        handler);
    if (FAILED(hr)) return hr;
  }
  return WBEM_S_NO_ERROR;
}

HRESULT Engine::GetInstance(const Call& call, const NamespaceSchema& schema,
                            const ClassDefinition& definition, const ObjectPath& path,
                            const Deliver& deliver) {
  const ProviderRegistration* registration = nullptr;
  const HRESULT kind = schema.InstanceProviderOf(definition, &registration);
  if (FAILED(kind)) return kind;
  if (kind == S_FALSE) {
    const ObjectPath wanted = Canonical(path, schema);
    std::vector<const ClassDefinition*> classes{&definition};
    for (const ClassDefinition* derived : schema.Descendants(definition.name())) {
      classes.push_back(derived);
    }
    for (const ClassDefinition* candidate : classes) {
      for (const auto& instance : schema.StaticInstances(candidate->name())) {
        ObjectPath own;
        if (FAILED(wmi::GetObjectPath(instance.Get(), &own)) ||
            !wmi::SameObjectPath(Canonical(std::move(own), schema), wanted)) {
          continue;
        }
        ComPtr<IWbemClassObject> copy;
        if (const HRESULT hr = instance->Clone(&copy); FAILED(hr)) return hr;
        return DeliverOne(deliver, copy.Get());
      }
    }
    return WBEM_E_NOT_FOUND;
  }
  ObjectPath relative = path;
  relative.server.clear();
  relative.namespaces.clear();
  Bstr text;
  if (const HRESULT hr = MakeBstr(wmi::FormatRelativePath(relative), &text); FAILED(hr)) return hr;
  std::atomic<std::size_t> found{0};
  const HRESULT hr = CallOnProvider(
      call, schema, *registration,
      [&](IWbemServices* provider, IWbemObjectSink* sink) {
        return provider->GetObjectAsync(text.Get(), ProviderFlags(call.flags), call.context.Get(),
                                        sink);
      },
      [&](LONG count, IWbemClassObject** objects) -> HRESULT {
        // One object is the answer; a provider that sends more is read as
        // meaning its first.
        if (found++ > 0 || count <= 0) return WBEM_S_NO_ERROR;
        return DeliverOne(deliver, objects[0]);
      });
  if (FAILED(hr)) return hr;
  return found == 0 ? WBEM_E_NOT_FOUND : WBEM_S_NO_ERROR;
}

// --- preparing requests ----------------------------------------------------

HRESULT Engine::PrepareGetObject(const Call& call, std::wstring_view text, Job* job) {
  if (text.empty()) {
    // An empty path asks for an empty class, the start of a new one.
    if (const HRESULT hr = CheckAccess(call, AccessKind::kRead); FAILED(hr)) return hr;
    *job = [](const Deliver& deliver) -> HRESULT {
      ComPtr<IWbemClassObject> empty;
      if (const HRESULT hr = wmi::CreateClassObject(std::make_shared<ClassDefinition>(L""), &empty);
          FAILED(hr)) {
        return hr;
      }
      return DeliverOne(deliver, empty.Get());
    };
    return WBEM_S_NO_ERROR;
  }
  ObjectPath path;
  const NamespaceSchema* schema = nullptr;
  if (const HRESULT hr = ParsePath(call, text, &path, &schema); FAILED(hr)) return hr;
  Call target = call;
  target.name_space = schema;
  if (const HRESULT hr = CheckAccess(target, AccessKind::kRead); FAILED(hr)) return hr;
  auto definition = schema->FindClassShared(path.class_name);
  if (!definition) return path.IsClassPath() ? WBEM_E_NOT_FOUND : WBEM_E_INVALID_CLASS;
  if (path.IsClassPath()) {
    *job = [definition](const Deliver& deliver) -> HRESULT {
      ComPtr<IWbemClassObject> object;
      if (const HRESULT hr = wmi::CreateClassObject(definition, &object); FAILED(hr)) return hr;
      return DeliverOne(deliver, object.Get());
    };
    return WBEM_S_NO_ERROR;
  }
  *job = [self = shared_from_this(), target, definition, path](const Deliver& deliver) {
    return self->GetInstance(target, *target.name_space, *definition, path, deliver);
  };
  return WBEM_S_NO_ERROR;
}

HRESULT Engine::PrepareEnumInstances(const Call& call, std::wstring_view class_name, Job* job) {
  auto definition = call.name_space->FindClassShared(class_name);
  if (!definition) return WBEM_E_INVALID_CLASS;
  if (const HRESULT hr = CheckAccess(call, AccessKind::kRead); FAILED(hr)) return hr;
  const bool deep = (call.flags & WBEM_FLAG_SHALLOW) == 0;
  *job = [self = shared_from_this(), call, definition, deep](const Deliver& deliver) {
    return self->EnumerateInstances(call, *call.name_space, *definition, deep, deliver);
  };
  return WBEM_S_NO_ERROR;
}

HRESULT Engine::PrepareQuery(const Call& call, std::wstring_view language, std::wstring_view text,
                             Job* job, bool* from_schema) {
  if (from_schema != nullptr) *from_schema = false;
  if (!wmi::NamesEqual(language, L"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
  if (IsAssociationQuery(text)) {
    AssociationQuery query;
    if (FAILED(ParseAssociationQuery(text, &query))) return WBEM_E_INVALID_QUERY;
    const AssociationFilter filter{query.assoc_class, query.result_class, query.role,
                                   query.result_role};
    const AssociationResult kind = query.references
                                       ? (query.keys_only ? AssociationResult::kReferenceNames
                                                          : AssociationResult::kReferences)
                                       : (query.keys_only ? AssociationResult::kAssociatorNames
                                                          : AssociationResult::kAssociators);
    return PrepareAssociation(call, query.object_path, filter, kind, job);
  }
  auto query = std::make_shared<wmi::WqlQuery>();
  if (FAILED(wmi::ParseWql(text, query.get()))) return WBEM_E_INVALID_QUERY;
  if (const HRESULT hr = CheckAccess(call, AccessKind::kRead); FAILED(hr)) return hr;
  const NamespaceSchema* schema = call.name_space;
  if (query->meta_class) {
    *job = [schema, query](const Deliver& deliver) -> HRESULT {
      for (const auto& definition : schema->classes()) {
        if (!query->meta_class_name.empty() &&
            !wmi::NamesEqual(definition->name(), query->meta_class_name)) {
          continue;
        }
        ComPtr<IWbemClassObject> object;
        if (const HRESULT hr = wmi::CreateClassObject(definition, &object); FAILED(hr)) return hr;
        if (!wmi::Matches(*query, ObjectLookup(object.Get(), schema))) continue;
        if (const HRESULT hr = DeliverOne(deliver, object.Get()); FAILED(hr)) return hr;
      }
      return WBEM_S_NO_ERROR;
    };
    if (from_schema != nullptr) *from_schema = true;
    return WBEM_S_NO_ERROR;
  }
  auto definition = schema->FindClassShared(query->class_name);
  if (!definition) return WBEM_E_INVALID_CLASS;
  std::vector<std::wstring> used = query->WhereProperties();
  if (!query->select_all)
    used.insert(used.end(), query->properties.begin(), query->properties.end());
  for (const std::wstring& name : used) {
    if (!IsQueryableProperty(*definition, name)) return WBEM_E_INVALID_QUERY;
  }
  std::shared_ptr<Projection> projection;
  if (!query->select_all) projection = std::make_shared<Projection>(query->properties);
  *job = [self = shared_from_this(), call, definition, query, projection,
          text = std::wstring(text)](const Deliver& deliver) -> HRESULT {
    const NamespaceSchema& target = *call.name_space;
    auto filter = [&](LONG count, IWbemClassObject** objects) -> HRESULT {
      std::vector<ComPtr<IWbemClassObject>> kept;
      for (LONG i = 0; i < count; ++i) {
        if (!wmi::Matches(*query, ObjectLookup(objects[i], &target))) continue;
        ComPtr<IWbemClassObject> result(objects[i]);
        if (projection) {
          if (const HRESULT hr = projection->Apply(objects[i], std::addressof(result)); FAILED(hr))
            return hr;
        }
        kept.push_back(std::move(result));
      }
      return DeliverAll(deliver, kept);
    };
    const ProviderRegistration* registration = nullptr;
    const HRESULT kind = target.InstanceProviderOf(*definition, &registration);
    if (FAILED(kind)) return kind;
    // A provider that takes queries itself may answer with more than asked:
    // its results are filtered too. Deep queries over several providers go
    // through enumeration.
    if (kind == S_OK && target.Descendants(definition->name()).empty()) {
      Bstr language_text;
      Bstr query_text;
      if (FAILED(MakeBstr(L"WQL", &language_text)) || FAILED(MakeBstr(text, &query_text))) {
        return WBEM_E_OUT_OF_MEMORY;
      }
      const HRESULT hr = self->CallOnProvider(
          call, target, *registration,
          [&](IWbemServices* provider, IWbemObjectSink* sink) {
            return provider->ExecQueryAsync(language_text.Get(), query_text.Get(),
                                            ProviderFlags(call.flags), call.context.Get(), sink);
          },
          filter);
      if (!IsQueryRefusal(hr)) return hr;
    }
    return self->EnumerateInstances(call, target, *definition, true, filter);
  };
  return WBEM_S_NO_ERROR;
}

HRESULT Engine::PrepareNotificationQuery(const Call& call, std::wstring_view language,
                                         std::wstring_view text,
                                         std::shared_ptr<const EventQuery>* out) {
  if (!wmi::NamesEqual(language, L"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
  auto query = std::make_shared<EventQuery>();
  if (const HRESULT hr = ParseEventQuery(text, *call.name_space, query.get()); FAILED(hr)) {
    return hr;
  }
  if (const HRESULT hr = CheckAccess(call, AccessKind::kRead); FAILED(hr)) return hr;
  *out = std::move(query);
  return WBEM_S_NO_ERROR;
}

HRESULT Engine::PreparePutInstance(const Call& call, IWbemClassObject* instance, Job* job) {
  if (instance == nullptr) return WBEM_E_INVALID_PARAMETER;
  Variant genus;
  if (FAILED(instance->Get(L"__GENUS", 0, &genus, nullptr, nullptr)) || genus.vt != VT_I4 ||
      genus.lVal != WBEM_GENUS_INSTANCE) {
    return WBEM_E_INVALID_PARAMETER;
  }
  const auto definition = call.name_space->FindClassShared(ClassOf(instance));
  if (!definition) return WBEM_E_INVALID_CLASS;
  if (const HRESULT hr = CheckAccess(call, AccessKind::kWrite); FAILED(hr)) return hr;
  const ProviderRegistration* registration = nullptr;
  const HRESULT kind = call.name_space->InstanceProviderOf(*definition, &registration);
  if (FAILED(kind)) return kind;
  // Static instances come from the MOF files and are not written back.
  if (kind == S_FALSE) return WBEM_E_NOT_SUPPORTED;
  *job = [self = shared_from_this(), call, registration,
          held = ComPtr<IWbemClassObject>(instance)](const Deliver&) {
    const HRESULT hr = self->CallOnProvider(
        call, *call.name_space, *registration,
        [&](IWbemServices* provider, IWbemObjectSink* sink) {
          return provider->PutInstanceAsync(held.Get(), ProviderFlags(call.flags),
                                            call.context.Get(), sink);
        },
        nullptr);
    if (SUCCEEDED(hr)) self->events_->NoteWrite(call.name_space->name());
    return hr;
  };
  return WBEM_S_NO_ERROR;
}

HRESULT Engine::PrepareDeleteInstance(const Call& call, std::wstring_view text, Job* job) {
  ObjectPath path;
  const NamespaceSchema* schema = nullptr;
  if (const HRESULT hr = ParsePath(call, text, &path, &schema); FAILED(hr)) return hr;
  if (!path.IsInstancePath()) return WBEM_E_INVALID_PARAMETER;
  Call target = call;
  target.name_space = schema;
  const auto definition = schema->FindClassShared(path.class_name);
  if (!definition) return WBEM_E_INVALID_CLASS;
  if (const HRESULT hr = CheckAccess(target, AccessKind::kWrite); FAILED(hr)) return hr;
  const ProviderRegistration* registration = nullptr;
  const HRESULT kind = schema->InstanceProviderOf(*definition, &registration);
  if (FAILED(kind)) return kind;
  if (kind == S_FALSE) return WBEM_E_NOT_SUPPORTED;
  path.server.clear();
  path.namespaces.clear();
  *job = [self = shared_from_this(), target, registration, path,
          relative = wmi::FormatRelativePath(path)](const Deliver&) -> HRESULT {
    Bstr path_text;
    if (const HRESULT hr = MakeBstr(relative, &path_text); FAILED(hr)) return hr;
    const HRESULT hr = self->CallOnProvider(
        target, *target.name_space, *registration,
        [&](IWbemServices* provider, IWbemObjectSink* sink) {
          return provider->DeleteInstanceAsync(path_text.Get(), ProviderFlags(target.flags),
                                               target.context.Get(), sink);
        },
        nullptr);
    if (SUCCEEDED(hr)) self->events_->NoteDeleted(target.name_space->name(), path);
    return hr;
  };
  return WBEM_S_NO_ERROR;
}

HRESULT Engine::PrepareExecMethod(const Call& call, std::wstring_view text,
                                  std::wstring_view method_name, IWbemClassObject* in_parameters,
                                  Job* job) {
  ObjectPath path;
  const NamespaceSchema* schema = nullptr;
  if (const HRESULT hr = ParsePath(call, text, &path, &schema); FAILED(hr)) return hr;
  Call target = call;
  target.name_space = schema;
  const auto definition = schema->FindClassShared(path.class_name);
  if (!definition) return WBEM_E_INVALID_CLASS;
  const wmi::MethodDefinition* method = definition->FindMethod(method_name);
  if (method == nullptr) return WBEM_E_INVALID_METHOD;
  if (const HRESULT hr = CheckAccess(target, AccessKind::kExecute); FAILED(hr)) return hr;
  ComPtr<IWbemClassObject> parameters;
  if (const HRESULT hr = CheckInParameters(*method, in_parameters, std::addressof(parameters));
      FAILED(hr)) {
    return hr;
  }
  const ProviderRegistration* registration = nullptr;
  const HRESULT kind = schema->MethodProviderOf(*definition, &registration);
  if (FAILED(kind)) return kind;
  if (kind == S_FALSE) return WBEM_E_NOT_SUPPORTED;
  path.server.clear();
  path.namespaces.clear();
  *job = [self = shared_from_this(), target, registration, parameters,
          relative = wmi::FormatRelativePath(path),
          name = method->name](const Deliver& deliver) -> HRESULT {
    Bstr path_text;
    Bstr method_text;
    if (FAILED(MakeBstr(relative, &path_text)) || FAILED(MakeBstr(name, &method_text))) {
      return WBEM_E_OUT_OF_MEMORY;
    }
    bool delivered = false;
    const HRESULT hr = self->CallOnProvider(
        target, *target.name_space, *registration,
        [&](IWbemServices* provider, IWbemObjectSink* sink) {
          return provider->ExecMethodAsync(path_text.Get(), method_text.Get(),
                                           ProviderFlags(target.flags), target.context.Get(),
                                           parameters.Get(), sink);
        },
        [&](LONG count, IWbemClassObject** objects) -> HRESULT {
          // The out-parameters come as one object.
          if (delivered || count <= 0) return WBEM_S_NO_ERROR;
          delivered = true;
          return DeliverOne(deliver, objects[0]);
        });
    // A method may change any instance of the namespace (a log cleared,
    // an entry repaired).
    if (SUCCEEDED(hr)) self->events_->NoteWrite(target.name_space->name());
    return hr;
  };
  return WBEM_S_NO_ERROR;
}

HRESULT Engine::PrepareEnumClasses(const Call& call, std::wstring_view superclass, Job* job) {
  const NamespaceSchema* schema = call.name_space;
  if (!superclass.empty() && schema->FindClass(superclass) == nullptr) return WBEM_E_INVALID_CLASS;
  if (const HRESULT hr = CheckAccess(call, AccessKind::kRead); FAILED(hr)) return hr;
  const bool shallow = (call.flags & WBEM_FLAG_SHALLOW) != 0;
  *job = [schema, shallow, super = std::wstring(superclass)](const Deliver& deliver) -> HRESULT {
    for (const auto& definition : schema->classes()) {
      bool wanted = false;
      if (super.empty()) {
        wanted = !shallow || definition->superclass().empty();
      } else {
        wanted = shallow ? wmi::NamesEqual(definition->superclass(), super)
                         : (!wmi::NamesEqual(definition->name(), super) &&
                            definition->InheritsFrom(super));
      }
      if (!wanted) continue;
      ComPtr<IWbemClassObject> object;
      if (const HRESULT hr = wmi::CreateClassObject(definition, &object); FAILED(hr)) return hr;
      if (const HRESULT hr = DeliverOne(deliver, object.Get()); FAILED(hr)) return hr;
    }
    return WBEM_S_NO_ERROR;
  };
  return WBEM_S_NO_ERROR;
}

// --- associations ----------------------------------------------------------

HRESULT Engine::PrepareAssociation(const Call& call, std::wstring_view text,
                                   const AssociationFilter& filter, AssociationResult kind,
                                   Job* job) {
  ObjectPath path;
  const NamespaceSchema* schema = nullptr;
  if (const HRESULT hr = ParsePath(call, text, &path, &schema); FAILED(hr)) return hr;
  if (!path.IsInstancePath()) return WBEM_E_INVALID_PARAMETER;
  Call target = call;
  target.name_space = schema;
  if (schema->FindClass(path.class_name) == nullptr) return WBEM_E_INVALID_CLASS;
  for (const std::wstring* name : {&filter.assoc_class, &filter.result_class}) {
    if (!name->empty() && schema->FindClass(*name) == nullptr) return WBEM_E_INVALID_CLASS;
  }
  if (const HRESULT hr = CheckAccess(target, AccessKind::kRead); FAILED(hr)) return hr;
  *job = [self = shared_from_this(), target, source = Normalize(path, *schema), filter,
          kind](const Deliver& deliver) {
    return self->WalkAssociations(target, source, *target.name_space, filter, kind, deliver,
                                  nullptr);
  };
  return WBEM_S_NO_ERROR;
}

HRESULT Engine::AssociationNames(const Call& call, std::wstring_view text,
                                 const AssociationFilter& filter, bool references,
                                 std::vector<std::wstring>* out) {
  out->clear();
  Job job;
  const AssociationResult kind =
      references ? AssociationResult::kReferenceNames : AssociationResult::kAssociatorNames;
  if (const HRESULT hr = PrepareAssociation(call, text, filter, kind, &job); FAILED(hr)) {
    return hr;
  }
  ObjectPath path;
  const NamespaceSchema* schema = nullptr;
  ParsePath(call, text, &path, &schema);
  Call target = call;
  target.name_space = schema;
  return WalkAssociations(target, Normalize(path, *schema), *schema, filter, kind, nullptr, out);
}

HRESULT Engine::WalkAssociations(const Call& call, const ObjectPath& source,
                                 const NamespaceSchema& schema, const AssociationFilter& filter,
                                 AssociationResult kind, const Deliver& deliver,
                                 std::vector<std::wstring>* names) {
  const bool references =
      kind == AssociationResult::kReferences || kind == AssociationResult::kReferenceNames;
  HRESULT first_failure = WBEM_S_NO_ERROR;
  std::size_t results = 0;
  std::vector<ObjectPath> seen;
  KeysOnlyFactory keys_only;
  Projection reference_keys({});

  auto reference_at = [&](IWbemClassObject* object, const wmi::PropertyDefinition& property,
                          ObjectPath* out) {
    Variant value;
    if (FAILED(object->Get(property.name.c_str(), 0, &value, nullptr, nullptr)) ||
        value.vt != VT_BSTR || FAILED(wmi::ParseObjectPath(BstrText(value), out))) {
      return false;
    }
    *out = Normalize(std::move(*out), schema);
    return true;
  };
  auto emit_path = [&](const ObjectPath& path) -> HRESULT {
    ++results;
    if (names != nullptr) {
      names->push_back(wmi::FormatObjectPath(path));
      return WBEM_S_NO_ERROR;
    }
    const NamespaceSchema* owner = repository_->FindNamespace(path.NamespaceText());
    if (owner == nullptr) owner = &schema;
    ComPtr<IWbemClassObject> object;
    if (const HRESULT hr = keys_only.Make(*owner, path, std::addressof(object)); FAILED(hr))
      return hr;
    return DeliverOne(deliver, object.Get());
  };

  for (const auto& association : schema.classes()) {
    if (!association->IsAssociation()) continue;
    if (!references && !filter.assoc_class.empty() &&
        !schema.IsA(association->name(), filter.assoc_class)) {
      continue;
    }
    if (references && !filter.result_class.empty() &&
        !schema.IsA(association->name(), filter.result_class)) {
      continue;
    }
    std::vector<const wmi::PropertyDefinition*> ends;
    std::vector<const wmi::PropertyDefinition*> roles;
    for (const wmi::PropertyDefinition& property : association->properties()) {
      if (property.type != CIM_REFERENCE) continue;
      ends.push_back(&property);
      if (!filter.role.empty() && !wmi::NamesEqual(property.name, filter.role)) continue;
      if (!property.class_ref.empty() && !schema.IsA(source.class_name, property.class_ref)) {
        continue;
      }
      roles.push_back(&property);
    }
    if (roles.empty()) continue;

    // The association's instances are read in full before anything else is
    // asked of a provider, so that no provider runs inside another's
    // Indicate.
    std::vector<ComPtr<IWbemClassObject>> instances;
    std::mutex instances_mutex;  // a provider may indicate from several threads
    const HRESULT listed = EnumerateInstances(call, schema, *association, false,
                                              [&](LONG count, IWbemClassObject** objects) {
                                                std::lock_guard lock(instances_mutex);
                                                for (LONG i = 0; i < count; ++i)
                                                  instances.emplace_back(objects[i]);
                                                return WBEM_S_NO_ERROR;
                                              });
    if (FAILED(listed)) {
      if (SUCCEEDED(first_failure)) first_failure = listed;
      continue;
    }
    for (const auto& instance : instances) {
      std::vector<const wmi::PropertyDefinition*> matched;
      for (const wmi::PropertyDefinition* role : roles) {
        ObjectPath end;
        if (reference_at(instance.Get(), *role, &end) && wmi::SameObjectPath(end, source)) {
          matched.push_back(role);
        }
      }
      if (matched.empty()) continue;
      if (references) {
        if (kind == AssociationResult::kReferences) {
          ++results;
          if (const HRESULT hr = DeliverOne(deliver, instance.Get()); FAILED(hr)) return hr;
          continue;
        }
        ObjectPath own;
        if (FAILED(wmi::GetObjectPath(instance.Get(), &own))) continue;
        if (names != nullptr) {
          ++results;
          names->push_back(wmi::FormatObjectPath(Normalize(own, schema)));
          continue;
        }
        ComPtr<IWbemClassObject> keys;
        if (const HRESULT hr = reference_keys.Apply(instance.Get(), std::addressof(keys));
            FAILED(hr))
          return hr;
        ++results;
        if (const HRESULT hr = DeliverOne(deliver, keys.Get()); FAILED(hr)) return hr;
        continue;
      }
      for (const wmi::PropertyDefinition* end : ends) {
        // The other ends of every role that points at the source; an
        // association from an object to itself has the source at both.
        const bool other_end = std::any_of(matched.begin(), matched.end(),
                                           [&](const auto* role) { return role != end; });
        if (!other_end) continue;
        if (!filter.result_role.empty() && !wmi::NamesEqual(end->name, filter.result_role)) {
          continue;
        }
        ObjectPath result;
        if (!reference_at(instance.Get(), *end, &result)) continue;
        const NamespaceSchema* owner = repository_->FindNamespace(result.NamespaceText());
        if (owner == nullptr) continue;  // another machine's or an unknown namespace's object
        if (!filter.result_class.empty() && !owner->IsA(result.class_name, filter.result_class)) {
          continue;
        }
        if (std::any_of(seen.begin(), seen.end(),
                        [&](const ObjectPath& p) { return wmi::SameObjectPath(p, result); })) {
          continue;
        }
        seen.push_back(result);
        if (kind == AssociationResult::kAssociatorNames) {
          if (const HRESULT hr = emit_path(result); FAILED(hr)) return hr;
          continue;
        }
        const auto definition = owner->FindClassShared(result.class_name);
        if (!definition) continue;
        Call at_owner = call;
        at_owner.name_space = owner;
        const HRESULT got = GetInstance(at_owner, *owner, *definition, result,
                                        [&](LONG count, IWbemClassObject** objects) {
                                          results += static_cast<std::size_t>(count);
                                          return deliver(count, objects);
                                        });
        // A reference to an object that is gone is skipped, as a dangling
        // reference names nothing.
        if (FAILED(got) && got != WBEM_E_NOT_FOUND && SUCCEEDED(first_failure)) {
          first_failure = got;
        }
      }
    }
  }
  // One association class that cannot be read does not hide what the
  // others found; its failure is the answer only when nothing was found.
  if (results == 0 && FAILED(first_failure)) return first_failure;
  return WBEM_S_NO_ERROR;
}

}  // namespace zx::cimom
