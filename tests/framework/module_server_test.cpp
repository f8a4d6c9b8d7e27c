// The module's exports, class table and registration, through a test build
// of the module (every class served by a fixture provider) loaded the way
// the COM runtime loads it; and zxsim's register, unregister and init.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "compat/com/activation.h"
#include "compat/com/bstr.h"
#include "compat/com/guid.h"
#include "compat/win32/library.h"
#include "compat/win32/registry.h"
#include "compat/win32/text.h"
#include "compat/wmi/object_sink.h"
#include "tests/framework/module_fixture.h"
#include "tests/framework/provider_fixture.h"
#include "tests/support/scratch_dir.h"
#include "zxwmisys/framework/values.h"
#include "zxwmisys/module/class_table.h"

extern char** environ;

namespace {

using zx::com::Bstr;
using zx::com::ComPtr;
using zx::test::LogLines;
using zx::test::LogMessage;

// The roster's identities, copied at compile time: the tests read the
// table's rows without touching the creators, whose classes live in the
// module and not in this program.
struct ClassIdentity {
  LPCWSTR class_name;
  LPCWSTR served_class;
  CLSID clsid;
  LPCWSTR prog_id;
  LPCWSTR vi_prog_id;
  LPCWSTR friendly_name;
};

template <std::size_t... I>
constexpr std::array<ClassIdentity, sizeof...(I)> Identities(std::index_sequence<I...>) {
  using zx::module::kClassRoster;
  return {{ClassIdentity{kClassRoster[I].class_name, kClassRoster[I].served_class,
                         kClassRoster[I].clsid, kClassRoster[I].prog_id, kClassRoster[I].vi_prog_id,
                         kClassRoster[I].friendly_name}...}};
}

constexpr auto kRoster = Identities(std::make_index_sequence<zx::module::kClassRoster.size()>{});

using DllGetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using DllFunction = HRESULT (*)();
using DllMainFunction = BOOL (*)(HINSTANCE, DWORD, LPVOID);

struct Exports {
  HMODULE module = nullptr;
  DllMainFunction dll_main = nullptr;
  DllGetClassObjectFunction get_class_object = nullptr;
  DllFunction can_unload_now = nullptr;
  DllFunction register_server = nullptr;
  DllFunction unregister_server = nullptr;
};

Exports& TheExports() {
  static Exports exports;
  return exports;
}

// The fresh root, then the test module loaded once for the whole program
// (its diagnostic log starts at load, from the root's configuration).
class ModuleTestEnvironment final : public zx::test::ProviderTestRoot {
 public:
  void SetUp() override {
    ProviderTestRoot::SetUp();
    Exports& e = TheExports();
    e.module = LoadLibraryW(zx::text::FromUtf8(ZX_MODULE_FIXTURE).c_str());
    ASSERT_NE(e.module, nullptr) << ZX_MODULE_FIXTURE;
    e.dll_main = reinterpret_cast<DllMainFunction>(GetProcAddress(e.module, "DllMain"));
    e.get_class_object =
        reinterpret_cast<DllGetClassObjectFunction>(GetProcAddress(e.module, "DllGetClassObject"));
    e.can_unload_now = reinterpret_cast<DllFunction>(GetProcAddress(e.module, "DllCanUnloadNow"));
    e.register_server =
        reinterpret_cast<DllFunction>(GetProcAddress(e.module, "DllRegisterServer"));
    e.unregister_server =
        reinterpret_cast<DllFunction>(GetProcAddress(e.module, "DllUnregisterServer"));
    ASSERT_TRUE(e.dll_main && e.get_class_object && e.can_unload_now && e.register_server &&
                e.unregister_server);
  }
};

// --- registry reading -----------------------------------------------------------

std::optional<std::wstring> ReadString(const std::wstring& key, const wchar_t* value = nullptr) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::vector<BYTE> data(4096);
  DWORD size = static_cast<DWORD>(data.size());
  DWORD type = 0;
  const LSTATUS status = RegQueryValueExW(handle, value, nullptr, &type, data.data(), &size);
  RegCloseKey(handle);
  if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return zx::platform::RegistryStringFromBytes(data.data(), size);
}

bool KeyExists(const std::wstring& key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(handle);
  return true;
}

std::vector<std::wstring> Subkeys(const std::wstring& key) {
  std::vector<std::wstring> names;
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) {
    return names;
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(handle, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    names.emplace_back(name, length);
  }
  RegCloseKey(handle);
  std::sort(names.begin(), names.end());
  return names;
}

void CreateKey(const std::wstring& key) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

std::wstring Braced(REFGUID guid) { return zx::com::GuidToString(guid); }

