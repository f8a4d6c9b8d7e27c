#include "zxwmisys/framework/provider/provider_base.h"

#include <exception>
#include <new>
#include <utility>

#include "compat/com/activation.h"
#include "compat/com/bstr.h"
#include "compat/com/variant.h"
#include "compat/win32/text.h"
#include "zxwmisys/framework/common_log.h"
#include "zxwmisys/framework/values.h"

namespace zx::provider {

namespace {

using zx::com::ComPtr;
using zx::framework::kLogError;
using zx::framework::kLogInformation;
using zx::framework::kLogVerbose;
using zx::framework::ModuleLog;

// Runs one COM method body; an exception becomes a status code, so that
// none leaves the method. Locks are scoped objects and are released on the
// way out.
template <class Body>
HRESULT Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  } catch (...) {
    return WBEM_E_FAILED;
  }
}

std::wstring MakeLabel(LPCWSTR class_name, std::wstring_view method) {
  std::wstring label = class_name == nullptr ? L"" : class_name;
  label += L"::";
  label += method;
  return label;
}

// "Global\wmi_" + the class name without its first character, as CMutex
// builds it from the short name; null for a process-local mutex.
std::wstring ShortName(const ProviderTraits& traits) {
  if (traits.class_name == nullptr || traits.class_name[0] == L'\0') return L"";
  return std::wstring(traits.class_name + 1);
}

// Holds the provider mutex, then the list's lock; releases them in the
// reverse order.
class RequestLocks {
 public:
  RequestLocks(zx::framework::CMutex& provider_mutex, DataListBase& list)
      : provider_(provider_mutex), list_(list) {}

 private:
  zx::framework::CMutexLock provider_;
  ListLock list_;
};

}  // namespace

CProviderBase::CProviderBase(const ProviderTraits& traits)
    : traits_(traits),
      labels_{MakeLabel(traits.class_name, L"Initialize"),
              MakeLabel(traits.class_name, L"CreateInstanceEnumAsync"),
              MakeLabel(traits.class_name, L"GetObjectAsync"),
              MakeLabel(traits.class_name, L"GetInstanceByPath"),
              MakeLabel(traits.class_name, L"FillInstance"),
              MakeLabel(traits.class_name, L"ExecMethodAsync"),
              MakeLabel(traits.class_name, L"PutInstanceAsync"),
              MakeLabel(traits.class_name, L"DeleteInstanceAsync"),
              MakeLabel(traits.class_name, L"ExecQueryAsync")} {
  // The operating-system mutex itself is created on the first Lock.
  if (traits_.named_mutex) {
    const std::wstring short_name = ShortName(traits_);
    provider_mutex_.SetName(short_name.c_str());
  }
}

CProviderBase::~CProviderBase() {
  delete instance_helper_;
  ClearCache();
}

std::wstring CProviderBase::Label(std::wstring_view method) const {
  return MakeLabel(traits_.class_name, method);
}

void CProviderBase::LogEntering(const std::wstring& label) {
  ModuleLog().Write(kLogVerbose, label.c_str(), kLogEntering);
}

// --- Initialize --------------------------------------------------------------

HRESULT CProviderBase::Initialize(LPWSTR /*user*/, LONG /*flags*/, LPWSTR /*namespace_name*/,
                                  LPWSTR /*locale*/, IWbemServices* name_space,
                                  IWbemContext* context, IWbemProviderInitSink* init_sink) {
  return Guarded([&] { return InitializeFrame(name_space, context, init_sink); });
}

HRESULT CProviderBase::InitializeFrame(IWbemServices* name_space, IWbemContext* context,
                                       IWbemProviderInitSink* init_sink) {
  LogEntering(labels_.initialize);
  if (name_space == nullptr || init_sink == nullptr) return WBEM_E_INVALID_PARAMETER;
  if (namespace_.Get() != name_space) namespace_ = ComPtr<IWbemServices>(name_space);

  const zx::com::Bstr served(traits_.served_class);
  if (!served) return WBEM_E_OUT_OF_MEMORY;
  ComPtr<IWbemClassObject> class_object;
  if (FAILED(namespace_->GetObject(served.Get(), 0, context, &class_object, nullptr)) ||
      !class_object) {
    return WBEM_E_FAILED;
  }
  class_object_ = std::move(class_object);

  ComPtr<IClassFactory> factory;
  if (FAILED(CoGetClassObject(CLSID_WbemDefPath, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                              factory.PutVoid())) ||
      !factory) {
    return WBEM_E_FAILED;
  }
  path_factory_ = std::move(factory);

  auto* helper = new (std::nothrow) CInstanceProviderHelper(namespace_.Get(), context);
  if (helper == nullptr) return WBEM_E_OUT_OF_MEMORY;
  delete std::exchange(instance_helper_, helper);

  init_sink->SetStatus(WBEM_S_INITIALIZED, 0);
  return WBEM_S_NO_ERROR;
}

