// The power providers as objects of this test, initialised on the object
// manager's root\QRT: what a client cannot see from outside (fresh
// instances on every request) and a computer whose name cannot be read.
#include <string>

#include "compat/com/object_root.h"
#include "compat/win32/errors.h"
#include "compat/win32/library.h"
#include "compat/win32/resources.h"
#include "compat/wmi/object_sink.h"
#include "tests/power/power_fixture.h"
#include "zxwmisys/framework/resource_strings.h"
#include "zxwmisys/power/power_management_capabilities.h"
#include "zxwmisys/power/power_management_service.h"
#include "zxwmisys/resources/string_table.h"

namespace zx::test {
namespace {

using zx::power::ComputerNameSource;

// The providers of this program read the module's texts from the table it
// links, registered for the handle the module's file name gives.
class ModuleTexts : public ::testing::Environment {
 public:
  void SetUp() override {
    handle_ = GetModuleHandleW(zx::framework::kModuleFileName);
    zx::platform::RegisterStringResources(handle_, &zx_string_resources);
  }
  void TearDown() override { zx::platform::UnregisterStringResources(handle_); }

 private:
  HINSTANCE handle_ = nullptr;
};
const auto* const kTexts = ::testing::AddGlobalTestEnvironment(new ModuleTexts);

const ComputerNameSource kNoName = [](std::wstring*) -> DWORD { return ERROR_NOT_ENOUGH_MEMORY; };

class PowerProviders : public PowerTest {
 protected:
  template <class Provider>
  void Init(Provider& provider) {
    auto sink = zx::com::MakeObject<zx::wmi::ProviderInitSink>();
    ASSERT_EQ(provider.Initialize(nullptr, 0, nullptr, nullptr, qrt_.Get(), nullptr, sink.Get()),
              WBEM_S_NO_ERROR);
  }
  struct Result {
    HRESULT status = E_FAIL;
    std::vector<ComPtr<IWbemClassObject>> objects;
  };
  static Result EnumerateOn(IWbemServices& provider) {
    auto sink = zx::com::MakeObject<zx::wmi::CollectingSink>();
    provider.CreateInstanceEnumAsync(nullptr, 0, nullptr, sink.Get());
    return {sink->Status().value_or(E_FAIL), sink->Objects()};
  }
  static HRESULT GetOn(IWbemServices& provider, const std::wstring& path) {
    auto sink = zx::com::MakeObject<zx::wmi::CollectingSink>();
    return provider.GetObjectAsync(zx::com::Bstr(path.c_str()).Get(), 0, nullptr, sink.Get());
  }
};

TEST_F(PowerProviders, EveryEnumerationFillsAFreshInstance) {
  zx::power::CZXPowerManagementServiceList service_list;
  auto service = zx::com::MakeObject<zx::power::CZXPowerManagementServiceProv>(
      service_list, zx::power::DefaultComputerNameSource());
  zx::power::CZXPowerManagementCapabilitiesList capabilities_list;
  auto capabilities =
      zx::com::MakeObject<zx::power::CZXPowerManagementCapabilitiesProv>(capabilities_list);
  for (zx::provider::CProviderBase* provider :
       {static_cast<zx::provider::CProviderBase*>(service.Get()),
        static_cast<zx::provider::CProviderBase*>(capabilities.Get())}) {
    SCOPED_TRACE(zx::text::ToUtf8(provider->traits().served_class));
    Init(*provider);
    const Result first = EnumerateOn(*provider);
    const LONG first_generation = provider->LastSeenGeneration();
    const Result second = EnumerateOn(*provider);
    ASSERT_EQ(first.status, WBEM_S_NO_ERROR);
    ASSERT_EQ(second.status, WBEM_S_NO_ERROR);
    ASSERT_EQ(first.objects.size(), 1u);
    ASSERT_EQ(second.objects.size(), 1u);
    EXPECT_GE(first_generation, 2);
    EXPECT_NE(provider->LastSeenGeneration(), first_generation);
    EXPECT_NE(first.objects[0].Get(), second.objects[0].Get());
  }
}

TEST_F(PowerProviders, ComputerNameUnreadable) {
  EXPECT_EQ(zx::power::GetPowerServicePath(kNoName), L"");
  EXPECT_EQ(zx::power::GetPowerCapabilitiesPath(kNoName), L"");

  zx::power::CZXPowerManagementServiceList list;
  auto service = zx::com::MakeObject<zx::power::CZXPowerManagementServiceProv>(list, kNoName);
  Init(*service);
  const Result enumerated = EnumerateOn(*service);
  EXPECT_EQ(enumerated.status, WBEM_E_FAILED);
  EXPECT_TRUE(enumerated.objects.empty());
  EXPECT_EQ(service->LastSeenGeneration(), 0);
  // Found or not, the path cannot be judged without the name.
  EXPECT_EQ(GetOn(*service, kServicePath), WBEM_E_FAILED);

  // No reference can be made: the association matches nothing, not even a
  // path without keys.
  auto association =
      zx::com::MakeObject<zx::power::CZXPowerManagementElementCapabilitiesProv>(kNoName);
  Init(*association);
  EXPECT_EQ(GetOn(*association,
                  L"ZX_PowerManagementElementCapabilities.Capabilities=\"\","
                  L"ManagedElement=\"\""),
            WBEM_E_NOT_FOUND);
}

// A computer-system path that could not be built names nothing, so that a
// request without ManagedElement cannot pass for one aimed at this machine.
TEST(PowerDecision, AnUnbuiltComputerSystemPathMatchesNothing) {
  constexpr wchar_t kNow[] = L"00000000000000.000000:000";
  struct Case {
    std::wstring managed_element;
    std::wstring computer_system;
    DWORD expected;
  };
  const Case cases[] = {
      {L"", L"", 5},
      {kComputerSystemPath, L"", 5},
      {L"", kComputerSystemPath, 5},
      {kComputerSystemPath, kComputerSystemPath, 0},
  };
  for (const Case& c : cases) {
    for (WORD state : {WORD{2}, WORD{5}, WORD{8}}) {
      SCOPED_TRACE(zx::text::ToUtf8(c.managed_element + L" | " + c.computer_system) + " state " +
                   std::to_string(state));
      EXPECT_EQ(
          zx::power::DecidePowerStateChange(state, c.managed_element, kNow, c.computer_system),
          c.expected);
    }
  }
}

}  // namespace
}  // namespace zx::test
