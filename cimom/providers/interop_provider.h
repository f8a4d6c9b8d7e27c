// CIM_IndicationFilter, CIM_ListenerDestinationCIMXML and
// CIM_IndicationSubscription in root\interop, kept in the interop store
// (interop_store.h). Creating one checks it the way a delivery would use
// it, under the client's own identity:
//  - a filter: QueryLanguage WQL (WBEM_E_NOT_SUPPORTED for another), an
//    event query the source namespace (SourceNamespace, default root\QRT)
//    accepts for this client (the subscription's own code otherwise:
//    WBEM_E_INVALID_QUERY, WBEM_E_INVALID_CLASS, ...);
//  - a destination: an http or https URL (WBEM_E_INVALID_PARAMETER
//    otherwise) whose host is no local address unless the host allows it
//    (WBEM_E_ACCESS_DENIED), interop_destination.h;
//  - a subscription: a filter and a destination that exist
//    (WBEM_E_NOT_FOUND); it runs with the rights of the user who made it.
// The keys the server owns (SystemCreationClassName, SystemName,
// CreationClassName) are filled in when the client leaves them out, on the
// very instance the client put, so that the object manager hands back its
// full path. Instances cannot be changed once made (WBEM_E_NOT_SUPPORTED):
// delete and create anew; the one change taken is a subscription's
// SubscriptionDuration (ModifyInstance by its creator): a renewal, which
// starts the duration again from now.
//  - temporary subscriptions (interop_store.h): SubscriptionDuration in
//    seconds (at most a year; none: no end), OnFatalErrorPolicy 2 Ignore
//    (the default) or 4 Remove (others WBEM_E_NOT_SUPPORTED), a
//    destination's PersistenceType 2 Permanent (the default) or 3
//    Transient. A subscription past its time is no longer listed. A filter or destination that a
//    subscription uses
// cannot be deleted before the subscription (WBEM_E_INVALID_OPERATION).
#pragma once

#include "cimom/providers/platform_service_provider.h"
#include "compat/com/guid.h"

namespace zx::cimom::providers {

inline constexpr wchar_t kInteropProviderName[] = L"ZXHostInteropProv";
inline constexpr CLSID kInteropProviderClsid =
    com::MakeGuid("{5C0E7A51-3B9D-4F26-A8E4-91D7B2C64F18}");
inline constexpr wchar_t kFilterClass[] = L"CIM_IndicationFilter";
inline constexpr wchar_t kDestinationClass[] = L"CIM_ListenerDestinationCIMXML";
inline constexpr wchar_t kSubscriptionClass[] = L"CIM_IndicationSubscription";
inline constexpr wchar_t kDefaultSourceNamespace[] = L"root\\QRT";

class InteropProvider final : public PlatformServiceProvider {
 protected:
  HRESULT Enumerate(const std::wstring& class_name, Instances* out) override;
  HRESULT Put(IWbemClassObject* instance, LONG flags) override;
  HRESULT Delete(const wmi::ObjectPath& path) override;

 private:
  HRESULT PutFilter(IWbemClassObject* instance);
  HRESULT PutDestination(IWbemClassObject* instance);
  HRESULT PutSubscription(IWbemClassObject* instance);
  HRESULT RenewSubscription(IWbemClassObject* instance);
  HRESULT CheckQuery(const std::wstring& source_namespace, const std::wstring& query);
};

// The creator of the built-in provider table.
HRESULT CreateInteropProvider(REFIID riid, void** object);

}  // namespace zx::cimom::providers
