// The object manager's repository: the namespaces, the class definitions
// compiled from MOF files, the static instances those files declare, and
// the provider registrations read from them.
//
// A repository is built once at start-up and never changes afterwards, so
// that any number of requests can read it at once without a lock.
//
// Loading, in this order:
//  1. the fixed namespaces (root, root\QRT, root\QRT\TestEvent, root\CIMv2,
//     root\wmi) and every namespace a MOF file names, with their parents;
//  2. the system classes (__SystemClass, __NAMESPACE, __Provider,
//     __Win32Provider, the provider registration classes, __NotifyStatus,
//     __ExtendedStatus) in every namespace;
//  3. every *.mof file of each folder, folders in the order given and files
//     in name order. Classes may name superclasses and REF classes declared
//     in any file of the same namespace: both are resolved once every file
//     has been read. A class declared twice in one namespace is an error;
//  4. the instances the files declare; aliases ($Name) are resolved within
//     the file that declares them. A second instance with the same keys
//     replaces the first, as MOF compilers do;
//  5. the provider registrations: each __Win32Provider instance names a
//     provider and its CLSID, __InstanceProviderRegistration and
//     __MethodProviderRegistration instances say what it serves.
//
// Namespace and class names compare without regard to case; the spelling of
// the first declaration is kept.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compat/com/com_ptr.h"
#include "compat/com/guid.h"
#include "compat/wmi/class_definition.h"
#include "compat/wmi/interfaces.h"
#include "compat/wmi/mof/mof_ast.h"

namespace zx::cimom {

// The namespaces every repository has, in their canonical spelling.
inline constexpr const wchar_t* kFixedNamespaces[] = {
    L"root", L"root\\QRT", L"root\\QRT\\TestEvent", L"root\\CIMv2", L"root\\wmi",
};

// What a provider registration says.
struct ProviderRegistration {
  std::wstring name;  // __Win32Provider.Name
  CLSID clsid = CLSID_NULL;
  bool instance_provider = false;  // an __InstanceProviderRegistration names it
  bool method_provider = false;    // an __MethodProviderRegistration names it
  bool supports_get = false;
  bool supports_put = false;
  bool supports_delete = false;
  bool supports_enumeration = false;
};

class NamespaceSchema {
 public:
  explicit NamespaceSchema(std::wstring name) : name_(std::move(name)) {}

  // Canonical spelling: "root\QRT".
  const std::wstring& name() const { return name_; }
  // {"root", "QRT"}.
  const std::vector<std::wstring>& components() const { return components_; }

  const wmi::ClassDefinition* FindClass(std::wstring_view name) const;
  std::shared_ptr<const wmi::ClassDefinition> FindClassShared(std::wstring_view name) const;
  // Every class, in the order it was loaded (system classes first).
  const std::vector<std::shared_ptr<const wmi::ClassDefinition>>& classes() const {
    Materialize();
    return classes_;
  }
  // The classes that derive from `name`, directly or not, in load order.
  std::vector<const wmi::ClassDefinition*> Descendants(std::wstring_view name) const;
  // `name` itself or one of its ancestors is `ancestor`.
  bool IsA(std::wstring_view name, std::wstring_view ancestor) const;

  // The static instances of exactly this class (not of derived ones), in
  // the order declared. Callers hand out clones, never these objects.
  const std::vector<com::ComPtr<IWbemClassObject>>& StaticInstances(
      std::wstring_view class_name) const;

  const ProviderRegistration* FindProvider(std::wstring_view name) const;
  const std::vector<ProviderRegistration>& providers() const {
    Materialize();
    return providers_;
  }

  // The instance provider of a class: the registration its `provider`
  // qualifier names when the class is `dynamic`. WBEM_E_PROVIDER_NOT_FOUND
  // when the qualifier names no registration, S_FALSE (and null) for a
  // class without the `dynamic` qualifier.
  HRESULT InstanceProviderOf(const wmi::ClassDefinition& definition,
                             const ProviderRegistration** out) const;
  // The provider that runs the class's methods: the registration its
  // `provider` qualifier names, dynamic or not. S_FALSE when it names none.
  HRESULT MethodProviderOf(const wmi::ClassDefinition& definition,
                           const ProviderRegistration** out) const;

 private:
  friend class RepositoryBuilder;
  friend class RepositoryImage;

  // A namespace read from the precompiled repository is decoded on first
  // use (repository_image.h): every reader of the members below calls this
  // first. A compiled namespace has no filler.
  struct Pending {
    std::once_flag once;
    std::function<void(NamespaceSchema&)> fill;
  };
  void Materialize() const;

  std::unique_ptr<Pending> pending_;
  std::wstring name_;
  std::vector<std::wstring> components_;
  std::vector<std::shared_ptr<const wmi::ClassDefinition>> classes_;
  std::unordered_map<std::wstring, std::size_t> class_index_;  // folded name -> classes_
  std::unordered_map<std::wstring, std::vector<com::ComPtr<IWbemClassObject>>> statics_;
  std::vector<ProviderRegistration> providers_;
  std::unordered_map<std::wstring, std::size_t> provider_index_;
};

class Repository {
 public:
  // Compiles the *.mof files of `folders` (a folder that does not exist is
  // an error), or reads the precompiled repository of the first folder when
  // it was compiled from exactly these files (repository_image.h). On
  // failure *error names the file, line and fault, and *out is left alone.
  static HRESULT Load(const std::vector<std::filesystem::path>& folders, std::wstring_view server,
                      std::unique_ptr<Repository>* out, std::wstring* error);
  // The same from documents already parsed (tests, generated MOF).
  static HRESULT LoadDocuments(const std::vector<wmi::mof::Document>& documents,
                               std::wstring_view server, std::unique_ptr<Repository>* out,
                               std::wstring* error);

  // The namespace of that name ("root\QRT", "ROOT/qrt" and "\\.\root\QRT"
  // all name the same one), or null.
  const NamespaceSchema* FindNamespace(std::wstring_view name) const;
  const std::vector<std::unique_ptr<NamespaceSchema>>& namespaces() const { return namespaces_; }
  // The server name every object of the repository reports.
  const std::wstring& server() const { return server_; }

 private:
  friend class RepositoryBuilder;
  friend class RepositoryImage;

  std::wstring server_;
  std::vector<std::unique_ptr<NamespaceSchema>> namespaces_;
};

// Case-folded form of a CIM name, for map keys.
std::wstring FoldName(std::wstring_view name);

}  // namespace zx::cimom
