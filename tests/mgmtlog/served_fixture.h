// The management-log classes as a client sees them: a state root made by
// `zxsim init` (the demo platform, the module registered), the object
// manager running in this process, root\QRT connected, the simulated
// health driver answering, UTC as the time zone and a manual clock.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cimom/object_manager.h"
#include "cimom/providers/builtin_providers.h"
#include "compat/com/bstr.h"
#include "compat/com/com_ptr.h"
#include "compat/com/object_root.h"
#include "compat/win32/clock.h"
#include "compat/win32/registry.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "compat/wmi/interfaces.h"
#include "sim/health_device.h"
#include "sim/health_store.h"
#include "sim/log_record.h"
#include "tests/mgmtlog/mgmtlog_fixture.h"
#include "tests/support/enumerate.h"
#include "tests/support/properties.h"
#include "tests/support/recording_sink.h"
#include "tests/support/scratch_dir.h"
#include "zxwmisys/framework/values.h"

namespace zx::test {

using zx::com::ComPtr;

class InitSink final : public zx::com::ObjectRoot<IWbemProviderInitSink> {
 public:
  HRESULT STDMETHODCALLTYPE SetStatus(LONG status, LONG) override {
    statuses.push_back(status);
    return WBEM_S_NO_ERROR;
  }
  std::vector<LONG> statuses;
};

// An object path's quoted key value: backslashes and quotes escaped.
inline std::wstring Quoted(const std::wstring& value) {
  std::wstring text = L"\"";
  for (wchar_t c : value) {
    if (c == L'\\' || c == L'"') text += L'\\';
    text += c;
  }
  return text + L"\"";
}

class ServedLogTest : public ::testing::Test {
 protected:
  static constexpr wchar_t kLogPath[] =
      L"QRT_CommonRecordLog.InstanceID=\"QRT:QRT_CommonRecordLog\"";

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    scratch_.emplace("zxlog");
    base_ = scratch_->path();
    root_ = base_ / "root";
    ASSERT_EQ(Zxsim("init"), 0);
    zx::platform::CloseRegistryConnections();
    zx::platform::SetStateRoot(root_);
    zx::sim::RegisterHealthDriver();
    // A running system: both change counters have been raised at least once.
    SetLogCounter(1);
    SetProcessorCounter(1);
    clock_ = std::make_shared<zx::platform::ManualClock>(
        std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + std::chrono::hours{13} +
        std::chrono::minutes{37} + std::chrono::seconds{12});
    previous_clock_ = zx::platform::InstallClock(clock_);

    zx::cimom::ObjectManager::Options options;
    options.builtin_providers = zx::cimom::BuiltinProviders();
    std::wstring error;
    ASSERT_EQ(zx::cimom::ObjectManager::Start(options, &manager_, &error), WBEM_S_NO_ERROR)
        << zx::text::ToUtf8(error);
    ASSERT_EQ(manager_->ConnectServer(L"root\\QRT", &services_), WBEM_S_NO_ERROR);
  }
  void TearDown() override {
    services_ = nullptr;
    manager_.reset();
    zx::platform::InstallClock(previous_clock_);
    zx::platform::CloseRegistryConnections();
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  int Zxsim(const std::string& arguments) {
    const std::string command = std::string(ZX_ZXSIM) + " --root '" + root_.string() + "' " +
                                arguments + " >/dev/null 2>&1";
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  zx::sim::HealthStore& store() { return *zx::sim::HealthStore::Open(root_); }
  void Fault(const char* name) {
    store().SetFault(name, zx::sim::FindFaultSwitch(name)->default_value);
  }
  void NoFault(const char* name) { store().ClearFault(name); }
  // Makes the next refresh look at the log again, as an agent that logged
  // an event does.
  void Signal() { SetLogCounter(++counter_); }

  Enumerated Enumerate(const wchar_t* class_name) {
    return EnumerateAll(services_.Get(), class_name);
  }

  // `object` is a ComPtr's slot (&ptr).
  HRESULT Get(const std::wstring& path, IWbemClassObject** object) {
    return services_->GetObject(zx::com::Bstr(path.c_str()).Get(), 0, nullptr, object, nullptr);
  }

  // Runs a method without in-parameters; its ReturnValue, or the call's
  // failure.
  HRESULT Call(const std::wstring& path, const wchar_t* method, DWORD* return_value) {
    ComPtr<IWbemClassObject> out;
    const HRESULT hr =
        services_->ExecMethod(zx::com::Bstr(path.c_str()).Get(), zx::com::Bstr(method).Get(), 0,
                              nullptr, nullptr, &out, nullptr);
    if (FAILED(hr)) return hr;
    if (!out) return WBEM_E_FAILED;
    return zx::framework::GetUInt32(out.Get(), L"ReturnValue", return_value);
  }

  // A provider object of this test program (not the module's), over
  // `reader`, initialised on the object manager's root\QRT.
  template <class Provider>
  ComPtr<Provider> Direct(zx::mgmtlog::CZXQuelvanAccess& reader) {
    auto provider = zx::com::MakeObject<Provider>(reader);
    auto init = zx::com::MakeObject<InitSink>();
    EXPECT_EQ(
        provider->Initialize(nullptr, 0, nullptr, nullptr, services_.Get(), nullptr, init.Get()),
        WBEM_S_NO_ERROR);
    return provider;
  }

  std::optional<::zx::test::ScratchDir> scratch_;

  std::filesystem::path base_;
  std::filesystem::path root_;
  std::shared_ptr<zx::platform::ManualClock> clock_;
  std::shared_ptr<zx::platform::Clock> previous_clock_;
  std::unique_ptr<zx::cimom::ObjectManager> manager_;
  ComPtr<IWbemServices> services_;
  DWORD counter_ = 1;
};

}  // namespace zx::test
