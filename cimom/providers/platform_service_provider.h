// The common shape of the host's providers for the classes the platform's
// management stack publishes (hostplatform/platform_backend.h): the subsystem
// collections and their hosting association, the identification light, the
// data store's status and the test-event service.
//
// A provider serves instances of the classes it is registered for in the
// namespace it was initialised with. It answers enumeration, get by path,
// and, where a class allows them, put, delete and methods; queries are
// refused (WBEM_E_NOT_SUPPORTED) so that the object manager enumerates and
// filters itself. Whatever the request, the sink hears the outcome once,
// and no exception leaves a method: a failing store gives WBEM_E_FAILED.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "compat/com/com_ptr.h"
#include "compat/com/object_root.h"
#include "compat/wmi/interfaces.h"
#include "compat/wmi/object_path_text.h"

namespace zx::cimom::providers {

using Instances = std::vector<com::ComPtr<IWbemClassObject>>;

class PlatformServiceProvider : public com::ObjectRoot<IWbemServices, IWbemProviderInit> {
 public:
  // IWbemProviderInit
  HRESULT STDMETHODCALLTYPE Initialize(LPWSTR user, LONG flags, LPWSTR namespace_name,
                                       LPWSTR locale, IWbemServices* name_space,
                                       IWbemContext* context,
                                       IWbemProviderInitSink* init_sink) override;

  // IWbemServices: the asynchronous instance operations.
  HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR class_name, LONG flags,
                                                    IWbemContext* context,
                                                    IWbemObjectSink* sink) override;
  HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR object_path, LONG flags,
                                           IWbemContext* context, IWbemObjectSink* sink) override;
  HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject* instance, LONG flags,
                                             IWbemContext* context, IWbemObjectSink* sink) override;
  HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR object_path, LONG flags,
                                                IWbemContext* context,
                                                IWbemObjectSink* sink) override;
  HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR object_path, const BSTR method_name,
                                            LONG flags, IWbemContext* context,
                                            IWbemClassObject* in_params,
                                            IWbemObjectSink* sink) override;

  // Everything else: WBEM_E_NOT_SUPPORTED.
  HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**,
                                          IWbemCallResult**) override;
  HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink*) override;
  HRESULT STDMETHODCALLTYPE QueryObjectSink(LONG, IWbemObjectSink**) override;
  HRESULT STDMETHODCALLTYPE GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**,
                                      IWbemCallResult**) override;
  HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject*, LONG, IWbemContext*,
                                     IWbemCallResult**) override;
  HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject*, LONG, IWbemContext*,
                                          IWbemObjectSink*) override;
  HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR, LONG, IWbemContext*,
                                        IWbemCallResult**) override;
  HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR, LONG, IWbemContext*,
                                             IWbemObjectSink*) override;
  HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR, LONG, IWbemContext*,
                                            IEnumWbemClassObject**) override;
  HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR, LONG, IWbemContext*,
                                                 IWbemObjectSink*) override;
  HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject*, LONG, IWbemContext*,
                                        IWbemCallResult**) override;
  HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR, LONG, IWbemContext*,
                                           IWbemCallResult**) override;
  HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR, LONG, IWbemContext*,
                                               IEnumWbemClassObject**) override;
  HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                      IEnumWbemClassObject**) override;
  HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                           IWbemObjectSink*) override;
  HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                                  IEnumWbemClassObject**) override;
  HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                                       IWbemObjectSink*) override;
  HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*,
                                       IWbemClassObject*, IWbemClassObject**,
                                       IWbemCallResult**) override;

 protected:
  // Every instance of `class_name` (a class this provider serves, as the
  // object manager names it). WBEM_E_INVALID_CLASS for another class.
  virtual HRESULT Enumerate(const std::wstring& class_name, Instances* out) = 0;
  // One instance; by default the enumerated instance whose keys equal the
  // path's (names and string values ignoring case, as instance identity
  // goes in WMI).
  virtual HRESULT Get(const wmi::ObjectPath& path, com::ComPtr<IWbemClassObject>& out);
  virtual HRESULT Put(IWbemClassObject* instance, LONG flags);
  virtual HRESULT Delete(const wmi::ObjectPath& path);
  // *out_params may stay null for a method without results.
  virtual HRESULT Method(const wmi::ObjectPath& path, const std::wstring& method,
                         IWbemClassObject* in_params, IWbemClassObject** out_params);

  // A fresh instance of `class_name` from this provider's namespace.
  HRESULT Spawn(const std::wstring& class_name, com::ComPtr<IWbemClassObject>& out);
  // The class definition (kept after the first fetch).
  HRESULT Class(const std::wstring& class_name, com::ComPtr<IWbemClassObject>& out);
  IWbemServices* Namespace() const { return namespace_.Get(); }

 private:
  std::mutex mutex_;
  com::ComPtr<IWbemServices> namespace_;
  std::map<std::wstring, com::ComPtr<IWbemClassObject>> classes_;
};

// Whether `instance`'s keys (from its __RELPATH) equal the keys of `path`:
// the same key names ignoring case, string values ignoring case, other
// values exactly.
bool InstanceHasKeys(IWbemClassObject* instance, const wmi::ObjectPath& path);

// The value of key `name` (ignoring case) in `path`, as text; empty when
// the path has none.
std::wstring PathKeyText(const wmi::ObjectPath& path, std::wstring_view name);

}  // namespace zx::cimom::providers
