// A small namespace for the CIM-XML targets: three classes (ZX_Demo with a
// string key and every kind of value and a method, ZX_Num with numeric and
// boolean keys, the association ZX_DemoLink) and services that keep their
// instances in memory. Each fuzz input gets a fresh one, so that one input's
// writes never change what the next one sees.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compat/com/bstr.h"
#include "compat/com/hresult.h"
#include "compat/com/object_root.h"
#include "compat/com/variant.h"
#include "compat/wmi/class_definition.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/names.h"
#include "compat/wmi/object_path_text.h"
#include "compat/wmi/object_sink.h"
#include "compat/wmi/services_base.h"
#include "compat/wmi/wql.h"
#include "fuzz/fuzz_support.h"
#include "server/backend.h"

namespace zx::fuzz {

inline constexpr wchar_t kCimServer[] = L"FUZZHOST";
inline constexpr wchar_t kCimNamespace[] = L"root\\QRT";
// Puts beyond this many instances are refused, so that no input grows the
// store without end.
inline constexpr std::size_t kMaxInstances = 64;

inline wmi::PropertyDefinition CimProperty(const wchar_t* name, CIMTYPE type, bool key = false,
                                           bool write = false, const wchar_t* class_ref = L"") {
  wmi::PropertyDefinition p;
  p.name = name;
  p.type = type;
  p.class_ref = class_ref;
  if (key) p.qualifiers.SetFlag(L"key");
  if (write) p.qualifiers.SetFlag(L"write");
  return p;
}

inline std::vector<std::shared_ptr<const wmi::ClassDefinition>> CimClasses() {
  static const auto classes = [] {
    auto demo = std::make_shared<wmi::ClassDefinition>(L"ZX_Demo");
    demo->AddProperty(CimProperty(L"InstanceID", CIM_STRING, true));
    demo->AddProperty(CimProperty(L"Level", CIM_UINT16, false, true));
    demo->AddProperty(CimProperty(L"Capacity", CIM_UINT64));
    demo->AddProperty(CimProperty(L"Ratio", CIM_REAL64, false, true));
    demo->AddProperty(CimProperty(L"LastSeen", CIM_DATETIME, false, true));
    demo->AddProperty(CimProperty(L"Tags", CIM_STRING | CIM_FLAG_ARRAY, false, true));
    demo->AddProperty(CimProperty(L"Codes", CIM_SINT8 | CIM_FLAG_ARRAY, false, true));
    demo->AddProperty(CimProperty(L"Enabled", CIM_BOOLEAN, false, true));
    demo->AddProperty(CimProperty(L"Letter", CIM_CHAR16, false, true));
    demo->AddProperty(CimProperty(L"Owner", CIM_REFERENCE, false, true, L"ZX_Demo"));
    wmi::ParameterDefinition reason{L"Reason", CIM_STRING, {}, true, false, {}};
    wmi::ParameterDefinition count{L"Count", CIM_UINT32, {}, true, false, {}};
    wmi::ParameterDefinition steps{L"Steps", CIM_REAL32 | CIM_FLAG_ARRAY, {}, true, false, {}};
    wmi::ParameterDefinition target{L"Target", CIM_REFERENCE, L"ZX_Demo", true, false, {}};
    wmi::ParameterDefinition detail{L"Detail", CIM_STRING, {}, false, true, {}};
    demo->AddMethod(L"Repair", CIM_UINT32, {reason, count, steps, target, detail});
    demo->SetLocation(kCimServer, kCimNamespace);

    auto num = std::make_shared<wmi::ClassDefinition>(L"ZX_Num");
    num->AddProperty(CimProperty(L"Id", CIM_UINT32, true));
    num->AddProperty(CimProperty(L"Flag", CIM_BOOLEAN, true));
    num->AddProperty(CimProperty(L"Delta", CIM_SINT64, false, true));
    num->SetLocation(kCimServer, kCimNamespace);

    auto link = std::make_shared<wmi::ClassDefinition>(L"ZX_DemoLink");
    link->qualifiers().SetFlag(L"Association");
    link->AddProperty(CimProperty(L"Antecedent", CIM_REFERENCE, true, false, L"ZX_Demo"));
    link->AddProperty(CimProperty(L"Dependent", CIM_REFERENCE, true, false, L"ZX_Num"));
    link->SetLocation(kCimServer, kCimNamespace);
    return std::vector<std::shared_ptr<const wmi::ClassDefinition>>{demo, num, link};
  }();
  return classes;
}

inline std::shared_ptr<const wmi::ClassDefinition> FindCimClass(std::wstring_view name) {
  for (const auto& c : CimClasses()) {
    if (wmi::NamesEqual(c->name(), name)) return c;
  }
  return nullptr;
}

// The namespace's services: classes, instances, puts and deletes; queries
// answer every instance of the class named after FROM (the dispatcher only
// passes the text through); methods answer a ReturnValue of 0.
class CimServices final : public zx::wmi::ServicesBase<> {
 public:
  CimServices() {
    for (const auto& c : CimClasses()) {
      com::ComPtr<IWbemClassObject> object;
      if (FAILED(wmi::CreateClassObject(c, &object))) Fail("CreateClassObject", __FILE__, __LINE__);
      classes_.push_back(std::move(object));
    }
    Add(L"ZX_Demo", {{L"InstanceID", com::Variant(L"one")},
                     {L"Level", com::Variant(7)},
                     {L"Capacity", com::Variant(L"18446744073709551615")},
                     {L"Enabled", com::Variant(true)},
                     {L"Owner", com::Variant(L"ZX_Demo.InstanceID=\"two\"")}});
    Add(L"ZX_Demo", {{L"InstanceID", com::Variant(L"two")}});
    Add(L"ZX_Num", {{L"Id", com::Variant(5)}, {L"Flag", com::Variant(false)}});
    Add(L"ZX_DemoLink", {{L"Antecedent", com::Variant(L"ZX_Demo.InstanceID=\"one\"")},
                         {L"Dependent", com::Variant(L"ZX_Num.Id=5,Flag=FALSE")}});
  }