// --- enumeration ---------------------------------------------------------------

HRESULT CProviderBase::CreateInstanceEnumAsync(const BSTR /*class_name*/, LONG /*flags*/,
                                               IWbemContext* context, IWbemObjectSink* sink) {
  return Guarded([&] { return EnumerateFrame(context, sink); });
}

HRESULT CProviderBase::EnumerateFrame(IWbemContext* context, IWbemObjectSink* sink) {
  LogEntering(labels_.enumerate);
  if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
  // From here on the sink hears the outcome, whatever happens.
  const HRESULT result = Guarded([&] {
    PrepareRequest();
    RequestLocks locks(provider_mutex_, List());
    return Enumerate(context, sink);
  });
  sink->SetStatus(WBEM_STATUS_COMPLETE, result, nullptr, nullptr);
  return result;
}

HRESULT CProviderBase::Enumerate(IWbemContext* context, IWbemObjectSink* sink) {
  HRESULT result = WBEM_S_NO_ERROR;
  if (ListChanged(context)) result = RebuildCache();
  if (last_seen_generation_ == 0) result = WBEM_E_FAILED;
  if (SUCCEEDED(result)) return DeliverCache(sink);
  ModuleLog().Write(kLogError, labels_.enumerate.c_str(), kLogCannotReturnInstances);
  // The next request rebuilds, whatever the list's generation.
  last_seen_generation_ = 0;
  return result;
}

bool CProviderBase::ListChanged(IWbemContext* context) {
  const LONG generation = List().Refresh(context);
  if (generation == last_seen_generation_) return false;
  last_seen_generation_ = generation;
  return true;
}

HRESULT CProviderBase::RebuildCache() {
  ClearCache();
  DataListBase& list = List();
  const std::size_t count = list.Count();
  cache_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    IWbemClassObject* instance = nullptr;
    if (const HRESULT hr = SpawnAndFill(i, &instance); FAILED(hr)) return hr;
    cache_.push_back(instance);  // cannot throw: reserved
  }
  return WBEM_S_NO_ERROR;
}

HRESULT CProviderBase::DeliverCache(IWbemObjectSink* sink) {
  ModuleLog().Write(kLogInformation, labels_.enumerate.c_str(), kLogReturningInstances,
                    static_cast<int>(cache_.size()));
  if (cache_.empty()) return WBEM_S_NO_ERROR;
  return sink->Indicate(static_cast<LONG>(cache_.size()), cache_.data());
}

void CProviderBase::ClearCache() {
  for (IWbemClassObject* instance : cache_) instance->Release();
  cache_.clear();
}

HRESULT CProviderBase::SpawnItem(std::size_t /*index*/, IWbemClassObject** instance) {
  return class_object_->SpawnInstance(0, instance);
}

HRESULT CProviderBase::SpawnAndFill(std::size_t index, IWbemClassObject** instance) {
  *instance = nullptr;
  if (!class_object_) return WBEM_E_FAILED;  // not initialised
  ComPtr<IWbemClassObject> spawned;
  if (const HRESULT hr = SpawnItem(index, &spawned); FAILED(hr)) return hr;
  if (!spawned) return WBEM_E_FAILED;
  if (const HRESULT hr = FillInstance(spawned.Get(), index); FAILED(hr)) return hr;
  *instance = spawned.Detach();
  return WBEM_S_NO_ERROR;
}

HRESULT CProviderBase::FillInstance(IWbemClassObject* instance, std::size_t index) {
  LogEntering(labels_.fill);
  return FillItem(instance, index);
}

// --- get by path ---------------------------------------------------------------

HRESULT CProviderBase::GetObjectAsync(const BSTR object_path, LONG /*flags*/,
                                      IWbemContext* /*context*/, IWbemObjectSink* sink) {
  return Guarded([&] { return GetObjectFrame(object_path, sink); });
}

HRESULT CProviderBase::GetObjectFrame(const BSTR object_path, IWbemObjectSink* sink) {
  LogEntering(labels_.get_object);
  if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
  // A path that cannot be copied for lack of memory ends the request here.
  zx::com::Bstr path;
  if (object_path != nullptr) {
    path.Attach(SysAllocStringLen(object_path, SysStringLen(object_path)));
    if (!path) return WBEM_E_OUT_OF_MEMORY;
  }
  ComPtr<IWbemClassObject> instance;
  if (const HRESULT hr = GetInstanceByPath(path.Get(), &instance); FAILED(hr)) return hr;
  IWbemClassObject* indicated = instance.Get();
  sink->Indicate(1, &indicated);
  sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
  return WBEM_S_NO_ERROR;
}

