#include "cimom/providers/builtin_providers.h"

namespace zx::cimom {

const std::vector<BuiltinProvider>& BuiltinProviders() {
  // The MOF files already register the CLSIDs these rows will use:
  //   ZXHostOperatingSystemProv        {DEDACC72-1F7D-42B0-8DBA-6FBC66204645}  root\CIMv2
  //   ZXHostSmbiosTablesProv           {BD9410A6-6D0E-44BB-B7AE-A68607DFF693}  root\wmi
  //   ZXHostUIDLightProv               {C3BF8813-4BBC-4BA4-90F3-F40B53D35F3F}  root\wmi
  //   ZXHostDataStoreProv              {90E6FF75-D5BA-404D-8B11-2D9EB7D759FA}  root\wmi
  //   ZXHostSubsystemCollectionProv    {B957BD54-A49C-4644-9E68-39A30FDA7686}  root\QRT
  //   ZXHostGroupHostedCollectionProv  {19A06456-D0E2-4DC0-BCAD-F5F54562E419}  root\QRT
  //   ZXHostTestEventProv              {AE5AD240-1B93-4E7C-806F-A16C425C3A27}  root\QRT\TestEvent
  // Until a row exists, requests for those classes end with
  // WBEM_E_PROVIDER_LOAD_FAILURE (the class is not registered).
  static const std::vector<BuiltinProvider> kProviders = {};
  return kProviders;
}

}  // namespace zx::cimom
