// Small classes and an in-memory namespace for the CIM-XML tests: ZX_Demo
// (string key, every kind of value, two writable properties, a method),
// ZX_Num (numeric and boolean keys) and the association ZX_DemoLink.
//
// FakeServices keeps instance objects and hands out the very same objects
// on every enumeration until one is put or deleted, as the module's
// providers do on an unchanged generation. It answers what the dispatcher
// asks and refuses the rest with WBEM_E_NOT_SUPPORTED.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/com/bstr.h"
#include "compat/com/hresult.h"
#include "compat/com/object_root.h"
#include "compat/com/safearray.h"
#include "compat/com/variant.h"
#include "compat/win32/text.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/names.h"
#include "compat/wmi/object_path_text.h"
#include "compat/wmi/object_sink.h"
#include "compat/wmi/services_base.h"
#include "server/backend.h"

namespace zx::cimxml::test {

inline constexpr wchar_t kServer[] = L"TESTHOST";
inline constexpr wchar_t kNamespace[] = L"root\\QRT";

inline wmi::PropertyDefinition Prop(const wchar_t* name, CIMTYPE type, bool key = false,
                                    bool write = false, const wchar_t* class_ref = L"") {
  wmi::PropertyDefinition p;
  p.name = name;
  p.type = type;
  p.class_ref = class_ref;
  if (key) p.qualifiers.SetFlag(L"key");
  if (write) p.qualifiers.SetFlag(L"write");
  return p;
}

inline std::shared_ptr<wmi::ClassDefinition> DemoClass() {
  auto d = std::make_shared<wmi::ClassDefinition>(L"ZX_Demo");
  d->AddProperty(Prop(L"InstanceID", CIM_STRING, true));
  d->AddProperty(Prop(L"Level", CIM_UINT16, false, true));
  d->AddProperty(Prop(L"Capacity", CIM_UINT64));
  d->AddProperty(Prop(L"LastSeen", CIM_DATETIME));
  d->AddProperty(Prop(L"Tags", CIM_STRING | CIM_FLAG_ARRAY, false, true));
  d->AddProperty(Prop(L"Codes", CIM_UINT8 | CIM_FLAG_ARRAY));
  d->AddProperty(Prop(L"Enabled", CIM_BOOLEAN));
  d->AddProperty(Prop(L"Note", CIM_STRING, false, true));
  d->AddProperty(Prop(L"Owner", CIM_REFERENCE, false, false, L"ZX_Demo"));
  wmi::ParameterDefinition reason{L"Reason", CIM_STRING, {}, true, false, {}};
  wmi::ParameterDefinition force{L"Force", CIM_BOOLEAN, {}, true, false, {}};
  wmi::ParameterDefinition attempts{L"Attempts", CIM_UINT32, {}, true, false, {}};
  wmi::ParameterDefinition steps{L"Steps", CIM_STRING | CIM_FLAG_ARRAY, {}, true, false, {}};
  wmi::ParameterDefinition detail{L"Detail", CIM_STRING, {}, false, true, {}};
  d->AddMethod(L"Repair", CIM_UINT32, {reason, force, attempts, steps, detail});
  d->AddMethod(L"Ping", CIM_EMPTY, {});
  d->SetLocation(kServer, kNamespace);
  return d;
}

inline std::shared_ptr<wmi::ClassDefinition> NumClass() {
  auto d = std::make_shared<wmi::ClassDefinition>(L"ZX_Num");
  d->AddProperty(Prop(L"Id", CIM_UINT32, true));
  d->AddProperty(Prop(L"Flag", CIM_BOOLEAN, true));
  d->AddProperty(Prop(L"Delta", CIM_SINT8));
  d->SetLocation(kServer, kNamespace);
  return d;
}

inline std::shared_ptr<wmi::ClassDefinition> LinkClass() {
  auto d = std::make_shared<wmi::ClassDefinition>(L"ZX_DemoLink");
  d->qualifiers().SetFlag(L"Association");
  d->AddProperty(Prop(L"Antecedent", CIM_REFERENCE, true, false, L"ZX_Demo"));
  d->AddProperty(Prop(L"Dependent", CIM_REFERENCE, true, false, L"ZX_Demo"));
  d->SetLocation(kServer, kNamespace);
  return d;
}

inline com::ComPtr<IWbemClassObject> ClassObjectOf(std::shared_ptr<const wmi::ClassDefinition> d) {
  com::ComPtr<IWbemClassObject> object;
  EXPECT_EQ(wmi::CreateClassObject(std::move(d), &object), S_OK);
  return object;
}

inline void PutValue(IWbemClassObject* object, const wchar_t* name, com::Variant value) {
  ASSERT_EQ(object->Put(name, 0, &value, 0), S_OK) << "putting " << zx::text::ToUtf8(name);
}

inline com::Variant StringArray(std::initializer_list<const wchar_t*> items) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(items.size()));
  LONG i = 0;
  for (const wchar_t* item : items) {
    com::Bstr text(item);
    SafeArrayPutElement(array, &i, text.Get());
    ++i;
  }
  return com::Variant::AdoptArray(array);
}

