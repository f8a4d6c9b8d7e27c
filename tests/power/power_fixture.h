// The power-management classes as a client meets them: a state root made by
// `zxsim init` (the module registered), the object manager running in this
// process, the host named "srv1", a manual clock, and the shutdown stand-in
// on its simulated backend, which records requests and does nothing else.
// A command runner that refuses and counts stands in for the real backend,
// so that no test could ever reach the host's service manager.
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
#include "compat/win32/clock.h"
#include "compat/win32/identity.h"
#include "compat/win32/registry.h"
#include "compat/win32/shutdown.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "compat/wmi/interfaces.h"
#include "tests/support/properties.h"
#include "tests/support/scratch_dir.h"
#include "zxwmisys/framework/values.h"

namespace zx::test {

using zx::com::ComPtr;

inline constexpr wchar_t kServiceClass[] = L"ZX_PowerManagementService";
inline constexpr wchar_t kComputerSystemPath[] =
    L"\\\\SRV1\\root\\QRT:ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\","
    L"Name=\"srv1\"";
inline constexpr wchar_t kServiceRelativePath[] =
    L"ZX_PowerManagementService.CreationClassName=\"ZX_PowerManagementService\","
    L"Name=\"Server Power Management Service\","
    L"SystemCreationClassName=\"ZX_WinComputerSystem\",SystemName=\"srv1\"";
inline const std::wstring kServicePath =
    std::wstring(L"\\\\SRV1\\root\\QRT:") + kServiceRelativePath;
inline constexpr wchar_t kCapabilitiesPath[] =
    L"\\\\SRV1\\root\\QRT:ZX_PowerManagementCapabilities.InstanceID=\"Power Capabilities 1\"";
inline constexpr wchar_t kShutdownMessage[] =
    L"ZX WBEM Power Management Service initiated shutdown/reboot.";

class PowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    scratch_.emplace("zxpower");
    base_ = scratch_->path();
    root_ = base_ / "root";
    ASSERT_EQ(Zxsim("init"), 0);
    zx::platform::CloseRegistryConnections();
    zx::platform::SetStateRoot(root_);
    SetMachineString(zx::platform::kTcpipParametersKey, L"Hostname", L"srv1");
    SetMachineString(zx::platform::kTcpipParametersKey, L"Domain", L"");
    clock_ = std::make_shared<zx::platform::ManualClock>(
        std::chrono::sys_days{std::chrono::year{2025} / 6 / 2} + std::chrono::hours{9});
    previous_clock_ = zx::platform::InstallClock(clock_);
    zx::platform::SetShutdownCommandRunner([this](const std::vector<std::string>&) {
      ++real_backend_commands_;
      return 1;
    });
    zx::cimom::ObjectManager::Options options;
    options.builtin_providers = zx::cimom::BuiltinProviders();
    std::wstring error;
    ASSERT_EQ(zx::cimom::ObjectManager::Start(options, &manager_, &error), WBEM_S_NO_ERROR)
        << zx::text::ToUtf8(error);
    ASSERT_EQ(manager_->ConnectServer(L"root\\QRT", &qrt_), WBEM_S_NO_ERROR);
  }
  void TearDown() override {
    qrt_ = nullptr;
    manager_.reset();
    EXPECT_EQ(real_backend_commands_, 0);
    zx::platform::SetShutdownCommandRunner(nullptr);
    zx::platform::InstallClock(previous_clock_);
    zx::platform::CloseRegistryConnections();
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  static void SetMachineString(const wchar_t* key_path, const wchar_t* name,
                               const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const auto bytes = zx::platform::RegistryStringBytes(value);
    EXPECT_EQ(RegSetValueExW(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  std::string ZxsimCommand(const std::string& arguments) const {
    return std::string(ZX_ZXSIM) + " --root '" + root_.string() + "' " + arguments;
  }
  int Zxsim(const std::string& arguments) const {
    const int status = system((ZxsimCommand(arguments) + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // What the command writes on its standard output.
  std::string ZxsimOutput(const std::string& arguments) const {
    std::string output;
    FILE* pipe = popen((ZxsimCommand(arguments) + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    return output;
  }

  std::vector<ComPtr<IWbemClassObject>> Enumerate(const wchar_t* class_name,
                                                  HRESULT* result = nullptr) {
    std::vector<ComPtr<IWbemClassObject>> objects;
    ComPtr<IEnumWbemClassObject> enumerator;
    HRESULT hr = qrt_->CreateInstanceEnum(zx::com::Bstr(class_name).Get(), WBEM_FLAG_FORWARD_ONLY,
                                          nullptr, &enumerator);
    while (SUCCEEDED(hr)) {
      IWbemClassObject* object = nullptr;
      ULONG returned = 0;
      hr = enumerator->Next(WBEM_INFINITE, 1, &object, &returned);
      if (returned == 0) break;
      objects.emplace_back().Attach(object);
    }
    if (SUCCEEDED(hr)) hr = WBEM_S_NO_ERROR;
    if (result != nullptr) {
      *result = hr;
    } else {
      EXPECT_EQ(hr, WBEM_S_NO_ERROR) << zx::text::ToUtf8(class_name);
    }
    return objects;
  }
  // The one instance of a class (a test failure otherwise).
  ComPtr<IWbemClassObject> Only(const wchar_t* class_name) {
    auto objects = Enumerate(class_name);
    EXPECT_EQ(objects.size(), 1u) << zx::text::ToUtf8(class_name);
    return objects.empty() ? ComPtr<IWbemClassObject>() : objects[0];
  }
  HRESULT Get(const std::wstring& path, IWbemClassObject** object = nullptr) {
    ComPtr<IWbemClassObject> found;
    const HRESULT hr =
        qrt_->GetObject(zx::com::Bstr(path.c_str()).Get(), 0, nullptr, &found, nullptr);
    if (object != nullptr) *object = found.Detach();
    return hr;
  }

  std::size_t RecordedRequests() const {
    return zx::platform::ReadShutdownRequests().requests.size();
  }

  std::optional<::zx::test::ScratchDir> scratch_;

  std::filesystem::path base_;
  std::filesystem::path root_;
  std::shared_ptr<zx::platform::ManualClock> clock_;
  std::shared_ptr<zx::platform::Clock> previous_clock_;
  int real_backend_commands_ = 0;
  std::unique_ptr<zx::cimom::ObjectManager> manager_;
  ComPtr<IWbemServices> qrt_;
};

}  // namespace zx::test