std::wstring FixturePath() {
  return zx::text::FromUtf8(
      std::filesystem::weakly_canonical(std::filesystem::path(ZX_MODULE_FIXTURE)).string());
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(e_.unregister_server(), S_OK); }
  void TearDown() override {
    EXPECT_EQ(e_.unregister_server(), S_OK);
    EXPECT_EQ(e_.can_unload_now(), S_OK) << "an object of the module outlived its test";
  }

  ComPtr<IClassFactory> Factory(const ClassIdentity& row) {
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(e_.get_class_object(row.clsid, IID_IClassFactory, factory.PutVoid()), S_OK);
    return factory;
  }

  Exports& e_ = TheExports();
};

TEST_F(ModuleTest, LoadingLogsThatTheModuleIsLoaded) {
  LogLines log;
  log.FromStart();
  const auto lines =
      log.WithMessage(LogMessage(L"CZXWmiSysModule::CZXWmiSysModule", L"DLL is loaded."));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(L" [Information] "), std::wstring::npos);
  EXPECT_EQ(e_.dll_main(nullptr, 1, nullptr), TRUE);
}

TEST_F(ModuleTest, ClassObjects) {
  const GUID unknown = zx::com::MakeGuid("{00112233-4455-6677-8899-AABBCCDDEEFF}");
  ComPtr<IClassFactory> factory;
  for (const GUID& clsid : {unknown, zx::test::kUnbuiltClsid}) {
    EXPECT_EQ(e_.get_class_object(clsid, IID_IClassFactory, factory.PutVoid()),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_FALSE(factory);
  }
  EXPECT_EQ(e_.get_class_object(kRoster[0].clsid, IID_IClassFactory, nullptr), E_POINTER);
  ComPtr<IWbemServices> not_a_factory;
  EXPECT_EQ(e_.get_class_object(kRoster[0].clsid, IID_IWbemServices, not_a_factory.PutVoid()),
            E_NOINTERFACE);

  // One factory per class, kept by the module.
  for (const ClassIdentity& row : kRoster) {
    SCOPED_TRACE(zx::text::ToUtf8(row.class_name));
    auto first = Factory(row);
    auto again = Factory(row);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Get(), again.Get());
  }
  EXPECT_NE(Factory(kRoster[0]).Get(), Factory(kRoster[1]).Get());
}

TEST_F(ModuleTest, UnloadOnlyWithoutObjectsOrServerLocks) {
  auto factory = Factory(kRoster[3]);
  ASSERT_TRUE(factory);
  EXPECT_EQ(e_.can_unload_now(), S_OK);  // a factory alone holds nothing

  ComPtr<IWbemServices> provider;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWbemServices, provider.PutVoid()), S_OK);
  EXPECT_EQ(e_.can_unload_now(), S_FALSE);
  ComPtr<IWbemProviderInit> same_object;
  ASSERT_EQ(provider.As(&same_object), S_OK);
  provider = nullptr;
  EXPECT_EQ(e_.can_unload_now(), S_FALSE);
  same_object = nullptr;
  EXPECT_EQ(e_.can_unload_now(), S_OK);

  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(e_.can_unload_now(), S_FALSE);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(e_.can_unload_now(), S_OK);

  ComPtr<IUnknown> aggregated;
  EXPECT_EQ(factory->CreateInstance(factory.Get(), IID_IUnknown, aggregated.PutVoid()),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(e_.can_unload_now(), S_OK);
}