inline com::Variant ByteArray(std::initializer_list<BYTE> items) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(items.size()));
  LONG i = 0;
  for (BYTE item : items) {
    SafeArrayPutElement(array, &i, &item);
    ++i;
  }
  return com::Variant::AdoptArray(array);
}

// A namespace over fixed classes and stored instances.
class FakeServices final : public zx::wmi::ServicesBase<> {
 public:
  using MethodHandler = std::function<HRESULT(const std::wstring& path, const std::wstring& method,
                                              IWbemClassObject* in, IWbemClassObject** out)>;

  void AddClass(std::shared_ptr<const wmi::ClassDefinition> d) {
    std::lock_guard lock(mutex_);
    classes_.push_back(ClassObjectOf(std::move(d)));
  }
  // Stores an instance (stamped with its location); replaces one with the
  // same path.
  void Store(com::ComPtr<IWbemClassObject> instance) {
    wmi::SetObjectLocation(instance.Get(), kServer, kNamespace);
    std::lock_guard lock(mutex_);
    wmi::ObjectPath path;
    wmi::GetObjectPath(instance.Get(), &path);
    for (auto& existing : instances_) {
      wmi::ObjectPath other;
      wmi::GetObjectPath(existing.Get(), &other);
      if (wmi::SameObjectPath(path, other)) {
        existing = std::move(instance);
        return;
      }
    }
    instances_.push_back(std::move(instance));
  }
  com::ComPtr<IWbemClassObject> Spawn(const wchar_t* class_name) {
    com::ComPtr<IWbemClassObject> instance;
    EXPECT_EQ(FindClass(class_name)->SpawnInstance(0, &instance), S_OK);
    return instance;
  }
  std::vector<com::ComPtr<IWbemClassObject>> Instances() {
    std::lock_guard lock(mutex_);
    return instances_;
  }
  void SetMethodHandler(MethodHandler handler) { method_ = std::move(handler); }
  int puts() const { return puts_.load(); }
  int enumerations() const { return enumerations_.load(); }
  // The last instance PutInstance received.
  com::ComPtr<IWbemClassObject> last_put() {
    std::lock_guard lock(mutex_);
    return last_put_;
  }

