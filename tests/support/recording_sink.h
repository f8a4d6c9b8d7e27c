// An IWbemObjectSink that keeps every call as it came: the objects of each
// Indicate (holding a reference to each) and the flags and result of each
// SetStatus. A test may make Indicate fail and run a hook inside each call.
// Not locked: calls come from the thread that drives the provider.
#pragma once

#include <functional>
#include <vector>

#include "compat/com/com_ptr.h"
#include "compat/com/object_root.h"
#include "compat/wmi/interfaces.h"

namespace zx::test {

class RecordingSink final : public com::ObjectRoot<IWbemObjectSink> {
 public:
  std::vector<std::vector<com::ComPtr<IWbemClassObject>>> indicated;
  std::vector<HRESULT> statuses;   // the result of each SetStatus
  std::vector<LONG> status_flags;  // its flags
  // What Indicate answers (after recording the batch).
  HRESULT indicate_result = WBEM_S_NO_ERROR;
  // Runs inside each call before it is recorded; true for Indicate.
  std::function<void(bool is_indicate)> on_call;

  HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject** objects) override {
    if (on_call) on_call(true);
    std::vector<com::ComPtr<IWbemClassObject>> batch;
    for (LONG i = 0; i < count; ++i) batch.emplace_back(objects[i]);
    indicated.push_back(std::move(batch));
    return indicate_result;
  }
  HRESULT STDMETHODCALLTYPE SetStatus(LONG flags, HRESULT result, BSTR,
                                      IWbemClassObject*) override {
    if (on_call) on_call(false);
    statuses.push_back(result);
    status_flags.push_back(flags);
    return WBEM_S_NO_ERROR;
  }

  // Every object indicated, in order.
  std::vector<com::ComPtr<IWbemClassObject>> All() const {
    std::vector<com::ComPtr<IWbemClassObject>> all;
    for (const auto& batch : indicated) all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }
  bool Untouched() const { return indicated.empty() && statuses.empty(); }
};

}  // namespace zx::test
