// The provider objects of an object manager: one per registration per
// namespace, created on the first request that needs it and kept for later
// requests.
//
// Activation is COM's: CoGetClassObject of the registration's CLSID (a class
// served in this process, or the in-process server that
// HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32 names, loaded and asked
// through DllGetClassObject), IClassFactory::CreateInstance, then
// IWbemProviderInit::Initialize once with the namespace's IWbemServices.
// A provider may finish its initialisation on another thread; the host waits
// for the init sink up to kInitializeWait. Any failure on that road gives
// WBEM_E_PROVIDER_LOAD_FAILURE and leaves nothing cached, so that the next
// request tries again (a registration fixed in the meantime then works).
//
// No lock is held while provider code runs: a request that finds another
// thread activating the same provider waits for it; the activating thread
// itself, should the provider's Initialize call back into a class it
// serves, gets WBEM_E_PROVIDER_LOAD_FAILURE instead of waiting for itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cimom/repository.h"
#include "compat/com/com_ptr.h"
#include "compat/wmi/interfaces.h"

namespace zx::cimom {

inline constexpr std::chrono::milliseconds kInitializeWait{30000};

class ProviderHost {
  struct Entry;

 public:
  // Makes the IWbemServices a provider of `schema` gets in Initialize.
  using NamespaceFactory =
      std::function<HRESULT(const NamespaceSchema& schema, IWbemServices** out)>;

  // A provider object in use by one request; the host releases idle
  // providers only while no lease is out.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    IWbemServices* get() const { return provider_.Get(); }

   private:
    friend class ProviderHost;
    void Return();
    std::shared_ptr<Entry> entry_;
    com::ComPtr<IWbemServices> provider_;
  };

  explicit ProviderHost(NamespaceFactory factory) : factory_(std::move(factory)) {}
  ~ProviderHost() { Close(); }
  ProviderHost(const ProviderHost&) = delete;
  ProviderHost& operator=(const ProviderHost&) = delete;

  // The provider object of `registration` in `schema`, activated when
  // there is none. *detail says why an activation failed.
  HRESULT Acquire(const NamespaceSchema& schema, const ProviderRegistration& registration,
                  IWbemContext* context, Lease* out, std::wstring* detail = nullptr);

  // Releases the provider objects that no request uses and that have been
  // idle for at least `idle_for`; returns how many went. The caller unloads
  // libraries afterwards (CoFreeUnusedLibraries).
  std::size_t ReleaseIdle(std::chrono::milliseconds idle_for);

  // Releases every provider object and refuses further activations
  // (WBEM_E_SHUTTING_DOWN). Requests holding a lease keep their object
  // until they finish.
  void Close();

  // How many provider objects are active now.
  std::size_t ActiveCount() const;

 private:
  struct Entry {
    std::mutex mutex;
    std::condition_variable changed;
    enum class State { kIdle, kActivating, kReady } state = State::kIdle;
    std::thread::id activator;
    com::ComPtr<IWbemServices> provider;
    std::size_t leases = 0;
    std::uint64_t last_used = 0;  // tick milliseconds
  };

  HRESULT Activate(const NamespaceSchema& schema, const ProviderRegistration& registration,
                   IWbemContext* context, com::ComPtr<IWbemServices>* out, std::wstring* detail);

  NamespaceFactory factory_;
  // Taken before an entry's mutex, never after it.
  mutable std::mutex mutex_;
  std::atomic<bool> closed_{false};
  std::map<std::wstring, std::shared_ptr<Entry>> entries_;
};

}  // namespace zx::cimom
