// Event subscriptions on the object manager that hosts the module, with the
// methods called through the same object manager: Repair and ClearLog give
// their modification and deletion events at once (the write wakes the
// pollers), each subscription with its own condition.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cimom/object_manager.h"
#include "cimom/providers/builtin_providers.h"
#include "compat/com/activation.h"
#include "compat/com/bstr.h"
#include "compat/com/variant.h"
#include "compat/win32/registry.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "compat/wmi/object_sink.h"
#include "sim/health_device.h"
#include "tests/events/processes.h"
#include "tests/support/scratch_dir.h"

namespace zx::events::test {
namespace {

using com::Bstr;
using com::ComPtr;
using com::Variant;

std::wstring Text(IWbemClassObject* object, const wchar_t* name) {
  Variant value;
  if (object == nullptr || FAILED(object->Get(name, 0, &value, nullptr, nullptr))) return L"-";
  if (value.vt == VT_NULL || value.vt == VT_EMPTY) return L"NULL";
  if (FAILED(value.ChangeType(VT_BSTR))) return L"?";
  return std::wstring(value.bstrVal, SysStringLen(value.bstrVal));
}

ComPtr<IWbemClassObject> Embedded(IWbemClassObject* event, const wchar_t* name) {
  Variant value;
  ComPtr<IWbemClassObject> object;
  if (SUCCEEDED(event->Get(name, 0, &value, nullptr, nullptr)) && value.vt == VT_UNKNOWN) {
    value.punkVal->QueryInterface(IID_IWbemClassObject, object.PutVoid());
  }
  return object;
}

class ServedEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base_.path() / "root";
    ASSERT_EQ(RunProgram({ZX_ZXSIM, "--root", root_.string(), "init"}, base_.path()).status, 0);
    platform::CloseRegistryConnections();
    platform::SetStateRoot(root_);
    sim::RegisterHealthDriver();
    CoInitializeEx(nullptr, 0);
    cimom::ObjectManager::Options options;
    options.mof_folders = {ZX_MOF_BUILD_DIR};
    options.builtin_providers = cimom::BuiltinProviders();
    options.access_check = [](std::wstring_view, cimom::AccessKind, const platform::CallContext&) {
      return WBEM_S_NO_ERROR;
    };
    std::wstring error;
    ASSERT_EQ(cimom::ObjectManager::Start(options, &manager_, &error), S_OK) << text::ToUtf8(error);
    ASSERT_EQ(manager_->ConnectServer(L"root\\QRT", &services_), S_OK);
  }
  void TearDown() override {
    services_.Reset();
    if (manager_) manager_->Shutdown();
    manager_.reset();
    platform::CloseRegistryConnections();
  }

  ComPtr<wmi::CollectingSink> Subscribe(const std::wstring& query) {
    auto sink = com::MakeObject<wmi::CollectingSink>();
    Bstr language(L"WQL");
    Bstr text(query);
    EXPECT_EQ(
        services_->ExecNotificationQueryAsync(language.Get(), text.Get(), 0, nullptr, sink.Get()),
        S_OK);
    return sink;
  }
  void Call(const std::wstring& path, const std::wstring& method) {
    Bstr path_text(path);
    Bstr method_text(method);
    ComPtr<IWbemClassObject> out;
    ASSERT_EQ(services_->ExecMethod(path_text.Get(), method_text.Get(), 0, nullptr, nullptr, &out,
                                    nullptr),
              S_OK);
    EXPECT_EQ(Text(out.Get(), L"ReturnValue"), L"0");
  }
  // What the sink received once `count` events are there.
  static std::vector<ComPtr<IWbemClassObject>> Await(wmi::CollectingSink& sink, std::size_t count) {
    WaitFor([&] { return sink.Objects().size() >= count; });
    return sink.Objects();
  }

  zx::test::ScratchDir base_{"zxserved"};
  std::filesystem::path root_;
  std::unique_ptr<cimom::ObjectManager> manager_;
  ComPtr<IWbemServices> services_;
};

TEST_F(ServedEventsTest, RepairAndClearLogThroughTheObjectManager) {
  const std::wstring entry = L"TargetInstance ISA 'QRT_CommonLogEntry'";
  // Long intervals: the events come because the calls wake the pollers.
  auto repaired = Subscribe(L"SELECT * FROM __InstanceModificationEvent WITHIN 3600 WHERE " +
                            entry + L" AND PreviousInstance.Severity = 7");
  auto deleted = Subscribe(L"SELECT * FROM __InstanceDeletionEvent WITHIN 3600 WHERE " + entry +
                           L" AND TargetInstance.InstanceID = 'QRT:14'");
  Call(L"QRT_CommonLogEntry.InstanceID=\"QRT:14\"", L"Repair");
  const auto modifications = Await(*repaired, 1);
  ASSERT_EQ(modifications.size(), 1u);
  EXPECT_EQ(Text(Embedded(modifications[0].Get(), L"TargetInstance").Get(), L"InstanceID"),
            L"QRT:14");
  EXPECT_EQ(Text(Embedded(modifications[0].Get(), L"TargetInstance").Get(), L"Severity"), L"3");
  EXPECT_TRUE(deleted->Objects().empty());

  Call(L"QRT_CommonRecordLog.InstanceID=\"QRT:QRT_CommonRecordLog\"", L"ClearLog");
  const auto deletions = Await(*deleted, 1);
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(Text(deletions[0].Get(), L"__CLASS"), L"__InstanceDeletionEvent");
  EXPECT_EQ(Text(Embedded(deletions[0].Get(), L"TargetInstance").Get(), L"Severity"), L"3");
  // The clear changed no entry from Severity 7 any more: still one.
  EXPECT_EQ(repaired->Objects().size(), 1u);
}

}  // namespace
}  // namespace zx::events::test
