// The object manager's own rights check (the one the embedded zxwmi passes)
// reads the state root's rights file; and the dispatcher over the real
// object manager answers with its classes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "cimom/object_manager.h"
#include "compat/com/activation.h"
#include "compat/com/bstr.h"
#include "compat/com/hresult.h"
#include "compat/win32/registry.h"
#include "compat/win32/security.h"
#include "compat/win32/state_root.h"
#include "server/dispatcher.h"
#include "server/object_manager_backend.h"
#include "tests/support/scratch_dir.h"

namespace zx::cimxml {
namespace {

class ObjectManagerRights : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("zxrights");
    root_ = scratch_->path();
    std::filesystem::create_directories(root_ / "etc");
    std::ofstream(root_ / "etc" / "rights") << "root\\QRT nobody none\nroot\\QRT daemon read\n";
    platform::CloseRegistryConnections();
    platform::SetStateRoot(root_);
    CoInitializeEx(nullptr, 0);
    cimom::ObjectManager::Options options;
    options.mof_folders = {ZX_MOF_BUILD_DIR};
    std::wstring error;
    ASSERT_EQ(cimom::ObjectManager::Start(options, &manager_, &error), S_OK);
  }
  void TearDown() override {
    manager_.reset();
    CoUninitialize();
    platform::CloseRegistryConnections();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  HRESULT ListClasses(const wchar_t* name_space, const wchar_t* user) {
    com::ComPtr<IWbemServices> services;
    const HRESULT connected = manager_->ConnectServer(name_space, &services);
    if (FAILED(connected)) return connected;
    platform::ScopedCallContext caller(
        platform::CallContext{user, true, platform::ImpersonationLevel::kImpersonate});
    com::ComPtr<IEnumWbemClassObject> enumerator;
    return services->CreateClassEnum(nullptr, WBEM_FLAG_SHALLOW, nullptr, &enumerator);
  }

  std::optional<::zx::test::ScratchDir> scratch_;

  std::filesystem::path root_;
  std::unique_ptr<cimom::ObjectManager> manager_;
};

TEST_F(ObjectManagerRights, TheRootsRightsFileDecides) {
  EXPECT_EQ(ListClasses(L"root\\QRT", L"nobody"), WBEM_E_ACCESS_DENIED);
  EXPECT_EQ(ListClasses(L"root\\QRT\\TestEvent", L"nobody"), WBEM_E_ACCESS_DENIED);  // inherited
  EXPECT_EQ(ListClasses(L"root\\CIMv2", L"nobody"), S_OK);  // no rule there: everyone reads
  EXPECT_EQ(ListClasses(L"root\\QRT", L"daemon"), S_OK);
  EXPECT_EQ(ListClasses(L"root\\QRT", L"root"), S_OK);
  // A changed file counts at once.
  std::ofstream(root_ / "etc" / "rights") << "root\\QRT nobody read,write\n";
  EXPECT_EQ(ListClasses(L"root\\QRT", L"nobody"), S_OK);
}

TEST_F(ObjectManagerRights, TheDispatcherServesTheRepositorysClasses) {
  ObjectManagerBackend backend(*manager_);
  Dispatcher dispatcher(backend);
  CimRequest request;
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
      "<MESSAGE ID=\"7\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL NAME=\"GetClass\">"
      "<LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/><NAMESPACE NAME=\"QRT\"/>"
      "</LOCALNAMESPACEPATH><IPARAMVALUE NAME=\"ClassName\"><CLASSNAME "
      "NAME=\"QRT_CommonLogEntry\"/></IPARAMVALUE><IPARAMVALUE NAME=\"LocalOnly\"><VALUE>FALSE"
      "</VALUE></IPARAMVALUE></IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>";
  request.body = body;
  request.cim_operation = "MethodCall";
  request.cim_method = "GetClass";
  CimResponse response;
  {
    platform::ScopedCallContext caller(
        platform::CallContext{L"root", true, platform::ImpersonationLevel::kImpersonate});
    response = dispatcher.Handle(request);
  }
  const std::string text = response.BodyText();
  EXPECT_NE(text.find("<CLASS NAME=\"QRT_CommonLogEntry\">"), std::string::npos) << text;
  EXPECT_NE(text.find("<PROPERTY NAME=\"InstanceID\" TYPE=\"string\"><QUALIFIER NAME=\"Key\" "
                      "TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<METHOD NAME=\"Repair\" TYPE=\"uint32\">"), std::string::npos) << text;
  {
    platform::ScopedCallContext caller(
        platform::CallContext{L"nobody", true, platform::ImpersonationLevel::kImpersonate});
    response = dispatcher.Handle(request);
  }
  EXPECT_NE(response.BodyText().find("<ERROR CODE=\"2\""), std::string::npos)
      << response.BodyText();
}

}  // namespace
}  // namespace zx::cimxml
