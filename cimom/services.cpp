#include "cimom/services.h"

#include <memory>
#include <optional>
#include <type_traits>

#include "cimom/engine.h"
#include "compat/com/bstr.h"
#include "compat/com/object_root.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/names.h"
#include "compat/wmi/object_sink.h"

namespace zx::cimom {

namespace {

using com::ComPtr;

std::wstring_view Text(const BSTR text) {
  return {text == nullptr ? L"" : text, SysStringLen(text)};
}

std::shared_ptr<const platform::CallContext> ProcessCaller() {
  return std::make_shared<const platform::CallContext>(platform::CallContext{
      platform::ProcessUser(), true, platform::ImpersonationLevel::kImpersonate});
}

class Services final : public com::ObjectRoot<IWbemServices> {
 public:
  Services(std::shared_ptr<Engine> engine, const NamespaceSchema* schema,
           std::shared_ptr<const platform::CallContext> default_caller)
      : engine_(std::move(engine)), schema_(schema), default_caller_(std::move(default_caller)) {}

  HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR name, LONG /*flags*/,
                                          IWbemContext* /*context*/,
                                          IWbemServices** working_namespace,
                                          IWbemCallResult** result) override {
    return Guard([&]() -> HRESULT {
      if (working_namespace == nullptr && result == nullptr) return WBEM_E_INVALID_PARAMETER;
      if (working_namespace != nullptr) *working_namespace = nullptr;
      if (result != nullptr) *result = nullptr;
      std::wstring wanted(Text(name));
      std::vector<std::wstring> parts;
      if (!wmi::SplitNamespace(wanted, &parts)) return WBEM_E_INVALID_NAMESPACE;
      // Names below this namespace, unless they start at the root.
      if (!wmi::NamesEqual(parts.front(), L"root")) wanted = schema_->name() + L"\\" + wanted;
      const NamespaceSchema* schema = engine_->repository().FindNamespace(wanted);
      if (schema == nullptr) return WBEM_E_INVALID_NAMESPACE;
      ComPtr<IWbemServices> services;
      if (const HRESULT hr = engine_->MakeServices(*schema, default_caller_, &services);
          FAILED(hr)) {
        return hr;
      }
      if (result != nullptr) {
        if (const HRESULT hr =
                wmi::CreateCallResult(WBEM_S_NO_ERROR, nullptr, nullptr, services.Get(), result);
            FAILED(hr)) {
          return hr;
        }
      }
      if (working_namespace != nullptr) *working_namespace = services.Detach();
      return WBEM_S_NO_ERROR;
    });
  }

  // Only event subscriptions run until cancelled; other asynchronous calls
  // end by themselves and are not found.
  HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink* sink) override {
    return Guard([&]() -> HRESULT {
      if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
      return engine_->events().Cancel(sink);
    });
  }
  HRESULT STDMETHODCALLTYPE QueryObjectSink(LONG, IWbemObjectSink** handler) override {
    if (handler != nullptr) *handler = nullptr;
    return WBEM_E_NOT_SUPPORTED;
  }

