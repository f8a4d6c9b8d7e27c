#include "cimom/providers/platform_service_provider.h"

#include <algorithm>
#include <exception>
#include <new>

#include "compat/com/bstr.h"
#include "compat/com/variant.h"
#include "compat/win32/text.h"

namespace zx::cimom::providers {

namespace {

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

std::wstring Text(const BSTR text) {
  return text == nullptr ? std::wstring() : std::wstring(text, SysStringLen(text));
}

HRESULT ParsePath(const BSTR text, wmi::ObjectPath* path) {
  if (FAILED(wmi::ParseObjectPath(Text(text), path)) || !path->IsInstancePath()) {
    return WBEM_E_INVALID_OBJECT_PATH;
  }
  return WBEM_S_NO_ERROR;
}

bool SameKeyValue(const wmi::PathKey& a, const wmi::PathKey& b, int depth = 0);

// Two references name the same object when they name the same class and
// keys, however they are spelt: with or without a server and namespace
// (a client's reference points at this server), keys in any order. (A
// path parsed from text cannot tell a reference key from a string one, so
// string keys that hold instance paths compare so too.)
bool SameReference(const std::wstring& a, const std::wstring& b, int depth) {
  wmi::ObjectPath pa;
  wmi::ObjectPath pb;
  if (depth > 4 || FAILED(wmi::ParseObjectPath(a, &pa)) || FAILED(wmi::ParseObjectPath(b, &pb)) ||
      !pa.IsInstancePath() || !pb.IsInstancePath() ||
      !text::EqualsIgnoreCase(pa.class_name, pb.class_name) || pa.keys.size() != pb.keys.size()) {
    return false;
  }
  for (const wmi::PathKey& wanted : pb.keys) {
    const bool found = std::any_of(pa.keys.begin(), pa.keys.end(), [&](const wmi::PathKey& key) {
      return text::EqualsIgnoreCase(key.name, wanted.name) && SameKeyValue(key, wanted, depth + 1);
    });
    if (!found) return false;
  }
  return true;
}

bool SameKeyValue(const wmi::PathKey& a, const wmi::PathKey& b, int depth) {
  const auto textual = [](const wmi::PathKey& k) {
    return k.kind == wmi::PathKeyKind::String || k.kind == wmi::PathKeyKind::Reference;
  };
  if (textual(a) || textual(b)) {
    return textual(a) && textual(b) &&
           (text::EqualsIgnoreCase(a.text, b.text) || SameReference(a.text, b.text, depth));
  }
  return a.kind == b.kind && a.text == b.text;
}

}  // namespace

bool InstanceHasKeys(IWbemClassObject* instance, const wmi::ObjectPath& path) {
  com::Variant relative;
  if (FAILED(instance->Get(L"__RELPATH", 0, &relative, nullptr, nullptr)) ||
      relative.vt != VT_BSTR) {
    return false;
  }
  wmi::ObjectPath own;
  if (FAILED(wmi::ParseObjectPath(Text(relative.bstrVal), &own))) return false;
  if (!text::EqualsIgnoreCase(own.class_name, path.class_name) ||
      own.keys.size() != path.keys.size()) {
    return false;
  }
  for (const wmi::PathKey& wanted : path.keys) {
    bool found = false;
    for (const wmi::PathKey& key : own.keys) {
      if (text::EqualsIgnoreCase(key.name, wanted.name) && SameKeyValue(key, wanted)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

std::wstring PathKeyText(const wmi::ObjectPath& path, std::wstring_view name) {
  std::wstring value;
  for (const wmi::PathKey& key : path.keys) {
    if (text::EqualsIgnoreCase(key.name, name)) value = key.text;  // the last one wins
  }
  return value;
}

HRESULT PlatformServiceProvider::Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices* name_space,
                                            IWbemContext*, IWbemProviderInitSink* init_sink) {
  if (name_space == nullptr || init_sink == nullptr) return WBEM_E_INVALID_PARAMETER;
  {
    std::lock_guard lock(mutex_);
    namespace_ = com::ComPtr<IWbemServices>(name_space);
    classes_.clear();
  }
  init_sink->SetStatus(WBEM_S_INITIALIZED, 0);
  return WBEM_S_NO_ERROR;
}

HRESULT PlatformServiceProvider::Class(const std::wstring& class_name,
                                       com::ComPtr<IWbemClassObject>& out) {
  const std::wstring key = text::ToUpper(class_name);
  com::ComPtr<IWbemServices> name_space;
  {
    std::lock_guard lock(mutex_);
    if (auto it = classes_.find(key); it != classes_.end()) {
      out = it->second;
      return WBEM_S_NO_ERROR;
    }
    name_space = namespace_;
  }
  if (!name_space) return WBEM_E_FAILED;  // not initialised
  const com::Bstr name(class_name.c_str());
  com::ComPtr<IWbemClassObject> definition;
  if (const HRESULT hr = name_space->GetObject(name.Get(), 0, nullptr, &definition, nullptr);
      FAILED(hr)) {
    return hr;
  }
  if (!definition) return WBEM_E_FAILED;
  std::lock_guard lock(mutex_);
  classes_[key] = definition;
  out = std::move(definition);
  return WBEM_S_NO_ERROR;
}

HRESULT PlatformServiceProvider::Spawn(const std::wstring& class_name,
                                       com::ComPtr<IWbemClassObject>& out) {
  com::ComPtr<IWbemClassObject> definition;
  if (const HRESULT hr = Class(class_name, definition); FAILED(hr)) return hr;
  if (const HRESULT hr = definition->SpawnInstance(0, out.ReleaseAndGetAddressOf()); FAILED(hr)) {
    return hr;
  }
  return out ? WBEM_S_NO_ERROR : WBEM_E_FAILED;
}

HRESULT PlatformServiceProvider::Get(const wmi::ObjectPath& path,
                                     com::ComPtr<IWbemClassObject>& out) {
  Instances instances;
  if (const HRESULT hr = Enumerate(path.class_name, &instances); FAILED(hr)) return hr;
  for (auto& instance : instances) {
    if (InstanceHasKeys(instance.Get(), path)) {
      out = std::move(instance);
      return WBEM_S_NO_ERROR;
    }
  }
  return WBEM_E_NOT_FOUND;
}

HRESULT PlatformServiceProvider::Put(IWbemClassObject*, LONG) {
  return WBEM_E_PROVIDER_NOT_CAPABLE;
}

HRESULT PlatformServiceProvider::Delete(const wmi::ObjectPath&) {
  return WBEM_E_PROVIDER_NOT_CAPABLE;
}

HRESULT PlatformServiceProvider::Method(const wmi::ObjectPath&, const std::wstring&,
                                        IWbemClassObject*, IWbemClassObject**) {
  return WBEM_E_NOT_SUPPORTED;
}

HRESULT PlatformServiceProvider::CreateInstanceEnumAsync(const BSTR class_name, LONG, IWbemContext*,
                                                         IWbemObjectSink* sink) {
  if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
  Instances instances;
  HRESULT result = Guarded([&] { return Enumerate(Text(class_name), &instances); });
  if (SUCCEEDED(result) && !instances.empty()) {
    std::vector<IWbemClassObject*> batch;
    for (const auto& instance : instances) batch.push_back(instance.Get());
    result = sink->Indicate(static_cast<LONG>(batch.size()), batch.data());
  }
  sink->SetStatus(WBEM_STATUS_COMPLETE, result, nullptr, nullptr);
  return result;
}

HRESULT PlatformServiceProvider::GetObjectAsync(const BSTR object_path, LONG, IWbemContext*,
                                                IWbemObjectSink* sink) {
  if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
  com::ComPtr<IWbemClassObject> instance;
  const HRESULT result = Guarded([&] {
    wmi::ObjectPath path;
    if (const HRESULT hr = ParsePath(object_path, &path); FAILED(hr)) return hr;
    return Get(path, instance);
  });
  if (SUCCEEDED(result) && instance) {
    IWbemClassObject* indicated = instance.Get();
    sink->Indicate(1, &indicated);
  }
  sink->SetStatus(WBEM_STATUS_COMPLETE, result, nullptr, nullptr);
  return result;
}

HRESULT PlatformServiceProvider::PutInstanceAsync(IWbemClassObject* instance, LONG flags,
                                                  IWbemContext*, IWbemObjectSink* sink) {
  if (sink == nullptr || instance == nullptr) return WBEM_E_INVALID_PARAMETER;
  const HRESULT result = Guarded([&] { return Put(instance, flags); });
  sink->SetStatus(WBEM_STATUS_COMPLETE, result, nullptr, nullptr);
  return result;
}

HRESULT PlatformServiceProvider::DeleteInstanceAsync(const BSTR object_path, LONG, IWbemContext*,
                                                     IWbemObjectSink* sink) {
  if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
  const HRESULT result = Guarded([&] {
    wmi::ObjectPath path;
    if (const HRESULT hr = ParsePath(object_path, &path); FAILED(hr)) return hr;
    return Delete(path);
  });
  sink->SetStatus(WBEM_STATUS_COMPLETE, result, nullptr, nullptr);
  return result;
}

HRESULT PlatformServiceProvider::ExecMethodAsync(const BSTR object_path, const BSTR method_name,
                                                 LONG, IWbemContext*, IWbemClassObject* in_params,
                                                 IWbemObjectSink* sink) {
  if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
  com::ComPtr<IWbemClassObject> out_params;
  const HRESULT result = Guarded([&] {
    wmi::ObjectPath path;
    if (const HRESULT hr = ParsePath(object_path, &path); FAILED(hr)) return hr;
    return Method(path, Text(method_name), in_params, out_params.ReleaseAndGetAddressOf());
  });
  if (SUCCEEDED(result) && out_params) {
    IWbemClassObject* indicated = out_params.Get();
    sink->Indicate(1, &indicated);
  }
  sink->SetStatus(WBEM_STATUS_COMPLETE, result, nullptr, nullptr);
  return result;
}

HRESULT PlatformServiceProvider::OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**,
                                               IWbemCallResult**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT PlatformServiceProvider::CancelAsyncCall(IWbemObjectSink*) { return WBEM_E_NOT_SUPPORTED; }
HRESULT PlatformServiceProvider::QueryObjectSink(LONG, IWbemObjectSink**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT PlatformServiceProvider::GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**,
                                           IWbemCallResult**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT PlatformServiceProvider::PutClass(IWbemClassObject*, LONG, IWbemContext*,
                                          IWbemCallResult**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT PlatformServiceProvider::PutClassAsync(IWbemClassObject*, LONG, IWbemContext*,
                                               IWbemObjectSink*) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT PlatformServiceProvider::DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT PlatformServiceProvider::DeleteClassAsync(const BSTR, LONG, IWbemContext*,
                                                  IWbemObjectSink*) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT PlatformServiceProvider::CreateClassEnum(const BSTR, LONG, IWbemContext*,
                                                 IEnumWbemClassObject**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT PlatformServiceProvider::CreateClassEnumAsync(const BSTR, LONG, IWbemContext*,
                                                      IWbemObjectSink*) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT PlatformServiceProvider::PutInstance(IWbemClassObject*, LONG, IWbemContext*,
                                             IWbemCallResult**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT PlatformServiceProvider::DeleteInstance(const BSTR, LONG, IWbemContext*,
                                                IWbemCallResult**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT PlatformServiceProvider::CreateInstanceEnum(const BSTR, LONG, IWbemContext*,
                                                    IEnumWbemClassObject**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT PlatformServiceProvider::ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                           IEnumWbemClassObject**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT PlatformServiceProvider::ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                                IWbemObjectSink*) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT PlatformServiceProvider::ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                                       IEnumWbemClassObject**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT PlatformServiceProvider::ExecNotificationQueryAsync(const BSTR, const BSTR, LONG,
                                                            IWbemContext*, IWbemObjectSink*) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT PlatformServiceProvider::ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*,
                                            IWbemClassObject*, IWbemClassObject**,
                                            IWbemCallResult**) {
  return WBEM_E_NOT_SUPPORTED;
}

}  // namespace zx::cimom::providers
