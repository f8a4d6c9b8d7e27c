// Result plumbing for the object manager: enumerators fed by an
// asynchronous producer, and sinks that collect what a call indicates.
// Everything here is safe to use from several threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "compat/com/com_ptr.h"
#include "compat/com/object_root.h"
#include "compat/wmi/interfaces.h"

namespace zx::wmi {

// A sink and the enumerator it feeds. The object manager passes `sink` to
// an asynchronous operation (a provider's CreateInstanceEnumAsync, say) and
// hands `enumerator` to the client:
//  - Indicate appends objects (each keeps a reference); SetStatus with
//    WBEM_STATUS_COMPLETE ends the sequence with its result (the first
//    completion counts; progress reports are ignored). Indicate after the
//    completion gives WBEM_E_INVALID_OPERATION, and once every enumerator
//    has been released WBEM_E_CALL_CANCELLED, so a producer can stop.
//  - Next(timeout, count, ...) returns WBEM_S_NO_ERROR with `count` objects,
//    WBEM_S_TIMEDOUT with fewer when `timeout` milliseconds passed first
//    (WBEM_NO_WAIT: only what is there; WBEM_INFINITE: no limit; another
//    negative time-out is WBEM_E_INVALID_PARAMETER), WBEM_S_FALSE with fewer
//    at the end of a successful sequence, and after a failed completion the
//    objects indicated before it, then the failure code itself. A count of 0
//    gives WBEM_S_FALSE, as the interface defines. The time-out is real
//    time: a producer on another thread must be able to end the wait.
//  - Skip follows Next without handing objects out.
//  - A sink released without a completion ends the sequence with
//    WBEM_E_FAILED, so that no reader waits for ever.
//  - NextAsync is E_NOTIMPL.
//  - With WBEM_FLAG_FORWARD_ONLY in `flags` the enumerator releases each
//    object as soon as it is read, and Reset and Clone give
//    WBEM_E_INVALID_OPERATION; otherwise Reset starts over and Clone gives
//    an enumerator at the same position.
HRESULT CreateAsyncEnumerator(LONG flags, IWbemObjectSink** sink,
                              IEnumWbemClassObject** enumerator);

// An enumerator over objects that are all there already (the sequence is
// complete with WBEM_S_NO_ERROR).
HRESULT CreateEnumerator(const std::vector<com::ComPtr<IWbemClassObject>>& objects, LONG flags,
                         IEnumWbemClassObject** enumerator);

// A sink that collects every indicated object in order, for callers that
// wait for the whole result (a synchronous call made over an asynchronous
// one, a test). Make it with com::MakeObject<CollectingSink>().
class CollectingSink final : public com::ObjectRoot<IWbemObjectSink> {
 public:
  CollectingSink() = default;

  // Indicate after the completion gives WBEM_E_INVALID_OPERATION; a null
  // array with a positive count, or a null object in it,
  // WBEM_E_INVALID_PARAMETER (and nothing of that call is kept).
  HRESULT STDMETHODCALLTYPE Indicate(LONG object_count, IWbemClassObject** objects) override;
  // WBEM_STATUS_COMPLETE records the result, the text and the object (the
  // first completion counts); other flags are progress and are ignored.
  HRESULT STDMETHODCALLTYPE SetStatus(LONG flags, HRESULT result, BSTR param,
                                      IWbemClassObject* object_param) override;

  // Waits for the completion; false when `timeout` passed first.
  bool WaitForCompletion(std::chrono::milliseconds timeout) const;
  void WaitForCompletion() const;

  bool IsComplete() const;
  // The completion's result, nullopt before it.
  std::optional<HRESULT> Status() const;
  std::wstring StatusText() const;
  com::ComPtr<IWbemClassObject> StatusObject() const;
  std::vector<com::ComPtr<IWbemClassObject>> Objects() const;
  // The number of Indicate calls that delivered objects.
  std::size_t IndicateCalls() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable completed_;
  std::vector<com::ComPtr<IWbemClassObject>> objects_;
  std::size_t indicate_calls_ = 0;
  std::optional<HRESULT> status_;
  std::wstring status_text_;
  com::ComPtr<IWbemClassObject> status_object_;
};

// Records how a provider's Initialize ended (IWbemProviderInitSink): the
// object manager passes one to Initialize and reads Status() afterwards.
// Only the first status counts; WBEM_S_INITIALIZED (0) means ready.
class ProviderInitSink final : public com::ObjectRoot<IWbemProviderInitSink> {
 public:
  ProviderInitSink() = default;
  HRESULT STDMETHODCALLTYPE SetStatus(LONG status, LONG flags) override;
  // nullopt until SetStatus was called.
  std::optional<LONG> Status() const;

 private:
  mutable std::mutex mutex_;
  std::optional<LONG> status_;
};

// The outcome of a semisynchronous call that has already finished: every
// Get* answers at once, whatever the time-out. GetResultObject,
// GetResultString and GetResultServices give `status` when it is a failure,
// WBEM_E_NOT_AVAILABLE when the call produced no such result, and otherwise
// a new reference or copy; GetCallStatus gives WBEM_S_NO_ERROR with
// `status` in *status.
HRESULT CreateCallResult(HRESULT status, IWbemClassObject* object, const wchar_t* text,
                         IWbemServices* services, IWbemCallResult** out);

}  // namespace zx::wmi