TEST_F(ModuleTest, RegistrationWritesEveryClass) {
  ASSERT_EQ(e_.register_server(), S_OK);
  const std::wstring appid = Braced(zx::module::kAppId);
  const std::wstring libid = Braced(zx::module::kLibId);
  for (const ClassIdentity& row : kRoster) {
    SCOPED_TRACE(zx::text::ToUtf8(row.class_name));
    const std::wstring clsid = Braced(row.clsid);
    const std::wstring key = L"CLSID\\" + clsid;
    EXPECT_EQ(ReadString(row.prog_id), row.friendly_name);
    EXPECT_EQ(ReadString(std::wstring(row.prog_id) + L"\\CLSID"), clsid);
    EXPECT_EQ(ReadString(row.vi_prog_id), row.friendly_name);
    EXPECT_EQ(ReadString(std::wstring(row.vi_prog_id) + L"\\CLSID"), clsid);
    EXPECT_EQ(ReadString(std::wstring(row.vi_prog_id) + L"\\CurVer"), row.prog_id);
    EXPECT_EQ(ReadString(key), row.friendly_name);
    EXPECT_EQ(ReadString(key + L"\\ProgID"), row.prog_id);
    EXPECT_EQ(ReadString(key + L"\\VersionIndependentProgID"), row.vi_prog_id);
    EXPECT_EQ(ReadString(key + L"\\InprocServer32"), FixturePath());
    EXPECT_EQ(ReadString(key + L"\\InprocServer32", L"ThreadingModel"), L"both");
    EXPECT_EQ(ReadString(key + L"\\TypeLib"), libid);
    EXPECT_EQ(ReadString(key, L"AppID"), appid);
    EXPECT_EQ(Subkeys(key),
              (std::vector<std::wstring>{L"InprocServer32", L"ProgID", L"Programmable", L"TypeLib",
                                         L"VersionIndependentProgID"}));
  }
  // A class without a creator is not registered.
  EXPECT_FALSE(KeyExists(L"CLSID\\" + Braced(zx::test::kUnbuiltClsid)));
  EXPECT_FALSE(KeyExists(zx::test::kUnbuiltProgId));
  EXPECT_EQ(ReadString(L"AppID\\" + appid), L"ZXWmiSys");
  EXPECT_EQ(ReadString(L"AppID\\ZXWmiSys.DLL", L"AppID"), appid);
  EXPECT_EQ(ReadString(L"TypeLib\\" + libid + L"\\1.0"), L"ZXWmiSys 1.0 Type Library");
  EXPECT_EQ(ReadString(L"TypeLib\\" + libid + L"\\1.0\\0\\win64"), FixturePath());
  EXPECT_EQ(ReadString(L"TypeLib\\" + libid + L"\\1.0\\HELPDIR"),
            zx::text::FromUtf8(
                std::filesystem::path(zx::text::ToUtf8(FixturePath())).parent_path().string()));
}

TEST_F(ModuleTest, ShortenedProgIdsAndTheirCurVer) {
  struct Case {
    const wchar_t* vi_prog_id;
    const wchar_t* prog_id;
  };
  const Case cases[] = {
      {L"ZXWmiSys.ZXPowerManagementCapabilitiesProv", L"ZXWmiSys.ZXPowerManagementCapabilitie.1"},
      {L"ZXWmiSys.ZXPowerManagementElementCapabilitiesProv",
       L"ZXWmiSys.ZXPowerManagementElementCapa.1"},
      {L"ZXWmiSys.ZXHostedPowerManagementServiceProv", L"ZXWmiSys.ZXHostedPowerManagementServi.1"},
      {L"ZXWmiSys.ZXAssociatedPowerManagementServiceProv",
       L"ZXWmiSys.ZXAssociatedPowerManSvcProv.1"},
  };
  ASSERT_EQ(e_.register_server(), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.prog_id));
    EXPECT_EQ(ReadString(std::wstring(c.vi_prog_id) + L"\\CurVer"), c.prog_id);
    const auto clsid = ReadString(std::wstring(c.prog_id) + L"\\CLSID");
    ASSERT_TRUE(clsid.has_value());
    EXPECT_EQ(ReadString(L"CLSID\\" + *clsid + L"\\ProgID"), c.prog_id);
  }
  // Every other ProgID is its version-independent one with ".1", and that
  // one is "ZXWmiSys." and the class name without its "C".
  int shortened = 0;
  for (const ClassIdentity& row : kRoster) {
    EXPECT_EQ(std::wstring(row.vi_prog_id), L"ZXWmiSys." + std::wstring(row.class_name + 1));
    EXPECT_EQ(std::wstring(row.friendly_name), std::wstring(row.class_name) + L" Object");
    if (std::wstring(row.prog_id) != std::wstring(row.vi_prog_id) + L".1") ++shortened;
  }
  EXPECT_EQ(shortened, 4);
}

TEST_F(ModuleTest, RegisteringTwiceLeavesOneSetOfEntries) {
  ASSERT_EQ(e_.register_server(), S_OK);
  const std::wstring key = L"CLSID\\" + Braced(kRoster[7].clsid);
  CreateKey(key + L"\\Stale");
  ASSERT_EQ(e_.register_server(), S_OK);
  EXPECT_EQ(Subkeys(key), (std::vector<std::wstring>{L"InprocServer32", L"ProgID", L"Programmable",
                                                     L"TypeLib", L"VersionIndependentProgID"}));
  EXPECT_EQ(Subkeys(L"AppID"),
            (std::vector<std::wstring>{L"ZXWmiSys.DLL", Braced(zx::module::kAppId)}));
  EXPECT_EQ(Subkeys(std::wstring(kRoster[7].vi_prog_id)),
            (std::vector<std::wstring>{L"CLSID", L"CurVer"}));
}

