#include "cimom/object_manager.h"

#include <optional>
#include <system_error>

#include "compat/com/activation.h"
#include "compat/com/bstr.h"
#include "compat/com/class_factory.h"
#include "compat/win32/identity.h"
#include "compat/win32/text.h"

namespace zx::cimom {

namespace {

using com::ComPtr;

std::wstring_view Text(const BSTR text) {
  return {text == nullptr ? L"" : text, SysStringLen(text)};
}

// IWbemLocator over an object manager's engine. Only this machine is
// served, so credentials are refused as WMI refuses them for local
// connections; locale, authority and the security flags change nothing.
class Locator final : public com::ObjectRoot<IWbemLocator> {
 public:
  explicit Locator(std::weak_ptr<Engine> engine) : engine_(std::move(engine)) {}

  HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR resource, const BSTR user, const BSTR password,
                                          const BSTR /*locale*/, LONG /*security_flags*/,
                                          const BSTR /*authority*/, IWbemContext* /*context*/,
                                          IWbemServices** name_space) override {
    if (name_space == nullptr) return WBEM_E_INVALID_PARAMETER;
    *name_space = nullptr;
    try {
      const auto engine = engine_.lock();
      if (!engine || engine->shut_down()) return WBEM_E_SHUTTING_DOWN;
      if (!Text(user).empty() || !Text(password).empty()) return WBEM_E_LOCAL_CREDENTIALS;
      const NamespaceSchema* schema = nullptr;
      if (const HRESULT hr = engine->ResolveNamespace(Text(resource), &schema); FAILED(hr)) {
        return hr;
      }
      return engine->MakeServices(*schema, platform::CurrentCallContext(), name_space);
    } catch (const std::bad_alloc&) {
      return WBEM_E_OUT_OF_MEMORY;
    } catch (...) {
      return WBEM_E_FAILED;
    }
  }

 private:
  std::weak_ptr<Engine> engine_;
};

std::wstring NetBiosName() {
  std::wstring name(MAX_COMPUTERNAME_LENGTH + 1, L'\0');
  DWORD size = static_cast<DWORD>(name.size());
  if (!GetComputerNameExW(ComputerNameNetBIOS, name.data(), &size)) {
    name.assign(size + 1, L'\0');
    if (!GetComputerNameExW(ComputerNameNetBIOS, name.data(), &size)) return L"LOCALHOST";
  }
  name.resize(size);
  return name;
}

HRESULT Register(REFCLSID clsid, com::FunctionClassFactory::Creator creator) {
  auto factory = com::MakeObject<com::FunctionClassFactory>(nullptr, std::move(creator));
  if (!factory) return E_OUTOFMEMORY;
  return com::RegisterInprocClass(clsid, factory.Get());
}

}  // namespace

std::filesystem::path DefaultMofFolder() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::path("share") / "zxwmi" / "mof";
  return (program.parent_path().parent_path() / "share" / "zxwmi" / "mof").lexically_normal();
}

HRESULT ObjectManager::Start(Options options, std::unique_ptr<ObjectManager>* out,
                             std::wstring* error) {
  if (out == nullptr) return E_POINTER;
  std::wstring ignored;
  std::wstring& message = error != nullptr ? *error : ignored;
  try {
    std::vector<std::filesystem::path> folders = options.mof_folders;
    if (folders.empty()) folders.push_back(DefaultMofFolder());
    folders.insert(folders.end(), options.extra_mof_folders.begin(),
                   options.extra_mof_folders.end());
    std::unique_ptr<Repository> repository;
    if (const HRESULT hr = Repository::Load(folders, NetBiosName(), &repository, &message);
        FAILED(hr)) {
      return hr;
    }
    std::unique_ptr<ObjectManager> manager(new ObjectManager());
    manager->engine_ = std::make_shared<Engine>(
        std::move(repository), std::move(options.access_check), options.event_limits);
    if (options.serve_locators) {
      const std::weak_ptr<Engine> weak = manager->engine_;
      for (const CLSID& clsid : {CLSID_WbemLocator, CLSID_WbemAdministrativeLocator}) {
        const HRESULT hr = Register(clsid, [weak](com::Module*, REFIID riid, void** object) {
          return com::CreateObjectInstance<Locator>(nullptr, riid, object, weak);
        });
        if (FAILED(hr)) {
          message = hr == CO_E_OBJISREG ? L"another object manager serves the WMI locators"
                                        : L"the WMI locators cannot be served";
          manager->Shutdown();
          return hr;
        }
        manager->served_classes_.push_back(clsid);
      }
    }
    for (const BuiltinProvider& provider : options.builtin_providers) {
      auto create = provider.create;
      const HRESULT hr = Register(
          provider.clsid,
          [create](com::Module*, REFIID riid, void** object) { return create(riid, object); });
      // Another object manager of this process may serve it already; its
      // objects are the same.
      if (SUCCEEDED(hr)) manager->served_classes_.push_back(provider.clsid);
      if (FAILED(hr) && hr != CO_E_OBJISREG) {
        message = L"the built-in provider " + std::wstring(provider.name) + L" cannot be served";
        manager->Shutdown();
        return hr;
      }
    }
    *out = std::move(manager);
    return WBEM_S_NO_ERROR;
  } catch (const std::bad_alloc&) {
    message = L"out of memory";
    return WBEM_E_OUT_OF_MEMORY;
  }
}

