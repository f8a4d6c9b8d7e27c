#include "cimom/provider_call.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "compat/com/object_root.h"

namespace zx::cimom {

namespace {

struct CallState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<HRESULT> completion;
  com::ComPtr<IWbemClassObject> status_object;
  bool released = false;  // the sink object is gone
};

class ForwardSink final : public com::ObjectRoot<IWbemObjectSink> {
 public:
  ForwardSink(std::shared_ptr<CallState> state, BatchHandler handler)
      : state_(std::move(state)), handler_(std::move(handler)) {}
  ~ForwardSink() override {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

  HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject** objects) override {
    if (count < 0 || (count > 0 && objects == nullptr)) return WBEM_E_INVALID_PARAMETER;
    for (LONG i = 0; i < count; ++i) {
      if (objects[i] == nullptr) return WBEM_E_INVALID_PARAMETER;
    }
    {
      std::lock_guard lock(state_->mutex);
      if (state_->completion) return WBEM_E_INVALID_OPERATION;
    }
    if (count == 0) return WBEM_S_NO_ERROR;
    try {
      return handler_ ? handler_(count, objects) : WBEM_S_NO_ERROR;
    } catch (const std::bad_alloc&) {
      return WBEM_E_OUT_OF_MEMORY;
    } catch (...) {
      return WBEM_E_FAILED;
    }
  }

  HRESULT STDMETHODCALLTYPE SetStatus(LONG flags, HRESULT result, BSTR /*param*/,
                                      IWbemClassObject* object_param) override {
    if (flags != WBEM_STATUS_COMPLETE) return WBEM_S_NO_ERROR;  // progress
    std::lock_guard lock(state_->mutex);
    if (!state_->completion) {
      state_->completion = result;
      state_->status_object = com::ComPtr<IWbemClassObject>(object_param);
      state_->changed.notify_all();
    }
    return WBEM_S_NO_ERROR;
  }

 private:
  std::shared_ptr<CallState> state_;
  BatchHandler handler_;
};

}  // namespace

ProviderCallResult CallProvider(const std::function<HRESULT(IWbemObjectSink*)>& call,
                                BatchHandler handler) {
  auto state = std::make_shared<CallState>();
  auto sink = com::MakeObject<ForwardSink>(state, std::move(handler));
  if (!sink) return {WBEM_E_OUT_OF_MEMORY, nullptr};
  HRESULT returned = WBEM_E_FAILED;
  try {
    returned = call(sink.Get());
  } catch (...) {
    returned = WBEM_E_PROVIDER_FAILURE;
  }
  sink.Reset();  // from here on only the provider holds it
  if (FAILED(returned)) return {returned, nullptr};
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] { return state->completion.has_value() || state->released; });
  if (!state->completion) return {WBEM_E_PROVIDER_FAILURE, nullptr};
  return {*state->completion, state->status_object};
}

}  // namespace zx::cimom
