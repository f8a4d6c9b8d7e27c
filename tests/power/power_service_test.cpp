// ZX_PowerManagementService through the object manager: the instance, the
// key rule of its path, and RequestPowerStateChange with the requests it
// leaves on the simulated backend.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "compat/win32/environment.h"
#include "compat/win32/files.h"
#include "compat/win32/security.h"
#include "tests/power/power_fixture.h"

namespace zx::test {
namespace {

using zx::platform::CallContext;
using zx::platform::ImpersonationLevel;

constexpr wchar_t kMethod[] = L"RequestPowerStateChange";
constexpr wchar_t kNow[] = L"00000000000000.000000:000";

// The computer-system path as a client may write it in another case.
std::wstring Lowered(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
  return text;
}

struct Call {
  std::optional<WORD> power_state;
  std::optional<std::wstring> managed_element;
  std::optional<std::wstring> time;
};

class PowerService : public PowerTest {
 protected:
  // Runs the method on `path` as `client`; *return_value is its outcome.
  HRESULT Request(const Call& call, const CallContext& client, DWORD* return_value,
                  const std::wstring& path = kServicePath, const wchar_t* method = kMethod) {
    ComPtr<IWbemClassObject> service_class, in_signature, params;
    EXPECT_EQ(Get(kServiceClass, &service_class), WBEM_S_NO_ERROR);
    EXPECT_EQ(service_class->GetMethod(kMethod, 0, &in_signature, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(in_signature->SpawnInstance(0, &params), WBEM_S_NO_ERROR);
    using namespace zx::framework;
    if (call.power_state) {
      EXPECT_EQ(PutUInt16(params.Get(), L"PowerState", *call.power_state), S_OK);
    }
    if (call.managed_element) {
      EXPECT_EQ(PutString(params.Get(), L"ManagedElement", *call.managed_element), S_OK);
    }
    if (call.time) {
      EXPECT_EQ(PutString(params.Get(), L"Time", *call.time), S_OK);
    }

    zx::platform::ScopedCallContext scope(client);
    ComPtr<IWbemClassObject> out;
    const HRESULT hr =
        qrt_->ExecMethod(zx::com::Bstr(path.c_str()).Get(), zx::com::Bstr(method).Get(), 0, nullptr,
                         params.Get(), &out, nullptr);
    if (SUCCEEDED(hr) && out) *return_value = Number(out.Get(), L"ReturnValue");
    return hr;
  }
};

const CallContext kRoot{L"root", true, ImpersonationLevel::kImpersonate};

TEST_F(PowerService, TheOneInstance) {
  auto service = Only(kServiceClass);
  ASSERT_TRUE(service);
  IWbemClassObject* s = service.Get();
  EXPECT_EQ(Text(s, L"__RELPATH"), kServiceRelativePath);
  EXPECT_EQ(Text(s, L"SystemName"), L"srv1");
  EXPECT_EQ(Text(s, L"CreationClassName"), kServiceClass);
  EXPECT_EQ(Text(s, L"SystemCreationClassName"), L"ZX_WinComputerSystem");
  EXPECT_EQ(Text(s, L"Caption"), L"Server Power Management Service");
  EXPECT_EQ(Text(s, L"Description"), L"ZX Veyra Server Power Management Service");
  EXPECT_EQ(Text(s, L"ElementName"), L"Server Power Management Service");
  EXPECT_EQ(Text(s, L"Name"), L"Server Power Management Service");
  EXPECT_EQ(Number(s, L"HealthState"), 5u);
  EXPECT_EQ(Numbers(s, L"OperationalStatus"), std::vector<WORD>{2});
  EXPECT_EQ(Texts(s, L"StatusDescriptions"),
            std::vector<std::wstring>{L"Power Management Service is OK"});
  bool started = false;
  EXPECT_EQ(zx::framework::GetBoolean(s, L"Started", &started), S_OK);
  EXPECT_TRUE(started);
  // Not set in the item, so never put.
  for (LPCWSTR absent : {L"EnabledState", L"RequestedState", L"StartMode"}) {
    EXPECT_TRUE(IsNull(s, absent)) << zx::text::ToUtf8(absent);
  }
}

TEST_F(PowerService, GetByPathMatchesEveryKeyExactly) {
  const std::wstring keys_in_other_order_and_case =
      L"ZX_PowerManagementService.systemname=\"srv1\",NAME=\"Server Power Management Service\","
      L"creationclassname=\"ZX_PowerManagementService\","
      L"SystemCreationClassName=\"ZX_WinComputerSystem\"";
  struct Case {
    const char* what;
    std::wstring path;
    HRESULT expected;
  };
  const Case cases[] = {
      {"relative path", kServiceRelativePath, WBEM_S_NO_ERROR},
      {"server-qualified path", kServicePath, WBEM_S_NO_ERROR},
      {"key names in any order and case", keys_in_other_order_and_case, WBEM_S_NO_ERROR},
      {"SystemName in another case",
       L"ZX_PowerManagementService.CreationClassName=\"ZX_PowerManagementService\","
       L"Name=\"Server Power Management Service\","
       L"SystemCreationClassName=\"ZX_WinComputerSystem\",SystemName=\"SRV1\"",
       WBEM_E_NOT_FOUND},
      {"another computer",
       L"ZX_PowerManagementService.CreationClassName=\"ZX_PowerManagementService\","
       L"Name=\"Server Power Management Service\","
       L"SystemCreationClassName=\"ZX_WinComputerSystem\",SystemName=\"srv2\"",
       WBEM_E_NOT_FOUND},
      {"another service name",
       L"ZX_PowerManagementService.CreationClassName=\"ZX_PowerManagementService\","
       L"Name=\"Server power management service\","
       L"SystemCreationClassName=\"ZX_WinComputerSystem\",SystemName=\"srv1\"",
       WBEM_E_NOT_FOUND},
      {"another system class",
       L"ZX_PowerManagementService.CreationClassName=\"ZX_PowerManagementService\","
       L"Name=\"Server Power Management Service\","
       L"SystemCreationClassName=\"CIM_ComputerSystem\",SystemName=\"srv1\"",
       WBEM_E_NOT_FOUND},
      {"a key missing",
       L"ZX_PowerManagementService.CreationClassName=\"ZX_PowerManagementService\","
       L"Name=\"Server Power Management Service\",SystemName=\"srv1\"",
       WBEM_E_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<IWbemClassObject> found;
    EXPECT_EQ(Get(c.path, &found), c.expected);
    if (c.expected == WBEM_S_NO_ERROR && found) {
      EXPECT_EQ(Text(found.Get(), L"SystemName"), L"srv1");
    }
  }
}

TEST_F(PowerService, RequestPowerStateChange) {
  const std::wstring other_case = Lowered(kComputerSystemPath);
  // A user the namespace lets run methods, but whom the host does not know:
  // the operating system refuses the shutdown.
  const CallContext unknown_user{L"zx-no-such-user", true, ImpersonationLevel::kImpersonate};
  std::filesystem::create_directories(root_ / "etc");
  std::ofstream(root_ / "etc" / "rights") << "root\\QRT zx-no-such-user read,execute\n";
  struct Case {
    const char* what;
    Call call;
    CallContext client;
    DWORD expected;
    std::optional<bool> reboot;  // the request recorded, if any
  };
  const Case cases[] = {
      {"restart, the computer system named in another case",
       {5, other_case, std::nullopt},
       kRoot,
       0,
       true},
      {"off", {8, kComputerSystemPath, kNow}, kRoot, 0, false},
      {"restart by a delegating client",
       {5, kComputerSystemPath, std::nullopt},
       {L"root", true, ImpersonationLevel::kDelegate},
       0,
       true},
      {"full power: nothing to do", {2, kComputerSystemPath, std::nullopt}, kRoot, 0, std::nullopt},
      {"off at a real time",
       {8, kComputerSystemPath, L"20250602100000.000000+000"},
       kRoot,
       5,
       std::nullopt},
      {"off after an interval",
       {8, kComputerSystemPath, L"00000000000130.000000:000"},
       kRoot,
       5,
       std::nullopt},
      {"PowerState 3", {3, kComputerSystemPath, std::nullopt}, kRoot, 5, std::nullopt},
      {"no PowerState", {std::nullopt, kComputerSystemPath, std::nullopt}, kRoot, 5, std::nullopt},
      {"no ManagedElement", {5, std::nullopt, std::nullopt}, kRoot, 5, std::nullopt},
      {"the computer system without the server",
       {5, L"ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\",Name=\"srv1\"",
        std::nullopt},
       kRoot,
       5,
       std::nullopt},
      {"another element", {5, kServicePath, std::nullopt}, kRoot, 5, std::nullopt},
      {"identify-level client",
       {5, kComputerSystemPath, std::nullopt},
       {L"root", true, ImpersonationLevel::kIdentify},
       4,
       std::nullopt},
      {"anonymous client",
       {8, kComputerSystemPath, std::nullopt},
       {L"root", true, ImpersonationLevel::kAnonymous},
       4,
       std::nullopt},
      {"identify-level client with a bad PowerState",
       {3, kComputerSystemPath, std::nullopt},
       {L"root", true, ImpersonationLevel::kIdentify},
       4,
       std::nullopt},
      {"client without the shutdown right",
       {5, kComputerSystemPath, std::nullopt},
       unknown_user,
       4,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = RecordedRequests();
    DWORD result = 99;
    ASSERT_EQ(Request(c.call, c.client, &result), WBEM_S_NO_ERROR);
    EXPECT_EQ(result, c.expected);
    const auto records = zx::platform::ReadShutdownRequests().requests;
    ASSERT_EQ(records.size(), before + (c.reboot ? 1 : 0));
    if (!c.reboot) continue;
    const auto& request = records.back();
    EXPECT_EQ(request.reboot, *c.reboot);
    EXPECT_EQ(request.message, kShutdownMessage);
    EXPECT_EQ(request.timeout_seconds, 30u);
    EXPECT_TRUE(request.force);
    EXPECT_EQ(request.machine, L"");
    EXPECT_EQ(request.user, c.client.user);
    EXPECT_TRUE(request.impersonating);
    EXPECT_EQ(request.impersonation_level, static_cast<DWORD>(c.client.level));
    EXPECT_EQ(request.time, L"2025-06-02T09:00:00.000Z");
    EXPECT_EQ(request.backend, L"simulated");
  }
}

// With the diagnostic log at its most detailed level, the method writes no
// line of its own: neither the entry line of the method frame nor one for
// the outcome (the backend keeps its own record of each request).
class PowerServiceLog : public PowerService {
 protected:
  void SetUp() override {
    PowerService::SetUp();
    qrt_ = nullptr;
    manager_.reset();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tessaline\\WBEM", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD verbose = 2;
    EXPECT_EQ(RegSetValueExW(key, L"LogLevel", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&verbose), sizeof verbose),
              ERROR_SUCCESS);
    RegCloseKey(key);
    zx::cimom::ObjectManager::Options options;
    options.builtin_providers = zx::cimom::BuiltinProviders();
    std::wstring error;
    ASSERT_EQ(zx::cimom::ObjectManager::Start(options, &manager_, &error), WBEM_S_NO_ERROR)
        << zx::text::ToUtf8(error);
    ASSERT_EQ(manager_->ConnectServer(L"root\\QRT", &qrt_), WBEM_S_NO_ERROR);
  }
  // The lines of the diagnostic log (UTF-16LE, CR LF) that hold `text`.
  std::size_t LogLinesWith(const std::wstring& text) {
    const auto path = zx::platform::MapPath(zx::platform::WindowsDirectory() +
                                            L"\\System32\\wbem\\logs\\ZXWBEMServer.log");
    if (!path) return 0;
    std::ifstream file(*path, std::ios::binary);
    const std::vector<BYTE> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    const std::wstring log = zx::text::FromUtf16Le(bytes);
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::wstring::npos; at = log.find(text, at + 1)) {
      ++count;
    }
    return count;
  }
};

TEST_F(PowerServiceLog, RequestPowerStateChangeWritesNoLogLine) {
  // Lines of the class other than those of the get by path the method frame
  // runs to find the service.
  const auto others = [this] {
    return LogLinesWith(L"CZXPowerManagementServiceProv::") -
           LogLinesWith(L"CZXPowerManagementServiceProv::GetInstanceByPath") -
           LogLinesWith(L"CZXPowerManagementServiceProv::FillInstance");
  };
  DWORD result = 99;
  ASSERT_EQ(Request({2, kComputerSystemPath, std::nullopt}, kRoot, &result), WBEM_S_NO_ERROR);
  ASSERT_GT(LogLinesWith(L"CZXPowerManagementServiceProv::GetInstanceByPath"), 0u)
      << "the log is written at this level";
  const std::size_t before = others();
  const struct {
    const char* what;
    Call call;
    CallContext client;
  } cases[] = {
      {"restart", {5, kComputerSystemPath, std::nullopt}, kRoot},
      {"refused parameters", {3, kComputerSystemPath, std::nullopt}, kRoot},
      {"identify-level client",
       {5, kComputerSystemPath, std::nullopt},
       {L"root", true, ImpersonationLevel::kIdentify}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Request(c.call, c.client, &result), WBEM_S_NO_ERROR);
  }
  EXPECT_EQ(others(), before);
  EXPECT_EQ(LogLinesWith(L"CZXPowerManagementServiceProv::ExecMethodAsync"), 0u);
  EXPECT_EQ(LogLinesWith(L"RequestPowerStateChange"), 0u);
}

TEST_F(PowerService, MethodCallsTheServiceRefuses) {
  const std::wstring other_computer =
      L"ZX_PowerManagementService.CreationClassName=\"ZX_PowerManagementService\","
      L"Name=\"Server Power Management Service\","
      L"SystemCreationClassName=\"ZX_WinComputerSystem\",SystemName=\"srv2\"";
  struct Case {
    const char* what;
    std::wstring path;
    const wchar_t* method;
    HRESULT expected;
  };
  const Case cases[] = {
      {"StartService", kServicePath, L"StartService", WBEM_E_NOT_SUPPORTED},
      {"StopService", kServicePath, L"StopService", WBEM_E_NOT_SUPPORTED},
      {"a service of another computer", other_computer, kMethod, WBEM_E_NOT_FOUND},
      {"the class instead of the service", kServiceClass, kMethod, WBEM_E_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD result = 99;
    if (c.method == kMethod) {
      EXPECT_EQ(Request({5, kComputerSystemPath, std::nullopt}, kRoot, &result, c.path),
                c.expected);
    } else {
      zx::platform::ScopedCallContext scope(kRoot);
      ComPtr<IWbemClassObject> out;
      EXPECT_EQ(qrt_->ExecMethod(zx::com::Bstr(c.path.c_str()).Get(), zx::com::Bstr(c.method).Get(),
                                 0, nullptr, nullptr, &out, nullptr),
                c.expected);
    }
    EXPECT_EQ(RecordedRequests(), 0u);
  }
  // The method's name is compared ignoring case.
  DWORD result = 99;
  ASSERT_EQ(Request({2, kComputerSystemPath, std::nullopt}, kRoot, &result, kServicePath,
                    L"requestpowerstatechange"),
            WBEM_S_NO_ERROR);
  EXPECT_EQ(result, 0u);
}

// The operating system's side: the simulated backend records, the real one
// is asked only when the settings name it, and a refusal is the result 4.
TEST_F(PowerService, TheOperatingSystemBackend) {
  struct Case {
    const wchar_t* backend;  // ShutdownBackend; null: not set
    DWORD expected;
    std::size_t recorded;
    int real_commands;
  };
  const Case cases[] = {
      {nullptr, 0, 1, 0},
      {L"simulated", 0, 1, 0},
      // The stand-in command fails: the request is refused.
      {L"systemd", 4, 0, 1},
      {L"no-such-backend", 4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend == nullptr ? "not set" : zx::text::ToUtf8(c.backend));
    if (c.backend != nullptr) {
      SetMachineString(zx::platform::kSimulationKey, L"ShutdownBackend", c.backend);
    }
    const std::size_t before = RecordedRequests();
    DWORD result = 99;
    ASSERT_EQ(Request({5, kComputerSystemPath, std::nullopt}, kRoot, &result), WBEM_S_NO_ERROR);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(RecordedRequests(), before + c.recorded);
    EXPECT_EQ(real_backend_commands_, c.real_commands);
    real_backend_commands_ = 0;
  }
}

TEST_F(PowerService, ZxsimShowsTheRecordedRequests) {
  EXPECT_EQ(ZxsimOutput("power show"), "no shutdown requests recorded\n");
  DWORD result = 99;
  ASSERT_EQ(Request({5, kComputerSystemPath, std::nullopt}, kRoot, &result), WBEM_S_NO_ERROR);
  ASSERT_EQ(result, 0u);
  clock_->Advance(std::chrono::minutes{5});
  ASSERT_EQ(Request({8, kComputerSystemPath, std::nullopt},
                    {L"root", true, ImpersonationLevel::kDelegate}, &result),
            WBEM_S_NO_ERROR);
  ASSERT_EQ(result, 0u);
  EXPECT_EQ(ZxsimOutput("power show"),
            "2025-06-02T09:00:00.000Z restart timeout=30s force=yes user=root (client, "
            "impersonate, authenticated) backend=simulated message=\"ZX WBEM Power Management "
            "Service initiated shutdown/reboot.\"\n"
            "2025-06-02T09:05:00.000Z shutdown timeout=30s force=yes user=root (client, "
            "delegate, authenticated) backend=simulated message=\"ZX WBEM Power Management "
            "Service initiated shutdown/reboot.\"\n");
}

}  // namespace
}  // namespace zx::test