ObjectManager::~ObjectManager() { Shutdown(); }

void ObjectManager::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  for (const CLSID& clsid : served_classes_) com::RevokeInprocClass(clsid);
  served_classes_.clear();
  if (engine_) engine_->Shutdown();
  // The provider objects are gone: their libraries may go too.
  CoFreeUnusedLibraries();
}

const Repository& ObjectManager::repository() const { return engine_->repository(); }

HRESULT ObjectManager::ConnectServer(std::wstring_view resource, IWbemServices** out) const {
  if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  if (engine_->shut_down()) return WBEM_E_SHUTTING_DOWN;
  const NamespaceSchema* schema = nullptr;
  if (const HRESULT hr = engine_->ResolveNamespace(resource, &schema); FAILED(hr)) return hr;
  return engine_->MakeServices(*schema, platform::CurrentCallContext(), out);
}

HRESULT ObjectManager::Walk(std::wstring_view name_space, std::wstring_view object_path,
                            const AssociationFilter& filter, IWbemContext* context,
                            AssociationResult kind, std::vector<ComPtr<IWbemClassObject>>* objects,
                            std::vector<std::wstring>* names) const {
  if (engine_->shut_down()) return WBEM_E_SHUTTING_DOWN;
  try {
    const NamespaceSchema* schema = nullptr;
    if (const HRESULT hr = engine_->ResolveNamespace(name_space, &schema); FAILED(hr)) return hr;
    Call call;
    call.name_space = schema;
    call.context = ComPtr<IWbemContext>(context);
    call.caller = platform::CurrentCallContext();
    std::optional<platform::ScopedCallContext> scope;
    if (!call.caller) {
      call.caller = std::make_shared<const platform::CallContext>(platform::CallContext{
          platform::ProcessUser(), true, platform::ImpersonationLevel::kImpersonate});
      scope.emplace(call.caller);
    }
    if (names != nullptr) {
      return engine_->AssociationNames(call, object_path, filter,
                                       kind == AssociationResult::kReferenceNames, names);
    }
    objects->clear();
    Job job;
    if (const HRESULT hr = engine_->PrepareAssociation(call, object_path, filter, kind, &job);
        FAILED(hr)) {
      return hr;
    }
    return job([&](LONG count, IWbemClassObject** batch) {
      for (LONG i = 0; i < count; ++i) objects->emplace_back(batch[i]);
      return WBEM_S_NO_ERROR;
    });
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  } catch (...) {
    return WBEM_E_FAILED;
  }
}

HRESULT ObjectManager::Associators(std::wstring_view name_space, std::wstring_view object_path,
                                   const AssociationFilter& filter, IWbemContext* context,
                                   std::vector<ComPtr<IWbemClassObject>>* out) const {
  if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
  return Walk(name_space, object_path, filter, context, AssociationResult::kAssociators, out,
              nullptr);
}

HRESULT ObjectManager::AssociatorNames(std::wstring_view name_space, std::wstring_view object_path,
                                       const AssociationFilter& filter, IWbemContext* context,
                                       std::vector<std::wstring>* out) const {
  if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
  return Walk(name_space, object_path, filter, context, AssociationResult::kAssociatorNames,
              nullptr, out);
}

HRESULT ObjectManager::References(std::wstring_view name_space, std::wstring_view object_path,
                                  const AssociationFilter& filter, IWbemContext* context,
                                  std::vector<ComPtr<IWbemClassObject>>* out) const {
  if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
  return Walk(name_space, object_path, filter, context, AssociationResult::kReferences, out,
              nullptr);
}

HRESULT ObjectManager::ReferenceNames(std::wstring_view name_space, std::wstring_view object_path,
                                      const AssociationFilter& filter, IWbemContext* context,
                                      std::vector<std::wstring>* out) const {
  if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
  return Walk(name_space, object_path, filter, context, AssociationResult::kReferenceNames, nullptr,
              out);
}

std::size_t ObjectManager::ReleaseIdleProviders(std::chrono::milliseconds idle_for) {
  const std::size_t released = engine_->host().ReleaseIdle(idle_for);
  CoFreeUnusedLibraries();
  return released;
}

std::size_t ObjectManager::ActiveProviders() const { return engine_->host().ActiveCount(); }

HRESULT ObjectManager::PollEvents(IWbemObjectSink* sink) {
  if (!engine_ || sink == nullptr) return WBEM_E_INVALID_PARAMETER;
  return engine_->events().PollNow(sink);
}

}  // namespace zx::cimom
