// ZX_TestEvent (root\QRT\TestEvent): requests to the simulated event
// service to emit a test indication. A client creates one with Status
// "Requested"; the service turns it into "Sent" or "Failed" a few seconds
// later by the platform clock, or never, as `zxsim testevent` sets it.
#pragma once

#include "cimom/providers/platform_service_provider.h"
#include "compat/com/guid.h"

namespace zx::cimom::providers {

inline constexpr wchar_t kTestEventProviderName[] = L"ZXHostTestEventProv";
inline constexpr CLSID kTestEventProviderClsid =
    com::MakeGuid("{AE5AD240-1B93-4E7C-806F-A16C425C3A27}");
inline constexpr wchar_t kTestEventClass[] = L"ZX_TestEvent";

class TestEventProvider final : public PlatformServiceProvider {
 protected:
  HRESULT Enumerate(const std::wstring& class_name, Instances* out) override;
  // The three keys must be strings; Status and AlertingClassName may be
  // NULL (stored empty). WBEM_E_ALREADY_EXISTS for a create-only put of an
  // existing event, WBEM_E_NOT_FOUND for an update-only put of a missing
  // one.
  HRESULT Put(IWbemClassObject* instance, LONG flags) override;
  HRESULT Delete(const wmi::ObjectPath& path) override;
};

// The creator of the built-in provider table.
HRESULT CreateTestEventProvider(REFIID riid, void** object);

}  // namespace zx::cimom::providers