  HRESULT STDMETHODCALLTYPE GetObject(const BSTR path, LONG, IWbemContext*, IWbemClassObject** out,
                                      IWbemCallResult**) override {
    wmi::ObjectPath parsed;
    if (FAILED(wmi::ParseObjectPath(path == nullptr ? L"" : path, &parsed))) {
      return WBEM_E_INVALID_OBJECT_PATH;
    }
    if (parsed.IsClassPath()) {
      com::ComPtr<IWbemClassObject> c = FindClass(parsed.class_name);
      if (!c) return WBEM_E_NOT_FOUND;
      return c.CopyTo(out);
    }
    if (!FindClass(parsed.class_name)) return WBEM_E_INVALID_CLASS;
    std::lock_guard lock(mutex_);
    for (const auto& instance : instances_) {
      wmi::ObjectPath other;
      wmi::GetObjectPath(instance.Get(), &other);
      other.server.clear();
      other.namespaces.clear();
      if (wmi::SameObjectPath(parsed, other)) return instance.CopyTo(out);
    }
    return WBEM_E_NOT_FOUND;
  }
  HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR filter, LONG flags, IWbemContext*,
                                               IEnumWbemClassObject** out) override {
    ++enumerations_;
    if (before_enumeration) before_enumeration();
    const std::wstring name = filter == nullptr ? L"" : filter;
    if (!FindClass(name)) return WBEM_E_INVALID_CLASS;
    std::vector<com::ComPtr<IWbemClassObject>> matching;
    {
      std::lock_guard lock(mutex_);
      for (const auto& instance : instances_) {
        if (wmi::NamesEqual(wmi::GetClassDefinition(instance.Get())->name(), name)) {
          matching.push_back(instance);
        }
      }
    }
    return wmi::CreateEnumerator(matching, flags, out);
  }
  HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject* instance, LONG flags, IWbemContext*,
                                        IWbemCallResult**) override {
    ++puts_;
    wmi::ObjectPath path;
    if (FAILED(wmi::GetObjectPath(instance, &path))) return WBEM_E_INVALID_PARAMETER;
    bool exists = false;
    {
      std::lock_guard lock(mutex_);
      last_put_ = com::ComPtr<IWbemClassObject>(instance);
      for (const auto& existing : instances_) {
        wmi::ObjectPath other;
        wmi::GetObjectPath(existing.Get(), &other);
        path.server = other.server;
        path.namespaces = other.namespaces;
        exists = exists || wmi::SameObjectPath(path, other);
      }
    }
    if (exists && (flags & WBEM_FLAG_CREATE_ONLY) != 0) return WBEM_E_ALREADY_EXISTS;
    if (!exists && (flags & WBEM_FLAG_UPDATE_ONLY) != 0) return WBEM_E_NOT_FOUND;
    // A new object, as a provider rebuilding its cache makes.
    com::ComPtr<IWbemClassObject> copy;
    instance->Clone(&copy);
    Store(std::move(copy));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR path, LONG, IWbemContext*,
                                           IWbemCallResult**) override {
    wmi::ObjectPath parsed;
    if (FAILED(wmi::ParseObjectPath(path, &parsed))) return WBEM_E_INVALID_OBJECT_PATH;
    std::lock_guard lock(mutex_);
    for (auto it = instances_.begin(); it != instances_.end(); ++it) {
      wmi::ObjectPath other;
      wmi::GetObjectPath(it->Get(), &other);
      other.server.clear();
      other.namespaces.clear();
      if (wmi::SameObjectPath(parsed, other)) {
        instances_.erase(it);
        return S_OK;
      }
    }
    return WBEM_E_NOT_FOUND;
  }
  HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR superclass, LONG flags, IWbemContext*,
                                            IEnumWbemClassObject** out) override {
    std::vector<com::ComPtr<IWbemClassObject>> matching;
    std::lock_guard lock(mutex_);
    for (const auto& c : classes_) {
      const auto d = wmi::GetClassDefinition(c.Get());
      const bool top = d->superclass().empty();
      if (superclass == nullptr ? (top || (flags & WBEM_FLAG_SHALLOW) == 0)
                                : wmi::NamesEqual(d->superclass(), superclass)) {
        matching.push_back(c);
      }
    }
    return wmi::CreateEnumerator(matching, flags, out);
  }
  HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR path, const BSTR method, LONG, IWbemContext*,
                                       IWbemClassObject* in, IWbemClassObject** out,
                                       IWbemCallResult**) override {
    if (!method_) return WBEM_E_NOT_SUPPORTED;
    return method_(path, method, in, out);
  }
  HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR, const BSTR query, LONG flags, IWbemContext*,
                                      IEnumWbemClassObject** out) override {
    // "SELECT * FROM C" only: enough to see the answer's shape.
    const std::wstring text = query == nullptr ? L"" : query;
    const std::wstring prefix = L"SELECT * FROM ";
    if (text.rfind(prefix, 0) != 0) return WBEM_E_INVALID_QUERY;
    com::Bstr name(text.substr(prefix.size()));
    return CreateInstanceEnum(name.Get(), flags, nullptr, out);
  }

  // Called as each instance enumeration starts (set before requests run).
  std::function<void()> before_enumeration;

  com::ComPtr<IWbemClassObject> FindClass(std::wstring_view name) {
    std::lock_guard lock(mutex_);
    for (const auto& c : classes_) {
      if (wmi::NamesEqual(wmi::GetClassDefinition(c.Get())->name(), name)) return c;
    }
    return {};
  }

 private:
  std::mutex mutex_;
  std::vector<com::ComPtr<IWbemClassObject>> classes_;
  std::vector<com::ComPtr<IWbemClassObject>> instances_;
  com::ComPtr<IWbemClassObject> last_put_;
  MethodHandler method_;
  std::atomic<int> puts_{0};
  std::atomic<int> enumerations_{0};
};

// One namespace, root\QRT; associations are answered from a fixed list.
class FakeBackend final : public Backend {
 public:
  FakeBackend() : services_(com::MakeObject<FakeServices>()) {}

  HRESULT Connect(std::wstring_view name_space, IWbemServices** out) override {
    if (!wmi::NamesEqual(name_space, kNamespace)) return WBEM_E_INVALID_NAMESPACE;
    return com::ComPtr<IWbemServices>(services_.Get()).CopyTo(out);
  }
  HRESULT Associations(IWbemServices*, std::wstring_view, const wmi::ObjectPath& object,
                       const AssociationQuery& query,
                       std::vector<com::ComPtr<IWbemClassObject>>* out) override {
    last_object = object;
    last_query = query;
    *out = associated;
    return association_result;
  }

  FakeServices& services() { return *services_; }

  std::vector<com::ComPtr<IWbemClassObject>> associated;
  HRESULT association_result = S_OK;
  wmi::ObjectPath last_object;
  AssociationQuery last_query;

 private:
  com::ComPtr<FakeServices> services_;
};

}  // namespace zx::cimxml::test
