// Without the health device the SMBIOS tables come through WMI: the object
// manager's MSSmBios_RawSMBiosTables provider serves the simulated image
// (or the host's tables), and LoadSmbios reads them through the query
// service.
#include <gtest/gtest.h>

#include <memory>

#include "cimom/object_manager.h"
#include "cimom/providers/smbios_raw_tables.h"
#include "compat/com/activation.h"
#include "sim/demo_platform.h"
#include "sim/platform_data.h"
#include "tests/sim/sim_test_root.h"
#include "zxwmisys/platform/smbios.h"

namespace zx::hw {
namespace {

class PlatformSmbiosWmi : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, 0);
    zx::cimom::ObjectManager::Options options;
    options.mof_folders = {ZX_MOF_BUILD_DIR};
    options.builtin_providers = {{zx::cimom::providers::kSmbiosTablesProviderName,
                                  zx::cimom::providers::kSmbiosTablesProviderClsid,
                                  &zx::cimom::providers::CreateSmbiosTablesProvider}};
    std::wstring error;
    ASSERT_EQ(zx::cimom::ObjectManager::Start(options, &manager_, &error), S_OK)
        << std::string(error.begin(), error.end());
  }
  void TearDown() override {
    manager_.reset();
    CoUninitialize();
  }
  std::unique_ptr<zx::cimom::ObjectManager> manager_;
};

std::wstring Wide(std::string_view text) { return std::wstring(text.begin(), text.end()); }

TEST_F(PlatformSmbiosWmi, LoadsTheSimulatedImageWithoutTheDevice) {
  zx::test::SimRoot root(zx::test::SimRoot::Seed::kDemo);
  root.store().SetDevicePresent(false);
  CSmbiosTable table;
  ASSERT_TRUE(table.Load());
  EXPECT_FALSE(table.EntryPoint());  // not from physical memory
  EXPECT_EQ(table.TableLength(), zx::sim::BuildDemoSmbios().table.size());
  EXPECT_EQ(table.GetSystemSerialNumber(), Wide(zx::sim::DemoIdentity::kPhysicalSerial));
  EXPECT_EQ(table.GetVirtualUuid(), Wide(zx::sim::DemoIdentity::kVirtualUuid));
}

TEST_F(PlatformSmbiosWmi, NoTablesNoInstance) {
  zx::test::SimRoot root(zx::test::SimRoot::Seed::kNone);
  CSmbiosTable table;
  EXPECT_FALSE(table.Load());  // no image under the root: the provider has nothing to give
}

TEST_F(PlatformSmbiosWmi, HostTablesWhenTheRootSaysSo) {
  zx::test::SimRoot root(zx::test::SimRoot::Seed::kDemo);
  root.store().SetDevicePresent(false);
  root.store().SetUseHostSmbios(true);
  std::string error;
  const auto host = zx::sim::ReadHostSmbios(error);  // absent in most containers
  CSmbiosTable table;
  ASSERT_EQ(table.Load(), host.has_value()) << error;
  if (host) {
    EXPECT_EQ(table.TableLength(), host->table.size());
  }
}

}  // namespace
}  // namespace zx::hw