HRESULT CProviderBase::GetInstanceByPath(const BSTR path, IWbemClassObject** instance) {
  if (instance == nullptr) return WBEM_E_INVALID_PARAMETER;
  *instance = nullptr;
  return Guarded([&] { return GetInstanceByPathFrame(path, instance); });
}

HRESULT CProviderBase::ReadKeys(const BSTR path, KeyValues* keys) {
  ComPtr<IWbemPath> parser;
  if (!path_factory_ ||
      FAILED(path_factory_->CreateInstance(nullptr, IID_IWbemPath, parser.PutVoid())) || !parser) {
    return WBEM_E_FAILED;
  }
  if (const HRESULT hr = parser->SetText(WBEMPATH_CREATE_ACCEPT_ALL, path); FAILED(hr)) return hr;
  ComPtr<IWbemPathKeyList> key_list;
  if (const HRESULT hr = parser->GetKeyList(&key_list); FAILED(hr)) return hr;
  ULONG count = 0;
  if (const HRESULT hr = key_list->GetCount(&count); FAILED(hr)) return hr;

  // No key name is longer than the path that carries it.
  std::vector<wchar_t> name;
  try {
    name.resize(static_cast<std::size_t>(SysStringLen(path)) + 1);
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  }
  keys->assign(traits_.key_properties.size(), std::wstring());
  for (ULONG index = 0; index < count; ++index) {
    zx::com::Variant value;
    ULONG length = static_cast<ULONG>(name.size());
    ULONG cim_type = 0;
    name[0] = L'\0';
    // A key that cannot be read is passed over like an unknown one.
    if (FAILED(key_list->GetKey2(index, 0, &length, name.data(), value.ReleaseAndGetAddressOf(),
                                 &cim_type))) {
      continue;
    }
    if (cim_type != CIM_STRING || value.vt != VT_BSTR) continue;
    for (std::size_t k = 0; k < traits_.key_properties.size(); ++k) {
      if (_wcsicmp(name.data(), traits_.key_properties[k]) == 0) {
        const BSTR text = value.bstrVal;
        (*keys)[k].assign(text == nullptr ? L"" : text, SysStringLen(text));
      }
    }
  }
  return WBEM_S_NO_ERROR;
}

std::optional<std::size_t> CProviderBase::FindItem(const KeyValues& keys) {
  DataListBase& list = List();
  for (std::size_t i = 0; i < list.Count(); ++i) {
    if (MatchesKeys(i, keys)) return i;
  }
  return std::nullopt;
}

HRESULT CProviderBase::GetInstanceByPathFrame(const BSTR path, IWbemClassObject** instance) {
  LogEntering(labels_.get_by_path);
  if (FAILED(CInstanceProviderHelper::CheckInstancePath(
          path_factory_.Get(), path, traits_.served_class, traits_.path_info_mask))) {
    return WBEM_E_INVALID_PARAMETER;
  }
  KeyValues keys;
  if (const HRESULT hr = ReadKeys(path, &keys); FAILED(hr)) return hr;

  PrepareRequest();
  bool found = false;
  HRESULT result = WBEM_S_NO_ERROR;
  {
    RequestLocks locks(provider_mutex_, List());
    const LONG generation = List().Refresh(nullptr);
    const std::optional<std::size_t> index = generation == 0 ? std::nullopt : FindItem(keys);
    if (index) {
      found = true;
      if (generation == last_seen_generation_ && *index < cache_.size()) {
        *instance = cache_[*index];
        (*instance)->AddRef();
      } else {
        result = SpawnAndFill(*index, instance);
      }
      ModuleLog().Write(kLogInformation, labels_.get_by_path.c_str(), kLogReturningInstanceByPath);
    }
  }
  if (!found) {
    ModuleLog().Write(kLogError, labels_.get_by_path.c_str(), kLogCannotReturnInstanceByPath);
    return WBEM_E_NOT_FOUND;
  }
  return result;
}

// --- methods ---------------------------------------------------------------------

HRESULT CProviderBase::ExecMethodAsync(const BSTR object_path, const BSTR method_name,
                                       LONG /*flags*/, IWbemContext* context,
                                       IWbemClassObject* in_params, IWbemObjectSink* sink) {
  // Classes without methods refuse before anything is logged.
  if (traits_.methods.empty()) return WBEM_E_NOT_SUPPORTED;
  return Guarded(
      [&] { return ExecMethodFrame(object_path, method_name, context, in_params, sink); });
}