  HRESULT STDMETHODCALLTYPE GetObject(const BSTR path, LONG flags, IWbemContext* context,
                                      IWbemClassObject** object,
                                      IWbemCallResult** call_result) override {
    return Guard([&]() -> HRESULT {
      if (object == nullptr && call_result == nullptr) return WBEM_E_INVALID_PARAMETER;
      if (object != nullptr) *object = nullptr;
      if (call_result != nullptr) *call_result = nullptr;
      const Call call = MakeCall(flags, context);
      Job job;
      HRESULT hr = engine_->PrepareGetObject(call, Text(path), &job);
      ComPtr<IWbemClassObject> result;
      if (SUCCEEDED(hr)) hr = RunForObject(call, job, std::addressof(result));
      return Finish(flags, hr, result, nullptr, object, call_result);
    });
  }
  HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR path, LONG flags, IWbemContext* context,
                                           IWbemObjectSink* sink) override {
    return PrepareAndRunAsync(flags, context, sink, [&](const Call& call, Job* job) {
      return engine_->PrepareGetObject(call, Text(path), job);
    });
  }

  HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject*, LONG, IWbemContext*,
                                     IWbemCallResult** call_result) override {
    if (call_result != nullptr) *call_result = nullptr;
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject*, LONG, IWbemContext*,
                                          IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR, LONG, IWbemContext*,
                                        IWbemCallResult** call_result) override {
    if (call_result != nullptr) *call_result = nullptr;
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR, LONG, IWbemContext*,
                                             IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }

  HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR superclass, LONG flags,
                                            IWbemContext* context,
                                            IEnumWbemClassObject** enumerator) override {
    return PrepareAndEnumerate(flags, context, enumerator, [&](const Call& call, Job* job) {
      return engine_->PrepareEnumClasses(call, Text(superclass), job);
    });
  }
  HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR superclass, LONG flags,
                                                 IWbemContext* context,
                                                 IWbemObjectSink* sink) override {
    return PrepareAndRunAsync(flags, context, sink, [&](const Call& call, Job* job) {
      return engine_->PrepareEnumClasses(call, Text(superclass), job);
    });
  }

  HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject* instance, LONG flags,
                                        IWbemContext* context,
                                        IWbemCallResult** call_result) override {
    return Guard([&]() -> HRESULT {
      if (call_result != nullptr) *call_result = nullptr;
      const Call call = MakeCall(flags, context);
      Job job;
      HRESULT hr = engine_->PreparePutInstance(call, instance, &job);
      if (SUCCEEDED(hr)) hr = RunHere(call, job, nullptr);
      // The call result names the instance written.
      std::wstring written;
      wmi::ObjectPath path;
      if (SUCCEEDED(hr) && SUCCEEDED(wmi::GetObjectPath(instance, &path))) {
        written = wmi::FormatRelativePath(path);
      }
      return Finish(flags, hr, nullptr, written.empty() ? nullptr : written.c_str(), nullptr,
                    call_result);
    });
  }
  HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject* instance, LONG flags,
                                             IWbemContext* context,
                                             IWbemObjectSink* sink) override {
    return PrepareAndRunAsync(flags, context, sink, [&](const Call& call, Job* job) {
      return engine_->PreparePutInstance(call, instance, job);
    });
  }

  HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR path, LONG flags, IWbemContext* context,
                                           IWbemCallResult** call_result) override {
    return Guard([&]() -> HRESULT {
      if (call_result != nullptr) *call_result = nullptr;
      const Call call = MakeCall(flags, context);
      Job job;
      HRESULT hr = engine_->PrepareDeleteInstance(call, Text(path), &job);
      if (SUCCEEDED(hr)) hr = RunHere(call, job, nullptr);
      return Finish(flags, hr, nullptr, nullptr, nullptr, call_result);
    });
  }
  HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR path, LONG flags, IWbemContext* context,
                                                IWbemObjectSink* sink) override {
    return PrepareAndRunAsync(flags, context, sink, [&](const Call& call, Job* job) {
      return engine_->PrepareDeleteInstance(call, Text(path), job);
    });
  }

  HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR class_name, LONG flags,
                                               IWbemContext* context,
                                               IEnumWbemClassObject** enumerator) override {
    return PrepareAndEnumerate(flags, context, enumerator, [&](const Call& call, Job* job) {
      return engine_->PrepareEnumInstances(call, Text(class_name), job);
    });
  }
  HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR class_name, LONG flags,
                                                    IWbemContext* context,
                                                    IWbemObjectSink* sink) override {
    return PrepareAndRunAsync(flags, context, sink, [&](const Call& call, Job* job) {
      return engine_->PrepareEnumInstances(call, Text(class_name), job);
    });
  }

  HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR language, const BSTR query, LONG flags,
                                      IWbemContext* context,
                                      IEnumWbemClassObject** enumerator) override {
    return PrepareAndEnumerate(
        flags, context, enumerator, [&](const Call& call, Job* job, bool* from_schema) {
          return engine_->PrepareQuery(call, Text(language), Text(query), job, from_schema);
        });
  }
  HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR language, const BSTR query, LONG flags,
                                           IWbemContext* context, IWbemObjectSink* sink) override {
    return PrepareAndRunAsync(flags, context, sink, [&](const Call& call, Job* job) {
      return engine_->PrepareQuery(call, Text(language), Text(query), job);
    });
  }

  // Events arrive for as long as the subscription lasts, so the enumerating
  // form must be semisynchronous and forward-only; releasing the enumerator
  // ends the subscription.
  HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR language, const BSTR query, LONG flags,
                                                  IWbemContext* context,
                                                  IEnumWbemClassObject** enumerator) override {
    return Guard([&]() -> HRESULT {
      if (enumerator == nullptr) return WBEM_E_INVALID_PARAMETER;
      *enumerator = nullptr;
      constexpr LONG kRequired = WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY;
      if ((flags & kRequired) != kRequired) return WBEM_E_INVALID_PARAMETER;
      const Call call = MakeCall(flags, context);
      std::shared_ptr<const EventQuery> prepared;
      if (const HRESULT hr =
              engine_->PrepareNotificationQuery(call, Text(language), Text(query), &prepared);
          FAILED(hr)) {
        return hr;
      }
      ComPtr<IWbemObjectSink> sink;
      ComPtr<IEnumWbemClassObject> result;
      if (const HRESULT hr = wmi::CreateAsyncEnumerator(flags, &sink, &result); FAILED(hr)) {
        return hr;
      }
      if (const HRESULT hr = engine_->events().Subscribe(call, prepared, sink, true); FAILED(hr)) {
        return hr;
      }
      *enumerator = result.Detach();
      return WBEM_S_NO_ERROR;
    });
  }
  // The events go to the sink until CancelAsyncCall(sink), the object
  // manager's shutdown or a failed Indicate.
  HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR language, const BSTR query,
                                                       LONG flags, IWbemContext* context,
                                                       IWbemObjectSink* sink) override {
    return Guard([&]() -> HRESULT {
      if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
      const Call call = MakeCall(flags, context);
      std::shared_ptr<const EventQuery> prepared;
      if (const HRESULT hr =
              engine_->PrepareNotificationQuery(call, Text(language), Text(query), &prepared);
          FAILED(hr)) {
        return hr;
      }
      return engine_->events().Subscribe(call, prepared, ComPtr<IWbemObjectSink>(sink));
    });
  }

  HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR path, const BSTR method, LONG flags,
                                       IWbemContext* context, IWbemClassObject* in_parameters,
                                       IWbemClassObject** out_parameters,
                                       IWbemCallResult** call_result) override {
    return Guard([&]() -> HRESULT {
      if (out_parameters != nullptr) *out_parameters = nullptr;
      if (call_result != nullptr) *call_result = nullptr;
      const Call call = MakeCall(flags, context);
      Job job;
      HRESULT hr = engine_->PrepareExecMethod(call, Text(path), Text(method), in_parameters, &job);
      ComPtr<IWbemClassObject> result;
      if (SUCCEEDED(hr)) hr = RunForObject(call, job, std::addressof(result));
      return Finish(flags, hr, result, nullptr, out_parameters, call_result);
    });
  }
  HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR path, const BSTR method, LONG flags,
                                            IWbemContext* context, IWbemClassObject* in_parameters,
                                            IWbemObjectSink* sink) override {
    return PrepareAndRunAsync(flags, context, sink, [&](const Call& call, Job* job) {
      return engine_->PrepareExecMethod(call, Text(path), Text(method), in_parameters, job);
    });
  }

 private:
  template <class Body>
  HRESULT Guard(Body&& body) noexcept {
    try {
      if (engine_->shut_down()) return WBEM_E_SHUTTING_DOWN;
      return body();
    } catch (const std::bad_alloc&) {
      return WBEM_E_OUT_OF_MEMORY;
    } catch (...) {
      return WBEM_E_FAILED;
    }
  }
  // Most operations are one engine step that prepares a job, then the job
  // run into the caller's sink (the asynchronous forms) or into an
  // enumerator handed back (the enumerating forms).
  template <class Prepare>
  HRESULT PrepareAndRunAsync(LONG flags, IWbemContext* context, IWbemObjectSink* sink,
                             Prepare&& prepare) noexcept {
    return Guard([&]() -> HRESULT {
      if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
      const Call call = MakeCall(flags, context);
      Job job;
      if (const HRESULT hr = prepare(call, &job); FAILED(hr)) return hr;
      return RunAsync(call, std::move(job), sink);
    });
  }
  // `prepare(call, &job)`, or `prepare(call, &job, &from_schema)` for a
  // request that may be answered from the class definitions alone.
  template <class Prepare>
  HRESULT PrepareAndEnumerate(LONG flags, IWbemContext* context, IEnumWbemClassObject** enumerator,
                              Prepare&& prepare) noexcept {
    return Guard([&]() -> HRESULT {
      if (enumerator == nullptr) return WBEM_E_INVALID_PARAMETER;
      *enumerator = nullptr;
      const Call call = MakeCall(flags, context);
      Job job;
      bool from_schema = false;
      if constexpr (std::is_invocable_v<Prepare&, const Call&, Job*, bool*>) {
        if (const HRESULT hr = prepare(call, &job, &from_schema); FAILED(hr)) return hr;
      } else {
        if (const HRESULT hr = prepare(call, &job); FAILED(hr)) return hr;
      }
      return RunEnumeration(call, std::move(job), flags, enumerator, from_schema);
    });
  }

  Call MakeCall(LONG flags, IWbemContext* context) const {
    Call call;
    call.name_space = schema_;
    call.context = ComPtr<IWbemContext>(context);
    call.flags = flags;
    call.caller = platform::CurrentCallContext();
    if (!call.caller) call.caller = default_caller_;
    return call;
  }

  // Runs the job on this thread, under the call's context unless the thread
  // already serves a call.
  static HRESULT RunHere(const Call& call, const Job& job, const Deliver& deliver) {
    std::optional<platform::ScopedCallContext> scope;
    if (!platform::CurrentCallContext()) scope.emplace(call.caller);
    const Deliver discard = [](LONG, IWbemClassObject**) { return WBEM_S_NO_ERROR; };
    return job(deliver ? deliver : discard);
  }

  static HRESULT RunForObject(const Call& call, const Job& job, ComPtr<IWbemClassObject>* object) {
    ComPtr<IWbemClassObject> first;
    const HRESULT hr = RunHere(call, job, [&](LONG count, IWbemClassObject** objects) {
      if (!first && count > 0) first = ComPtr<IWbemClassObject>(objects[0]);
      return WBEM_S_NO_ERROR;
    });
    if (SUCCEEDED(hr)) *object = std::move(first);
    return hr;
  }

  // Runs the job and ends `sink` with its outcome.
  static HRESULT Complete(const Call& call, const Job& job, IWbemObjectSink* sink) {
    HRESULT hr = WBEM_E_FAILED;
    try {
      hr = RunHere(call, job, [sink](LONG count, IWbemClassObject** objects) {
        return sink->Indicate(count, objects);
      });
    } catch (const std::bad_alloc&) {
      hr = WBEM_E_OUT_OF_MEMORY;
    } catch (...) {
      hr = WBEM_E_FAILED;
    }
    sink->SetStatus(WBEM_STATUS_COMPLETE, hr, nullptr, nullptr);
    return hr;
  }

  HRESULT RunAsync(const Call& call, Job job, IWbemObjectSink* sink) {
    engine_->dispatcher().Run(
        call.caller, [engine = engine_, call, job = std::move(job),
                      held = ComPtr<IWbemObjectSink>(sink)] { Complete(call, job, held.Get()); });
    return WBEM_S_NO_ERROR;
  }

  // A call that returns at once gets its enumerator while a thread of the
  // dispatcher produces the objects, so that the client can read the first
  // ones while later ones are still being made (or while a provider waits).
  // A job answered from the class definitions alone has nothing to wait for
  // and is done in less time than a thread takes to start: it runs here, and
  // the enumerator comes back holding its whole result.
  HRESULT RunEnumeration(const Call& call, Job job, LONG flags, IEnumWbemClassObject** enumerator,
                         bool from_schema = false) {
    ComPtr<IWbemObjectSink> sink;
    ComPtr<IEnumWbemClassObject> result;
    if (const HRESULT hr = wmi::CreateAsyncEnumerator(flags, &sink, &result); FAILED(hr)) {
      return hr;
    }
    if ((flags & WBEM_FLAG_RETURN_IMMEDIATELY) != 0 && from_schema) {
      Complete(call, job, sink.Get());
      *enumerator = result.Detach();
      return WBEM_S_NO_ERROR;
    }
    if ((flags & WBEM_FLAG_RETURN_IMMEDIATELY) != 0) {
      engine_->dispatcher().Run(call.caller, [engine = engine_, call, job = std::move(job), sink] {
        Complete(call, job, sink.Get());
      });
      *enumerator = result.Detach();
      return WBEM_S_NO_ERROR;
    }
    const HRESULT hr = Complete(call, job, sink.Get());
    if (FAILED(hr)) return hr;
    *enumerator = result.Detach();
    return WBEM_S_NO_ERROR;
  }

  // The synchronous outcome, in the out-parameter and the call result.
  static HRESULT Finish(LONG flags, HRESULT hr, const ComPtr<IWbemClassObject>& object,
                        const wchar_t* text, IWbemClassObject** object_out,
                        IWbemCallResult** call_result) {
    if (call_result != nullptr) {
      if (const HRESULT made = wmi::CreateCallResult(hr, object.Get(), text, nullptr, call_result);
          FAILED(made)) {
        return made;
      }
      if ((flags & WBEM_FLAG_RETURN_IMMEDIATELY) != 0) return WBEM_S_NO_ERROR;
    }
    if (object_out != nullptr && SUCCEEDED(hr)) object.CopyTo(object_out);
    return hr;
  }

  std::shared_ptr<Engine> engine_;
  const NamespaceSchema* schema_;
  std::shared_ptr<const platform::CallContext> default_caller_;
};

}  // namespace

HRESULT CreateServices(std::shared_ptr<Engine> engine, const NamespaceSchema& schema,
                       std::shared_ptr<const platform::CallContext> default_caller,
                       IWbemServices** out) {
  if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  if (!default_caller) default_caller = ProcessCaller();
  auto services = com::MakeObject<Services>(std::move(engine), &schema, std::move(default_caller));
  if (!services) return WBEM_E_OUT_OF_MEMORY;
  return services->QueryInterface(IID_IWbemServices, reinterpret_cast<void**>(out));
}

}  // namespace zx::cimom