  const std::vector<com::ComPtr<IWbemClassObject>>& instances() const { return instances_; }

  HRESULT STDMETHODCALLTYPE GetObject(const BSTR path, LONG, IWbemContext*, IWbemClassObject** out,
                                      IWbemCallResult**) override {
    wmi::ObjectPath parsed;
    if (FAILED(wmi::ParseObjectPath(path == nullptr ? L"" : path, &parsed))) {
      return WBEM_E_INVALID_OBJECT_PATH;
    }
    com::ComPtr<IWbemClassObject> c = FindClass(parsed.class_name);
    if (!c) return parsed.IsClassPath() ? WBEM_E_NOT_FOUND : WBEM_E_INVALID_CLASS;
    if (parsed.IsClassPath()) return c.CopyTo(out);
    const auto found = Find(parsed);
    return found == instances_.end() ? WBEM_E_NOT_FOUND : found->CopyTo(out);
  }
  HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR filter, LONG flags, IWbemContext*,
                                               IEnumWbemClassObject** out) override {
    const std::wstring name = filter == nullptr ? L"" : filter;
    if (!FindClass(name)) return WBEM_E_INVALID_CLASS;
    std::vector<com::ComPtr<IWbemClassObject>> matching;
    for (const auto& instance : instances_) {
      if (wmi::NamesEqual(wmi::GetClassDefinition(instance.Get())->name(), name)) {
        matching.push_back(instance);
      }
    }
    return wmi::CreateEnumerator(matching, flags, out);
  }
  HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR, const BSTR query, LONG flags, IWbemContext*,
                                      IEnumWbemClassObject** out) override {
    wmi::WqlQuery parsed;
    if (FAILED(wmi::ParseWql(query == nullptr ? L"" : query, &parsed))) {
      return WBEM_E_INVALID_QUERY;
    }
    com::Bstr name(parsed.class_name);
    return CreateInstanceEnum(name.Get(), flags, nullptr, out);
  }
  HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject* instance, LONG flags, IWbemContext*,
                                        IWbemCallResult**) override {
    if (instance == nullptr) return WBEM_E_INVALID_PARAMETER;
    com::ComPtr<IWbemClassObject> copy;
    if (FAILED(instance->Clone(&copy))) return WBEM_E_FAILED;
    wmi::SetObjectLocation(copy.Get(), kCimServer, kCimNamespace);
    wmi::ObjectPath path;
    if (FAILED(wmi::GetObjectPath(copy.Get(), &path))) return WBEM_E_INVALID_PARAMETER;
    const auto found = Find(path);
    if (found != instances_.end()) {
      if ((flags & WBEM_FLAG_CREATE_ONLY) != 0) return WBEM_E_ALREADY_EXISTS;
      *found = std::move(copy);
      return S_OK;
    }
    if ((flags & WBEM_FLAG_UPDATE_ONLY) != 0) return WBEM_E_NOT_FOUND;
    if (instances_.size() >= kMaxInstances) return WBEM_E_OUT_OF_MEMORY;
    instances_.push_back(std::move(copy));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR path, LONG, IWbemContext*,
                                           IWbemCallResult**) override {
    wmi::ObjectPath parsed;
    if (FAILED(wmi::ParseObjectPath(path == nullptr ? L"" : path, &parsed))) {
      return WBEM_E_INVALID_OBJECT_PATH;
    }
    const auto found = Find(parsed);
    if (found == instances_.end()) return WBEM_E_NOT_FOUND;
    instances_.erase(found);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR, LONG flags, IWbemContext*,
                                            IEnumWbemClassObject** out) override {
    return wmi::CreateEnumerator(classes_, flags, out);
  }
  HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR, const BSTR method, LONG, IWbemContext*,
                                       IWbemClassObject*, IWbemClassObject** out,
                                       IWbemCallResult**) override {
    const auto demo = FindCimClass(L"ZX_Demo");
    const wmi::MethodDefinition* m = demo->FindMethod(method == nullptr ? L"" : method);
    if (m == nullptr || out == nullptr) return WBEM_E_INVALID_METHOD;
    com::ComPtr<IWbemClassObject> signature;
    if (FAILED(wmi::CreateClassObject(m->out_signature, &signature))) return WBEM_E_FAILED;
    com::ComPtr<IWbemClassObject> result;
    if (FAILED(signature->SpawnInstance(0, &result))) return WBEM_E_FAILED;
    com::Variant zero(0);
    result->Put(wmi::kReturnValueName.data(), 0, &zero, 0);
    return result.CopyTo(out);
  }

 private:
  void Add(const wchar_t* class_name,
           std::initializer_list<std::pair<const wchar_t*, com::Variant>> values) {
    com::ComPtr<IWbemClassObject> instance;
    if (FAILED(FindClass(class_name)->SpawnInstance(0, &instance))) {
      Fail("SpawnInstance", __FILE__, __LINE__);
    }
    for (const auto& [name, value] : values) {
      com::Variant v = value;
      if (FAILED(instance->Put(name, 0, &v, 0))) Fail("Put", __FILE__, __LINE__);
    }
    wmi::SetObjectLocation(instance.Get(), kCimServer, kCimNamespace);
    instances_.push_back(std::move(instance));
  }

  com::ComPtr<IWbemClassObject> FindClass(std::wstring_view name) const {
    for (const auto& c : classes_) {
      if (wmi::NamesEqual(wmi::GetClassDefinition(c.Get())->name(), name)) return c;
    }
    return {};
  }

  std::vector<com::ComPtr<IWbemClassObject>>::iterator Find(const wmi::ObjectPath& path) {
    wmi::ObjectPath wanted = path;
    wanted.server.clear();
    wanted.namespaces.clear();
    for (auto it = instances_.begin(); it != instances_.end(); ++it) {
      wmi::ObjectPath other;
      wmi::GetObjectPath(it->Get(), &other);
      other.server.clear();
      other.namespaces.clear();
      if (wmi::SameObjectPath(wanted, other)) return it;
    }
    return instances_.end();
  }

  std::vector<com::ComPtr<IWbemClassObject>> classes_;
  std::vector<com::ComPtr<IWbemClassObject>> instances_;
};