HRESULT CProviderBase::ExecMethodFrame(const BSTR object_path, const BSTR method_name,
                                       IWbemContext* context, IWbemClassObject* in_params,
                                       IWbemObjectSink* sink) {
  if (traits_.log_method_entry) LogEntering(labels_.exec_method);
  if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
  std::optional<std::size_t> method;
  for (std::size_t m = 0; m < traits_.methods.size() && method_name != nullptr; ++m) {
    if (_wcsicmp(method_name, traits_.methods[m]) == 0) {
      method = m;
      break;
    }
  }
  if (!method) return WBEM_E_NOT_SUPPORTED;

  if (FAILED(CInstanceProviderHelper::CheckInstancePath(
          path_factory_.Get(), object_path, traits_.served_class, WBEMPATH_INFO_IS_INST_REF))) {
    return WBEM_E_INVALID_PARAMETER;
  }
  ComPtr<IWbemClassObject> instance;
  if (const HRESULT hr = MethodTarget(object_path, &instance); FAILED(hr)) return hr;

  DWORD return_value = 0;
  if (const HRESULT hr = RunMethod(*method, instance.Get(), in_params, context, &return_value);
      FAILED(hr)) {
    return hr;
  }

  ComPtr<IWbemClassObject> out_signature;
  const HRESULT signature =
      class_object_->GetMethod(traits_.methods[*method], 0, nullptr, &out_signature);
  if (FAILED(signature) && !out_signature) return signature;
  if (!out_signature) return WBEM_E_FAILED;
  ComPtr<IWbemClassObject> out_params;
  if (const HRESULT hr = out_signature->SpawnInstance(0, &out_params); FAILED(hr)) return hr;
  if (!out_params) return WBEM_E_FAILED;
  if (const HRESULT hr = zx::framework::PutUInt32(out_params.Get(), L"ReturnValue", return_value);
      FAILED(hr)) {
    return hr;
  }
  IWbemClassObject* indicated = out_params.Get();
  sink->Indicate(1, &indicated);
  sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
  return WBEM_S_NO_ERROR;
}

HRESULT CProviderBase::RunMethod(std::size_t /*method*/, IWbemClassObject* /*instance*/,
                                 IWbemClassObject* /*in_params*/, IWbemContext* /*context*/,
                                 DWORD* /*return_value*/) {
  return WBEM_E_NOT_SUPPORTED;
}

// --- refusals ----------------------------------------------------------------------

HRESULT CProviderBase::PutInstanceAsync(IWbemClassObject* /*instance*/, LONG /*flags*/,
                                        IWbemContext* /*context*/, IWbemObjectSink* /*sink*/) {
  return Guarded([&] {
    LogEntering(labels_.put_instance);
    return WBEM_E_PROVIDER_NOT_CAPABLE;
  });
}

HRESULT CProviderBase::DeleteInstanceAsync(const BSTR /*object_path*/, LONG /*flags*/,
                                           IWbemContext* /*context*/, IWbemObjectSink* /*sink*/) {
  return Guarded([&] {
    LogEntering(labels_.delete_instance);
    return WBEM_E_PROVIDER_NOT_CAPABLE;
  });
}

HRESULT CProviderBase::ExecQueryAsync(const BSTR /*query_language*/, const BSTR /*query*/,
                                      LONG /*flags*/, IWbemContext* /*context*/,
                                      IWbemObjectSink* /*sink*/) {
  return Guarded([&] {
    LogEntering(labels_.exec_query);
    return WBEM_E_NOT_SUPPORTED;
  });
}

HRESULT CProviderBase::OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**,
                                     IWbemCallResult**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT CProviderBase::CancelAsyncCall(IWbemObjectSink*) { return WBEM_E_NOT_SUPPORTED; }
HRESULT CProviderBase::QueryObjectSink(LONG, IWbemObjectSink**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT CProviderBase::GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**,
                                 IWbemCallResult**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT CProviderBase::PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT CProviderBase::PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT CProviderBase::DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT CProviderBase::DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT CProviderBase::CreateClassEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT CProviderBase::CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT CProviderBase::PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT CProviderBase::DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT CProviderBase::CreateInstanceEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT CProviderBase::ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                 IEnumWbemClassObject**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT CProviderBase::ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                             IEnumWbemClassObject**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT CProviderBase::ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                                  IWbemObjectSink*) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT CProviderBase::ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                                  IWbemClassObject**, IWbemCallResult**) {
  return WBEM_E_NOT_SUPPORTED;
}

// --- type information ----------------------------------------------------------------

HRESULT CProviderBase::GetClassInfo(ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  return Guarded([&]() -> HRESULT {
    zx::com::TypeLibraryDescription library;
    if (const HRESULT hr = zx::com::GetTypeLibraryDescription(kTypeLibraryId, &library);
        FAILED(hr)) {
      return hr;
    }
    for (const auto& coclass : library.coclasses) {
      if (traits_.class_name != nullptr && coclass.name == traits_.class_name) {
        return zx::com::GetCoclassTypeInfo(kTypeLibraryId, coclass.clsid, info);
      }
    }
    return TYPE_E_ELEMENTNOTFOUND;
  });
}

}  // namespace zx::provider
