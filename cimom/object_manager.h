// The object manager: the host side of WMI for this system. It keeps the
// class repository compiled from the MOF files, the namespaces, the
// provider objects it activates by CLSID, and serves clients and providers
// through IWbemServices.
//
//   zx::cimom::ObjectManager::Options options;        // MOF folder beside the program
//   std::unique_ptr<zx::cimom::ObjectManager> manager;
//   HRESULT hr = zx::cimom::ObjectManager::Start(options, &manager, &error);
//   ComPtr<IWbemServices> services;
//   manager->ConnectServer(L"root\\QRT", &services);   // or CoCreateInstance of
//                                                       // CLSID_WbemLocator
//
// While it runs, CLSID_WbemLocator and CLSID_WbemAdministrativeLocator are
// served in the process (one object manager at a time may serve them) and
// so are the built-in providers it is given (cimom/providers/).
// Shutdown (also run by the destructor) waits for request threads, releases
// every provider object, stops serving the locators and unloads the
// in-process servers that agree to go (DllCanUnloadNow).
//
// Calls may come from any thread, many at once. The object manager holds
// none of its locks while a provider runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cimom/access.h"
#include "cimom/engine.h"
#include "cimom/providers/builtin_providers.h"
#include "cimom/repository.h"
#include "compat/com/com_ptr.h"
#include "compat/wmi/interfaces.h"

namespace zx::cimom {

// <folder of the running program>/../share/zxwmi/mof: where the build tree
// and an installation keep the MOF files.
std::filesystem::path DefaultMofFolder();

class ObjectManager {
 public:
  struct Options {
    // The MOF folders compiled at start-up, in order; empty means
    // {DefaultMofFolder()}.
    std::vector<std::filesystem::path> mof_folders;
    // Folders compiled after those (test MOFs, say).
    std::vector<std::filesystem::path> extra_mof_folders;
    // The namespace-rights check; empty means CheckNamespaceAccess.
    AccessCheck access_check;
    // The in-process provider classes served while the object manager runs;
    // a host passes BuiltinProviders() (library zxcimom_providers).
    std::vector<BuiltinProvider> builtin_providers;
    // Serve CLSID_WbemLocator and CLSID_WbemAdministrativeLocator.
    bool serve_locators = true;
    // Caps on event subscriptions (ExecNotificationQuery).
    EventLimits event_limits;
  };

  // Loads the repository and starts serving. On failure *error says why (a
  // MOF file's line, a locator already served) and *out is left alone.
  static HRESULT Start(Options options, std::unique_ptr<ObjectManager>* out,
                       std::wstring* error = nullptr);

  ~ObjectManager();
  ObjectManager(const ObjectManager&) = delete;
  ObjectManager& operator=(const ObjectManager&) = delete;

  const Repository& repository() const;

  // A connection to a namespace, as IWbemLocator::ConnectServer makes it
  // ("root\QRT", "\\.\root\QRT", "\\SERVER\root\QRT" for any name of this
  // machine; names ignore case). WBEM_E_INVALID_NAMESPACE for an unknown
  // namespace, WBEM_E_TRANSPORT_FAILURE for another machine. Requests carry
  // the calling thread's call context, else the one in force when the
  // connection was made, else the process's user.
  HRESULT ConnectServer(std::wstring_view resource, IWbemServices** out) const;

  // The association walk: the association classes of the object's
  // namespace (classes with the Association qualifier) whose references
  // can point at the object are enumerated, and their REF values matched
  // against `object_path` (server and namespace filled in when the path
  // leaves them out). Associators answer the objects at the other ends
  // (each once), References the association instances.
  HRESULT Associators(std::wstring_view name_space, std::wstring_view object_path,
                      const AssociationFilter& filter, IWbemContext* context,
                      std::vector<com::ComPtr<IWbemClassObject>>* out) const;
  HRESULT AssociatorNames(std::wstring_view name_space, std::wstring_view object_path,
                          const AssociationFilter& filter, IWbemContext* context,
                          std::vector<std::wstring>* out) const;
  HRESULT References(std::wstring_view name_space, std::wstring_view object_path,
                     const AssociationFilter& filter, IWbemContext* context,
                     std::vector<com::ComPtr<IWbemClassObject>>* out) const;
  HRESULT ReferenceNames(std::wstring_view name_space, std::wstring_view object_path,
                         const AssociationFilter& filter, IWbemContext* context,
                         std::vector<std::wstring>* out) const;

  // Releases the provider objects idle for `idle_for` or longer and unloads
  // the in-process servers that agree; returns how many providers went. A
  // long-running host calls it now and then; the next request for a
  // released provider activates it anew.
  std::size_t ReleaseIdleProviders(std::chrono::milliseconds idle_for);
  // Provider objects active now.
  std::size_t ActiveProviders() const;

  // One poll, now and on this thread, of the event subscriptions that
  // deliver to `sink` (ExecNotificationQueryAsync); WBEM_E_NOT_FOUND when
  // there is none. For benchmarks: the pollers run by themselves.
  HRESULT PollEvents(IWbemObjectSink* sink);

  void Shutdown();

 private:
  ObjectManager() = default;
  HRESULT Walk(std::wstring_view name_space, std::wstring_view object_path,
               const AssociationFilter& filter, IWbemContext* context, AssociationResult kind,
               std::vector<com::ComPtr<IWbemClassObject>>* objects,
               std::vector<std::wstring>* names) const;

  std::shared_ptr<Engine> engine_;
  std::vector<CLSID> served_classes_;
  bool shut_down_ = false;
};

}  // namespace zx::cimom