TEST_F(ModuleTest, UnregisteringRemovesClassesAndTypeLibraryButKeepsTheAppIdKey) {
  const std::wstring foreign_appid = L"AppID\\{11111111-2222-3333-4444-555555555555}";
  CreateKey(foreign_appid);
  // An entry some other component keeps beneath a ProgID of ours.
  ASSERT_EQ(e_.register_server(), S_OK);
  CreateKey(std::wstring(kRoster[0].prog_id) + L"\\Extra");
  ASSERT_EQ(e_.unregister_server(), S_OK);

  for (const ClassIdentity& row : kRoster) {
    SCOPED_TRACE(zx::text::ToUtf8(row.class_name));
    EXPECT_FALSE(KeyExists(L"CLSID\\" + Braced(row.clsid)));
    EXPECT_FALSE(KeyExists(row.vi_prog_id));
    if (&row != &kRoster[0]) {
      EXPECT_FALSE(KeyExists(row.prog_id));
    }
  }
  EXPECT_FALSE(KeyExists(L"TypeLib\\" + Braced(zx::module::kLibId)));
  EXPECT_FALSE(KeyExists(L"AppID\\" + Braced(zx::module::kAppId)));
  EXPECT_FALSE(KeyExists(L"AppID\\ZXWmiSys.DLL"));
  EXPECT_TRUE(KeyExists(L"AppID"));
  EXPECT_TRUE(KeyExists(foreign_appid));
  EXPECT_TRUE(KeyExists(L"CLSID"));
  EXPECT_TRUE(KeyExists(L"TypeLib"));
  EXPECT_EQ(Subkeys(kRoster[0].prog_id), std::vector<std::wstring>{L"Extra"});
  EXPECT_EQ(e_.unregister_server(), S_OK);
}

TEST_F(ModuleTest, ActivatedByClsidThroughTheRegistration) {
  const ClassIdentity& row = kRoster[0];
  ComPtr<IWbemProviderInit> init;
  EXPECT_EQ(CoCreateInstance(row.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemProviderInit,
                             init.PutVoid()),
            REGDB_E_CLASSNOTREG);
  ASSERT_EQ(e_.register_server(), S_OK);
  ASSERT_EQ(CoCreateInstance(row.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemProviderInit,
                             init.PutVoid()),
            S_OK);
  EXPECT_EQ(e_.can_unload_now(), S_FALSE);

  LogLines log;
  auto name_space = zx::com::MakeObject<zx::test::FakeNamespace>();
  name_space->Add(zx::test::MakeTestClass(row.served_class), row.served_class);
  auto init_sink = zx::com::MakeObject<zx::wmi::ProviderInitSink>();
  ASSERT_EQ(
      init->Initialize(nullptr, 0, nullptr, nullptr, name_space.Get(), nullptr, init_sink.Get()),
      WBEM_S_NO_ERROR);
  ComPtr<IWbemServices> services;
  ASSERT_EQ(init.As(&services), S_OK);
  auto sink = zx::com::MakeObject<zx::test::RecordingSink>();
  ASSERT_EQ(services->CreateInstanceEnumAsync(nullptr, 0, nullptr, sink.Get()), WBEM_S_NO_ERROR);
  ASSERT_EQ(sink->indicated.size(), 1u);
  ASSERT_EQ(sink->indicated[0].size(), 3u);
  std::wstring id;
  EXPECT_EQ(zx::framework::GetString(sink->indicated[0][2].Get(), L"InstanceID", &id), S_OK);
  EXPECT_EQ(id, L"fixture:3");

  // With "LogLevel" 2 every entry point writes its line, in the log's format.
  const std::wregex entering(
      LR"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} \[Verbose\] ZXWmiSys\.DLL!CZXCommonRecordLogProv::(\w+)\| Entering)");
  std::vector<std::wstring> methods;
  for (const auto& line : log.Since()) {
    std::wsmatch match;
    if (std::regex_match(line, match, entering)) methods.push_back(match[1]);
  }
  EXPECT_EQ(methods,
            (std::vector<std::wstring>{L"Initialize", L"CreateInstanceEnumAsync", L"FillInstance",
                                       L"FillInstance", L"FillInstance"}));

  ComPtr<IProvideClassInfo> class_info;
  ASSERT_EQ(init.As(&class_info), S_OK);
  ComPtr<ITypeInfo> type_info;
  ASSERT_EQ(class_info->GetClassInfo(&type_info), S_OK);
  Bstr name;
  Bstr help;
  ASSERT_EQ(type_info->GetDocumentation(MEMBERID_NIL, name.ReleaseAndGetAddressOf(),
                                        help.ReleaseAndGetAddressOf(), nullptr, nullptr),
            S_OK);
  EXPECT_EQ(name, L"CZXCommonRecordLogProv");
  EXPECT_EQ(help, L"ZXCommonRecordLogProv Class");
  // The type library describes the classes that are built.
  ComPtr<ITypeInfo> unbuilt;
  EXPECT_EQ(zx::com::GetCoclassTypeInfo(zx::module::kLibId, zx::test::kUnbuiltClsid, &unbuilt),
            TYPE_E_ELEMENTNOTFOUND);
}

