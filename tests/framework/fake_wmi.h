// Small stand-ins for the WMI objects the shared services talk to: an object
// whose Get hands back exactly the VARIANT it was given, an enumerator with
// a scripted ending, a namespace that answers queries from a table, and the
// administrative locator that connects to such namespaces.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compat/com/activation.h"
#include "compat/com/class_factory.h"
#include "compat/com/com_ptr.h"
#include "compat/com/object_root.h"
#include "compat/com/variant.h"
#include "compat/win32/text.h"
#include "compat/wmi/interfaces.h"
#include "compat/wmi/services_base.h"

namespace zx::test {

using zx::com::ComPtr;
using zx::com::Variant;

// An IWbemClassObject holding raw VARIANTs by name (ignoring case).
class FakeObject : public zx::com::ObjectRoot<IWbemClassObject> {
 public:
  static ComPtr<FakeObject> Make() { return zx::com::MakeObject<FakeObject>(); }

  // What the next Get of `name` answers.
  void Set(const std::wstring& name, const Variant& value) { values_[Key(name)] = value; }
  void FailGet(const std::wstring& name, HRESULT hr) { get_failures_[Key(name)] = hr; }
  void FailPut(HRESULT hr) { put_result_ = hr; }
  // What was put last under `name`; VT_EMPTY when nothing was.
  Variant Stored(const std::wstring& name) const {
    auto it = values_.find(Key(name));
    return it == values_.end() ? Variant() : it->second;
  }
  int puts() const { return puts_; }
  LONG last_put_flags() const { return last_put_flags_; }
  CIMTYPE last_put_type() const { return last_put_type_; }

  HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE*, LONG*) override {
    if (auto f = get_failures_.find(Key(name)); f != get_failures_.end()) return f->second;
    auto it = values_.find(Key(name));
    if (it == values_.end()) return WBEM_E_NOT_FOUND;
    VariantInit(value);
    return VariantCopy(value, &it->second);
  }
  HRESULT STDMETHODCALLTYPE Put(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE type) override {
    ++puts_;
    last_put_flags_ = flags;
    last_put_type_ = type;
    if (FAILED(put_result_)) return put_result_;
    values_[Key(name)] = Variant(*value);
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Delete(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Next(LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EndEnumeration() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetObjectText(LONG, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG, IWbemClassObject**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SpawnInstance(LONG, IWbemClassObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CompareTo(LONG, IWbemClassObject*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR, LONG, IWbemClassObject**,
                                      IWbemClassObject**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR, LONG, IWbemClassObject*,
                                      IWbemClassObject*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NextMethod(LONG, BSTR*, IWbemClassObject**,
                                       IWbemClassObject**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EndMethodEnumeration() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR, BSTR*) override { return E_NOTIMPL; }

 private:
  static std::wstring Key(LPCWSTR name) { return zx::text::ToUpper(name == nullptr ? L"" : name); }
  static std::wstring Key(const std::wstring& name) { return zx::text::ToUpper(name); }

  std::map<std::wstring, Variant> values_;
  std::map<std::wstring, HRESULT> get_failures_;
  HRESULT put_result_ = WBEM_S_NO_ERROR;
  int puts_ = 0;
  LONG last_put_flags_ = -1;
  CIMTYPE last_put_type_ = -1;
};

// What a query answers: the objects, and how the enumerator ends after
// handing them out (WBEM_S_FALSE for a plain end, WBEM_S_TIMEDOUT, or a
// failure code).
struct QueryAnswer {
  std::vector<ComPtr<IWbemClassObject>> objects;
  HRESULT ending = WBEM_S_FALSE;
};

class FakeEnumerator : public zx::com::ObjectRoot<IEnumWbemClassObject> {
 public:
  explicit FakeEnumerator(QueryAnswer answer, std::vector<LONG>* timeouts)
      : answer_(std::move(answer)), timeouts_(timeouts) {}

  HRESULT STDMETHODCALLTYPE Next(LONG timeout, ULONG count, IWbemClassObject** objects,
                                 ULONG* returned) override {
    if (timeouts_ != nullptr) timeouts_->push_back(timeout);
    *returned = 0;
    while (*returned < count && next_ < answer_.objects.size()) {
      answer_.objects[next_]->AddRef();
      objects[(*returned)++] = answer_.objects[next_++].Get();
    }
    if (*returned == count) return WBEM_S_NO_ERROR;
    return answer_.ending;
  }
  HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NextAsync(ULONG, IWbemObjectSink*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Skip(LONG, ULONG) override { return E_NOTIMPL; }

 private:
  QueryAnswer answer_;
  std::size_t next_ = 0;
  std::vector<LONG>* timeouts_;
};

// A namespace answering ExecQuery from a function of the query text.
class FakeServices : public zx::wmi::ServicesBase<> {
 public:
  struct Call {
    std::wstring language;
    std::wstring query;
    LONG flags = 0;
  };
  using Answerer = std::function<QueryAnswer(const std::wstring& query)>;

  explicit FakeServices(Answerer answerer) : answerer_(std::move(answerer)) {}
  static ComPtr<FakeServices> Make(Answerer answerer) {
    return zx::com::MakeObject<FakeServices>(std::move(answerer));
  }
  void FailQueries(HRESULT hr) { query_result_ = hr; }

  std::vector<Call> calls;
  std::vector<LONG> timeouts;

  HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR language, const BSTR query, LONG flags,
                                      IWbemContext*, IEnumWbemClassObject** enumerator) override {
    calls.push_back({language, query, flags});
    if (FAILED(query_result_)) return query_result_;
    auto e = zx::com::MakeObject<FakeEnumerator>(answerer_(query), &timeouts);
    *enumerator = e.Detach();
    return WBEM_S_NO_ERROR;
  }

 private:
  Answerer answerer_;
  HRESULT query_result_ = WBEM_S_NO_ERROR;
};

// The administrative locator, registered in this process for the lifetime
// of the object, connecting to the namespaces added to it.
class FakeLocatorRegistration {
 public:
  FakeLocatorRegistration() {
    locator_ = zx::com::MakeObject<Locator>(&namespaces_, &connects_);
    auto factory = zx::com::MakeObject<zx::com::FunctionClassFactory>(
        nullptr, [locator = locator_](zx::com::Module*, REFIID riid, void** object) {
          return locator->QueryInterface(riid, object);
        });
    registered_ =
        SUCCEEDED(zx::com::RegisterInprocClass(CLSID_WbemAdministrativeLocator, factory.Get()));
  }
  ~FakeLocatorRegistration() {
    if (registered_) zx::com::RevokeInprocClass(CLSID_WbemAdministrativeLocator);
  }
  FakeLocatorRegistration(const FakeLocatorRegistration&) = delete;
  FakeLocatorRegistration& operator=(const FakeLocatorRegistration&) = delete;

  bool registered() const { return registered_; }
  void Add(const std::wstring& name_space, ComPtr<FakeServices> services) {
    namespaces_[zx::text::ToUpper(name_space)] = std::move(services);
  }
  // Namespaces connected to, in order.
  const std::vector<std::wstring>& connects() const { return connects_; }

 private:
  using Namespaces = std::map<std::wstring, ComPtr<FakeServices>>;

  class Locator : public zx::com::ObjectRoot<IWbemLocator> {
   public:
    Locator(Namespaces* namespaces, std::vector<std::wstring>* connects)
        : namespaces_(namespaces), connects_(connects) {}
    HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR resource, const BSTR, const BSTR, const BSTR,
                                            LONG, const BSTR, IWbemContext*,
                                            IWbemServices** services) override {
      connects_->push_back(resource);
      auto it = namespaces_->find(zx::text::ToUpper(resource));
      if (it == namespaces_->end()) return WBEM_E_INVALID_NAMESPACE;
      return it->second.CopyTo(services);
    }

   private:
    Namespaces* namespaces_;
    std::vector<std::wstring>* connects_;
  };

  Namespaces namespaces_;
  std::vector<std::wstring> connects_;
  ComPtr<Locator> locator_;
  bool registered_ = false;
};

}  // namespace zx::test
