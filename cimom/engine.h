// The inside of the object manager: the operations behind IWbemServices,
// each in two steps. Preparing parses and checks the request (paths,
// queries, classes, parameters, rights) on the caller's thread and either
// fails at once or yields a job; the job does the work, routing to the
// repository or a provider, and hands every result object to a delivery
// function, returning the request's final code. The services object decides
// whether a job runs on the caller's thread or on a request thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cimom/access.h"
#include "cimom/dispatcher.h"
#include "cimom/event_query.h"
#include "cimom/event_subscriptions.h"
#include "cimom/object_query.h"
#include "cimom/provider_call.h"
#include "cimom/provider_host.h"
#include "cimom/repository.h"
#include "compat/com/com_ptr.h"
#include "compat/win32/security.h"
#include "compat/wmi/interfaces.h"
#include "compat/wmi/object_path_text.h"

namespace zx::cimom {

// Receives result objects (one call may carry many); a failure stops the
// producer.
using Deliver = std::function<HRESULT(LONG count, IWbemClassObject** objects)>;
// The work of a prepared request; returns the request's final code.
using Job = std::function<HRESULT(const Deliver& deliver)>;

// What every request carries.
struct Call {
  const NamespaceSchema* name_space = nullptr;
  com::ComPtr<IWbemContext> context;
  LONG flags = 0;
  std::shared_ptr<const platform::CallContext> caller;
};

// Filters of the association walk (DMTF DSP0200 Associators / References):
// AssocClass and ResultClass name a class that matches itself and every
// class derived from it; Role names the reference property of the
// association that points at the source object, ResultRole the one that
// points at the result. Empty fields do not filter. For References,
// ResultClass filters the association classes and ResultRole is not used.
struct AssociationFilter {
  std::wstring assoc_class;
  std::wstring result_class;
  std::wstring role;
  std::wstring result_role;
};

enum class AssociationResult {
  kAssociators,      // the objects at the other ends
  kAssociatorNames,  // their paths
  kReferences,       // the association instances
  kReferenceNames,   // their paths
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(std::unique_ptr<Repository> repository, AccessCheck access_check,
         EventLimits event_limits = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Repository& repository() const { return *repository_; }
  const std::wstring& server() const { return repository_->server(); }
  Dispatcher& dispatcher() { return dispatcher_; }
  ProviderHost& host() { return host_; }
  EventSubscriptions& events() { return *events_; }
  bool shut_down() const { return shut_down_.load(); }

  // Waits for request threads, releases every provider object and refuses
  // further requests (WBEM_E_SHUTTING_DOWN).
  void Shutdown();

  // A services object for `schema` whose requests carry `default_caller`
  // whenever the calling thread has no call context of its own.
  HRESULT MakeServices(const NamespaceSchema& schema,
                       std::shared_ptr<const platform::CallContext> default_caller,
                       IWbemServices** out);

  // The namespace a path or a connection string names ("root\QRT",
  // "\\.\root\QRT", "\\SERVER\root\QRT" with SERVER any name of this
  // machine): WBEM_E_INVALID_NAMESPACE when unknown, WBEM_E_TRANSPORT_FAILURE
  // for another machine.
  HRESULT ResolveNamespace(std::wstring_view resource, const NamespaceSchema** out) const;

  HRESULT PrepareGetObject(const Call& call, std::wstring_view path, Job* job);
  HRESULT PrepareEnumInstances(const Call& call, std::wstring_view class_name, Job* job);
  // `from_schema`, when given, tells whether the job answers from the
  // namespace's class definitions alone (a meta_class query): no provider,
  // nothing it could wait for.
  HRESULT PrepareQuery(const Call& call, std::wstring_view language, std::wstring_view query,
                       Job* job, bool* from_schema = nullptr);
  HRESULT PreparePutInstance(const Call& call, IWbemClassObject* instance, Job* job);
  HRESULT PrepareDeleteInstance(const Call& call, std::wstring_view path, Job* job);
  HRESULT PrepareExecMethod(const Call& call, std::wstring_view path, std::wstring_view method,
                            IWbemClassObject* in_parameters, Job* job);
  HRESULT PrepareEnumClasses(const Call& call, std::wstring_view superclass, Job* job);
  // An event query checked against the call's namespace, with the right to
  // read there; the subscription itself starts with events().Subscribe.
  HRESULT PrepareNotificationQuery(const Call& call, std::wstring_view language,
                                   std::wstring_view query, std::shared_ptr<const EventQuery>* out);
  // Paths come back as objects of the result: for the *Names forms the
  // objects hold only their keys (read __PATH).
  HRESULT PrepareAssociation(const Call& call, std::wstring_view path,
                             const AssociationFilter& filter, AssociationResult kind, Job* job);

  // The association walk with names as plain text.
  HRESULT AssociationNames(const Call& call, std::wstring_view path,
                           const AssociationFilter& filter, bool references,
                           std::vector<std::wstring>* out);

 private:
  struct Target;

  HRESULT CheckAccess(const Call& call, AccessKind kind) const;
  // Path text parsed; its namespace (or the call's) resolved.
  HRESULT ParsePath(const Call& call, std::wstring_view text, wmi::ObjectPath* path,
                    const NamespaceSchema** schema) const;
  // The path with this machine's server name and the canonical namespace,
  // so that SameObjectPath compares what they mean.
  wmi::ObjectPath Normalize(wmi::ObjectPath path, const NamespaceSchema& fallback) const;
  // Normalize, and every key its class declares a reference rewritten as
  // the normalized path it holds (class and key names as the class spells
  // them, keys in a fixed order), so that a reference matches however a
  // client spelled its target's server, namespace or names.
  wmi::ObjectPath Canonical(wmi::ObjectPath path, const NamespaceSchema& fallback,
                            int depth = 0) const;

  // One provider call on the provider of `registration`.
  HRESULT CallOnProvider(const Call& call, const NamespaceSchema& schema,
                         const ProviderRegistration& registration,
                         const std::function<HRESULT(IWbemServices*, IWbemObjectSink*)>& request,
                         BatchHandler handler);
  // Every instance of `definition` (and, deep, of the classes derived from
  // it) from providers and static instances.
  HRESULT EnumerateInstances(const Call& call, const NamespaceSchema& schema,
                             const wmi::ClassDefinition& definition, bool deep,
                             const Deliver& deliver);
  HRESULT GetInstance(const Call& call, const NamespaceSchema& schema,
                      const wmi::ClassDefinition& definition, const wmi::ObjectPath& path,
                      const Deliver& deliver);
  HRESULT WalkAssociations(const Call& call, const wmi::ObjectPath& source,
                           const NamespaceSchema& schema, const AssociationFilter& filter,
                           AssociationResult kind, const Deliver& deliver,
                           std::vector<std::wstring>* names);

  std::unique_ptr<Repository> repository_;
  AccessCheck access_check_;
  std::atomic<bool> shut_down_{false};
  ProviderHost host_;
  Dispatcher dispatcher_;
  std::unique_ptr<EventSubscriptions> events_;
};

// The flags a provider sees: the client-side delivery flags removed.
LONG ProviderFlags(LONG flags);

}  // namespace zx::cimom
