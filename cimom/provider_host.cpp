#include "cimom/provider_host.h"

#include <memory>
#include <optional>
#include <vector>

#include "compat/com/activation.h"
#include "compat/com/object_root.h"
#include "compat/win32/clock.h"
#include "compat/win32/text.h"

namespace zx::cimom {

namespace {

using com::ComPtr;

// The init sink: records the first status and wakes whoever waits for it.
class InitSink final : public com::ObjectRoot<IWbemProviderInitSink> {
 public:
  HRESULT STDMETHODCALLTYPE SetStatus(LONG status, LONG /*flags*/) override {
    std::lock_guard lock(mutex_);
    if (!status_) {
      status_ = status;
      changed_.notify_all();
    }
    return WBEM_S_NO_ERROR;
  }

  std::optional<LONG> Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return status_.has_value(); });
    return status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<LONG> status_;
};

std::uint64_t Now() { return platform::CurrentClock().TickMilliseconds(); }

std::wstring Describe(const ProviderRegistration& registration) {
  return L"the provider " + registration.name + L" " + com::GuidToString(registration.clsid);
}

std::wstring CodeText(HRESULT hr) { return text::FromUtf8(HresultName(hr)); }

}  // namespace

ProviderHost::Lease& ProviderHost::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Return();
    entry_ = std::move(other.entry_);
    provider_ = std::move(other.provider_);
  }
  return *this;
}

ProviderHost::Lease::~Lease() { Return(); }

void ProviderHost::Lease::Return() {
  provider_.Reset();
  if (!entry_) return;
  {
    std::lock_guard lock(entry_->mutex);
    if (entry_->leases > 0) --entry_->leases;
    entry_->last_used = Now();
  }
  entry_.reset();
}

HRESULT ProviderHost::Acquire(const NamespaceSchema& schema,
                              const ProviderRegistration& registration, IWbemContext* context,
                              Lease* out, std::wstring* detail) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    if (closed_.load()) return WBEM_E_SHUTTING_DOWN;
    auto& slot = entries_[FoldName(schema.name()) + L"|" + FoldName(registration.name)];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  std::unique_lock lock(entry->mutex);
  for (;;) {
    if (entry->state == Entry::State::kReady) {
      ++entry->leases;
      out->entry_ = entry;
      out->provider_ = entry->provider;
      return WBEM_S_NO_ERROR;
    }
    if (entry->state == Entry::State::kIdle) break;
    if (entry->activator == std::this_thread::get_id()) {
      if (detail != nullptr) {
        *detail = Describe(registration) + L" asked for itself while initialising";
      }
      return WBEM_E_PROVIDER_LOAD_FAILURE;
    }
    entry->changed.wait(lock);
  }
  entry->state = Entry::State::kActivating;
  entry->activator = std::this_thread::get_id();
  lock.unlock();

  ComPtr<IWbemServices> provider;
  const HRESULT hr = Activate(schema, registration, context, std::addressof(provider), detail);

  const bool keep = SUCCEEDED(hr) && !closed_.load();
  lock.lock();
  entry->activator = std::thread::id();
  if (keep) {
    entry->state = Entry::State::kReady;
    entry->provider = provider;
    entry->leases = 1;
    entry->last_used = Now();
    out->entry_ = entry;
    out->provider_ = provider;
  } else {
    entry->state = Entry::State::kIdle;
  }
  entry->changed.notify_all();
  lock.unlock();
  if (FAILED(hr)) return hr;
  if (!keep) return WBEM_E_SHUTTING_DOWN;  // provider released outside the lock
  return WBEM_S_NO_ERROR;
}

HRESULT ProviderHost::Activate(const NamespaceSchema& schema,
                               const ProviderRegistration& registration, IWbemContext* context,
                               ComPtr<IWbemServices>* out, std::wstring* detail) {
  auto fail = [&](const std::wstring& why) {
    if (detail != nullptr) *detail = Describe(registration) + L" " + why;
    return WBEM_E_PROVIDER_LOAD_FAILURE;
  };
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(registration.clsid, CLSCTX_INPROC_SERVER, nullptr,
                                IID_IClassFactory, factory.PutVoid());
  if (FAILED(hr)) return fail(L"cannot be loaded: " + CodeText(hr));
  ComPtr<IUnknown> object;
  hr = factory->CreateInstance(nullptr, IID_IUnknown, object.PutVoid());
  factory.Reset();
  if (FAILED(hr) || !object) return fail(L"cannot be created: " + CodeText(hr));
  auto init = object.As<IWbemProviderInit>();
  auto services = object.As<IWbemServices>();
  if (!init || !services) return fail(L"lacks IWbemProviderInit or IWbemServices");
  ComPtr<IWbemServices> name_space;
  hr = factory_(schema, &name_space);
  if (FAILED(hr)) return fail(L"gets no namespace: " + CodeText(hr));
  auto sink = com::MakeObject<InitSink>();
  if (!sink) return WBEM_E_OUT_OF_MEMORY;
  std::wstring namespace_name = schema.name();
  try {
    hr = init->Initialize(nullptr, 0, namespace_name.data(), nullptr, name_space.Get(), context,
                          sink.Get());
  } catch (...) {
    hr = WBEM_E_PROVIDER_FAILURE;
  }
  if (FAILED(hr)) return fail(L"refused to initialise: " + CodeText(hr));
  const auto status = sink->Wait(kInitializeWait);
  if (!status) return fail(L"did not report its initialisation");
  if (*status != WBEM_S_INITIALIZED) return fail(L"reported a failed initialisation");
  *out = std::move(services);
  return WBEM_S_NO_ERROR;
}

std::size_t ProviderHost::ReleaseIdle(std::chrono::milliseconds idle_for) {
  std::vector<ComPtr<IWbemServices>> released;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = Now();
    const auto limit = static_cast<std::uint64_t>(idle_for.count() < 0 ? 0 : idle_for.count());
    for (auto& [key, entry] : entries_) {
      std::lock_guard entry_lock(entry->mutex);
      if (entry->state != Entry::State::kReady || entry->leases != 0) continue;
      if (now - entry->last_used < limit) continue;
      released.push_back(std::move(entry->provider));
      entry->state = Entry::State::kIdle;
    }
  }
  const std::size_t count = released.size();
  released.clear();  // provider code runs here, outside every lock
  return count;
}

void ProviderHost::Close() {
  std::vector<ComPtr<IWbemServices>> released;
  {
    std::lock_guard lock(mutex_);
    closed_.store(true);
    for (auto& [key, entry] : entries_) {
      std::lock_guard entry_lock(entry->mutex);
      if (entry->state != Entry::State::kReady) continue;
      released.push_back(std::move(entry->provider));
      entry->state = Entry::State::kIdle;
    }
  }
  released.clear();
}

std::size_t ProviderHost::ActiveCount() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, entry] : entries_) {
    std::lock_guard entry_lock(entry->mutex);
    if (entry->state == Entry::State::kReady) ++count;
  }
  return count;
}

}  // namespace zx::cimom