// --- zxsim ---------------------------------------------------------------------

struct ToolRun {
  int status = -1;
  std::string output;
};

ToolRun RunZxsim(std::vector<std::string> args) {
  args.insert(args.begin(), ZX_ZXSIM);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  ToolRun run;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (spawned != 0) return run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class ZxsimRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("zxsimreg");
    root_ = scratch_->path();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ToolRun Zxsim(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root_.string()});
    return RunZxsim(std::move(args));
  }
  // What `zxsim reg get` prints for a value of HKCR, without the newline;
  // nullopt when it fails.
  std::optional<std::string> Get(const std::string& key, const std::string& value = "") {
    const ToolRun run = Zxsim({"reg", "get", "HKCR\\" + key, value});
    if (run.status != 0) return std::nullopt;
    std::string text = run.output;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::optional<::zx::test::ScratchDir> scratch_;

  std::filesystem::path root_;
};

TEST_F(ZxsimRegistrationTest, InitRegistersTheModuleBesideTheTools) {
  const ToolRun init = Zxsim({"init"});
  ASSERT_EQ(init.status, 0) << init.output;
  const std::string libid = zx::com::GuidToNarrowString(zx::module::kLibId);
  const std::string appid = zx::com::GuidToNarrowString(zx::module::kAppId);
  const auto module = std::filesystem::weakly_canonical(
      std::filesystem::path(ZX_ZXSIM).parent_path() / ".." / "lib" / "ZXWmiSys.so");
  EXPECT_EQ(Get("TypeLib\\" + libid + "\\1.0\\0\\win64"), module.string());
  EXPECT_EQ(Get("AppID\\" + appid), "ZXWmiSys");
  EXPECT_EQ(Get("AppID\\ZXWmiSys.DLL", "AppID"), appid);
  // Every class the module registered is registered whole, for the
  // module beside the tools.
  for (const ClassIdentity& row : kRoster) {
    SCOPED_TRACE(zx::text::ToUtf8(row.class_name));
    const std::string key = "CLSID\\" + zx::com::GuidToNarrowString(row.clsid);
    if (!Get(key).has_value()) continue;
    EXPECT_EQ(Get(key + "\\InprocServer32"), module.string());
    EXPECT_EQ(Get(zx::text::ToUtf8(row.vi_prog_id) + "\\CurVer"), zx::text::ToUtf8(row.prog_id));
  }
}

TEST_F(ZxsimRegistrationTest, RegisterAndUnregisterAModule) {
  ASSERT_EQ(Zxsim({"init", "--empty"}).status, 0);
  const std::string key = "ZXWmiSys.ZXAssociatedPowerManagementServiceProv\\CurVer";
  const ToolRun registered = Zxsim({"register", ZX_MODULE_FIXTURE});
  ASSERT_EQ(registered.status, 0) << registered.output;
  EXPECT_NE(registered.output.find("DllRegisterServer"), std::string::npos) << registered.output;
  EXPECT_NE(registered.output.find("S_OK"), std::string::npos) << registered.output;
  EXPECT_EQ(Get(key), "ZXWmiSys.ZXAssociatedPowerManSvcProv.1");

  const ToolRun unregistered = Zxsim({"unregister", ZX_MODULE_FIXTURE});
  ASSERT_EQ(unregistered.status, 0) << unregistered.output;
  EXPECT_EQ(Get(key), std::nullopt);
  EXPECT_EQ(Get("AppID\\ZXWmiSys.DLL", "AppID"), std::nullopt);
}

TEST_F(ZxsimRegistrationTest, RefusesWhatIsNoModule) {
  ASSERT_EQ(Zxsim({"init", "--empty"}).status, 0);
  struct Case {
    std::string module;
    std::string message;
  };
  const Case cases[] = {
      {(root_ / "missing.so").string(), "cannot load"},
      {ZX_ZXSIM, "cannot load"},
      {ZX_COMPAT_LIBRARY, "exports no DllRegisterServer"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Zxsim({"register", c.module});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
  EXPECT_EQ(Zxsim({"register"}).status, 2);
}

}  // namespace

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ModuleTestEnvironment);
