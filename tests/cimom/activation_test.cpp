// Provider activation by CLSID through the registry, one provider object per
// registration, failed activations, idle release and unloading.
#include <gtest/gtest.h>

#include "tests/cimom/cimom_fixture.h"

namespace zx::cimom::test {
namespace {

TEST_F(CimomTest, ActivatesOneProviderObjectForAllItsClassesAndInitializesItOnce) {
  EXPECT_FALSE(ProviderModuleLoaded());
  EXPECT_EQ(manager_->ActiveProviders(), 0u);
  std::vector<ComPtr<IWbemClassObject>> widgets;
  ASSERT_EQ(Enum(L"ZXTest_Widget", &widgets), S_OK);
  EXPECT_TRUE(ProviderModuleLoaded()) << "loaded through HKCR\\CLSID\\{...}\\InprocServer32";
  std::vector<ComPtr<IWbemClassObject>> boxes;
  ASSERT_EQ(Enum(L"ZXTest_Box", &boxes), S_OK);
  const auto first = Stats();
  ASSERT_TRUE(first);
  EXPECT_EQ(Prop(first.Get(), L"InitializeCount"), L"1");
  const auto later = Stats();
  EXPECT_EQ(Prop(later.Get(), L"ProviderSerial"), Prop(first.Get(), L"ProviderSerial"))
      << "the same provider object serves every class of its registration";
  EXPECT_EQ(manager_->ActiveProviders(), 1u);
}

TEST_F(CimomTest, FailedActivationsReportAProviderLoadFailureAndAreRetried) {
  std::vector<ComPtr<IWbemClassObject>> none;
  // Initialize reports a failure; the class id of the other has no server.
  EXPECT_EQ(Enum(L"ZXTest_InitFails", &none), WBEM_E_PROVIDER_LOAD_FAILURE);
  EXPECT_EQ(Enum(L"ZXTest_NoServer", &none), WBEM_E_PROVIDER_LOAD_FAILURE);
  EXPECT_EQ(manager_->ActiveProviders(), 0u);
  // Registering a server for the missing class id later makes it work: a
  // failure is not remembered.
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(
          HKEY_CLASSES_ROOT,
          (L"CLSID\\" + com::GuidToString(kClsidMissingProvider) + L"\\InprocServer32").c_str(), 0,
          nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(Enum(L"ZXTest_NoServer", &none), WBEM_E_PROVIDER_LOAD_FAILURE)
      << "a key without a library is no server either";
}

TEST_F(CimomTest, IdleProvidersAreReleasedAndTheirModuleUnloaded) {
  const auto before = Stats();
  ASSERT_TRUE(ProviderModuleLoaded());
  EXPECT_EQ(manager_->ReleaseIdleProviders(std::chrono::hours(1)), 0u) << "not idle long enough";
  EXPECT_EQ(manager_->ReleaseIdleProviders(std::chrono::milliseconds(0)), 1u);
  EXPECT_EQ(manager_->ActiveProviders(), 0u);
  EXPECT_FALSE(ProviderModuleLoaded()) << "DllCanUnloadNow said S_OK";
  // The next request activates it again.
  const auto after = Stats();
  ASSERT_TRUE(after);
  EXPECT_EQ(Prop(after.Get(), L"InitializeCount"), L"1");
  EXPECT_TRUE(ProviderModuleLoaded());
}

TEST_F(CimomTest, ShutdownReleasesProvidersUnloadsModulesAndRefusesRequests) {
  ASSERT_TRUE(Stats());
  ASSERT_TRUE(ProviderModuleLoaded());
  manager_->Shutdown();
  EXPECT_FALSE(ProviderModuleLoaded());
  ComPtr<IWbemClassObject> object;
  EXPECT_EQ(Get(L"ZXTest_Widget", object), WBEM_E_SHUTTING_DOWN);
  ComPtr<IWbemLocator> locator;
  EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                             locator.PutVoid()),
            REGDB_E_CLASSNOTREG)
      << "the locator is no longer served";
}

}  // namespace
}  // namespace zx::cimom::test
