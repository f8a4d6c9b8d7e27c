// One asynchronous call on a provider, seen from the object manager: the
// sink the provider reports to, and the wait for its completion.
//
// A provider may answer on the calling thread before the call returns, or
// later from a thread of its own. A call that returns a failure is a
// refusal: its code is the result and whatever the sink received does not
// count. A call that succeeds ends with the sink's completion; a provider
// that lets go of the sink without completing it has failed
// (WBEM_E_PROVIDER_FAILURE), so no request waits for ever on a provider
// that forgot its sink.
#pragma once

#include <functional>

#include "compat/com/com_ptr.h"
#include "compat/wmi/interfaces.h"

namespace zx::cimom {

// Receives every batch the provider indicates, on the provider's thread; a
// failure is handed back to the provider's Indicate (a cancelled client).
using BatchHandler = std::function<HRESULT(LONG count, IWbemClassObject** objects)>;

struct ProviderCallResult {
  HRESULT status = WBEM_S_NO_ERROR;
  com::ComPtr<IWbemClassObject> status_object;  // the completion's error object, if any
};

// Calls `call` with a fresh sink that passes batches to `handler`, then
// waits (holding no lock) for the outcome.
ProviderCallResult CallProvider(const std::function<HRESULT(IWbemObjectSink*)>& call,
                                BatchHandler handler);

}  // namespace zx::cimom