// One namespace; the associations of an object are the link instances that
// name it (in the role asked for, when one is).
class CimBackend final : public cimxml::Backend {
 public:
  CimBackend() : services_(com::MakeObject<CimServices>()) {}

  HRESULT Connect(std::wstring_view name_space, IWbemServices** out) override {
    if (!wmi::NamesEqual(name_space, kCimNamespace)) return WBEM_E_INVALID_NAMESPACE;
    return com::ComPtr<IWbemServices>(services_.Get()).CopyTo(out);
  }
  HRESULT Associations(IWbemServices*, std::wstring_view, const wmi::ObjectPath& object,
                       const cimxml::AssociationQuery& query,
                       std::vector<com::ComPtr<IWbemClassObject>>* out) override {
    out->clear();
    for (const auto& instance : services_->instances()) {
      if (!wmi::GetClassDefinition(instance.Get())->IsAssociation()) continue;
      for (const wchar_t* role : {L"Antecedent", L"Dependent"}) {
        if (!query.role.empty() && !wmi::NamesEqual(query.role, role)) continue;
        com::Variant value;
        if (FAILED(instance->Get(role, 0, &value, nullptr, nullptr)) || value.vt != VT_BSTR) {
          continue;
        }
        wmi::ObjectPath end;
        if (FAILED(wmi::ParseObjectPath(value.bstrVal, &end))) continue;
        if (wmi::NamesEqual(end.class_name, object.class_name) && end.keys == object.keys) {
          out->push_back(instance);
        }
      }
    }
    return S_OK;
  }

 private:
  com::ComPtr<CimServices> services_;
};

}  // namespace zx::fuzz
