// The IWbemServices that clients and providers hold: one object per
// connection to a namespace.
//
// Every operation comes in the forms WMI offers:
//  - synchronous: the call returns when the work is done; enumerations then
//    hand out an enumerator over the complete result, and a failure is
//    returned by the call itself;
//  - semisynchronous: WBEM_FLAG_RETURN_IMMEDIATELY gives the enumerator at
//    once while a request thread fills it, so that Next with a time-out
//    returns WBEM_S_TIMEDOUT while the provider is still busy (add
//    WBEM_FLAG_FORWARD_ONLY to let read objects go);
//  - asynchronous (...Async): the results go to the caller's sink from a
//    request thread, ending with one SetStatus.
// A request that cannot start (a bad path or query, an unknown class, a
// refused right) fails at once in every form, without touching the sink.
// GetObject, PutInstance, DeleteInstance and ExecMethod with a call-result
// pointer complete before they return: their IWbemCallResult is already
// finished. Class writes (PutClass, DeleteClass) and QueryObjectSink give
// WBEM_E_NOT_SUPPORTED. Notification queries subscribe to events
// (event_subscriptions.h): ExecNotificationQuery needs
// WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY and ends when its
// enumerator is released, ExecNotificationQueryAsync ends with
// CancelAsyncCall on its sink (WBEM_E_NOT_FOUND for any other sink).
//
// Each request carries a call context: the calling thread's (a server
// thread serving a remote client installs the client's), else the one the
// connection was made with. Providers find it on whatever thread calls
// them.
#pragma once

#include <memory>

#include "compat/win32/security.h"
#include "compat/wmi/interfaces.h"

namespace zx::cimom {

class Engine;
class NamespaceSchema;

// A null `default_caller` stands for the process's own user, authenticated,
// at the impersonate level.
HRESULT CreateServices(std::shared_ptr<Engine> engine, const NamespaceSchema& schema,
                       std::shared_ptr<const platform::CallContext> default_caller,
                       IWbemServices** out);

}  // namespace zx::cimom
