#include "cimom/system_classes.h"

namespace zx::cimom {

std::string_view SystemClassesMof() {
  // The properties are the ones clients and provider registrations use; the
  // object manager reads Name and CLSID of __Win32Provider and the Supports*
  // flags of the instance registration.
  static constexpr std::string_view kText = R"mof(
[abstract, Description("The base of every system class.")]
class __SystemClass
{
};

[Description("A namespace below the namespace that holds the instance.")]
class __NAMESPACE : __SystemClass
{
  [key] string Name;
};

[abstract, Description("The base of provider registrations.")]
class __Provider : __SystemClass
{
  [key] string Name;
};

[Description("A provider served by an in-process COM server.")]
class __Win32Provider : __Provider
{
  string CLSID;
  string ClientLoadableCLSID;
  string DefaultMachineName;
  string HostingModel;
  sint32 ImpersonationLevel = 0;
  sint32 InitializationReentrancy = 0;
  boolean PerLocaleInitialization = FALSE;
  boolean PerUserInitialization = FALSE;
  boolean Pure = TRUE;
  datetime UnloadTimeout;
};

[abstract, Description("What a provider serves.")]
class __ProviderRegistration : __SystemClass
{
  [key] __Provider REF Provider;
};

[abstract]
class __ObjectProviderRegistration : __ProviderRegistration
{
  boolean SupportsGet = FALSE;
  boolean SupportsPut = FALSE;
  boolean SupportsDelete = FALSE;
  boolean SupportsEnumeration = FALSE;
  string QuerySupportLevels[];
  sint32 InteractionType = 0;
};

[Description("The provider serves the instances of the classes that name it.")]
class __InstanceProviderRegistration : __ObjectProviderRegistration
{
};

[Description("The provider runs the methods of the classes that name it.")]
class __MethodProviderRegistration : __ProviderRegistration
{
};

class __NotifyStatus : __SystemClass
{
  uint32 StatusCode;
};

[abstract]
class __IndicationRelated : __SystemClass
{
};

[abstract, Description("The base of every event; TIME_CREATED: when it was noticed, in 100-nanosecond units since 1601-01-01 UTC.")]
class __Event : __IndicationRelated
{
  uint64 TIME_CREATED;
};

[Description("An instance was created, deleted or changed: the base of the three events below.")]
class __InstanceOperationEvent : __Event
{
  [Description("The instance as it is (for a deletion: as it was), with every property.")]
  object TargetInstance;
};

class __InstanceCreationEvent : __InstanceOperationEvent
{
};

class __InstanceDeletionEvent : __InstanceOperationEvent
{
};

class __InstanceModificationEvent : __InstanceOperationEvent
{
  [Description("The instance before the change.")]
  object PreviousInstance;
};

[Description("What went wrong in a request, for the client.")]
class __ExtendedStatus : __NotifyStatus
{
  string Description;
  string Operation;
  string ParameterInfo;
  string ProviderName;
};
)mof";
  return kText;
}

}  // namespace zx::cimom
