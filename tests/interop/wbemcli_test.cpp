// The standard command-line CIM client (wbemcli, Debian's sblim-wbemcli)
// against zxcimd on a free loopback port over a root made by `zxsim init`.
// What wbemcli sees is compared with what the object manager itself answers
// on the same root (the view `zxwmi enum` prints).
//
// Classes the module does not serve yet are skipped, not failed; so is
// everything when wbemcli is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cimom/object_manager.h"
#include "cimom/providers/builtin_providers.h"
#include "compat/com/activation.h"
#include "compat/com/bstr.h"
#include "compat/win32/identity.h"
#include "compat/win32/registry.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/object_path_text.h"
#include "sim/health_device.h"
#include "tests/server/tls_fixture.h"
#include "tests/support/scratch_dir.h"

extern char** environ;

namespace {

using zx::com::ComPtr;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

bool HaveWbemcli() { return std::system("command -v wbemcli >/dev/null 2>&1") == 0; }

// One zxcimd process: started on a free port, stopped with SIGTERM.
class Server {
 public:
  bool Start(const std::filesystem::path& root, const std::filesystem::path& logs,
             const std::vector<std::string>& extra = {}) {
    out_ = logs / "access.log";
    err_ = logs / "zxcimd.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string root_text = root.string();
    std::vector<std::string> args = {ZX_ZXCIMD, "--root", root_text, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, ZX_ZXCIMD, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    // The port is announced once the socket listens; a server that dies
    // first ends the wait.
    for (int i = 0; i < 600; ++i) {
      const std::string text = ReadFile(err_);
      const std::size_t at = text.find("://127.0.0.1:");
      if (at != std::string::npos && text.find("/cimom", at) != std::string::npos) {
        port_ = std::stoi(text.substr(at + 13));
        return true;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // SIGTERM, then the exit status (-1 when it did not end normally).
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  ~Server() {
    if (pid_ > 0) Stop();
  }

  int port() const { return port_; }
  std::string errors() const { return ReadFile(err_); }
  std::string access_log() const { return ReadFile(out_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

// The suite's root, server and in-process object manager.
struct World {
  std::unique_ptr<::zx::test::ScratchDir> scratch;
  std::filesystem::path base;
  std::filesystem::path root;
  Server server;
  std::unique_ptr<zx::cimom::ObjectManager> manager;
  ComPtr<IWbemServices> services;
  std::string setup_error;
};

World* g_world = nullptr;

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class WbemcliTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    g_world = new World;
    World& w = *g_world;
    w.scratch = std::make_unique<::zx::test::ScratchDir>("zxinterop");
    w.base = w.scratch->path();
    w.root = w.base / "root";
    const std::string root = Quote(w.root.string());
    if (Shell(std::string(ZX_ZXSIM) + " --root " + root + " init >/dev/null 2>&1") != 0) {
      w.setup_error = "zxsim init failed";
      return;
    }
    for (const char* user : {"alice", "bob"}) {
      const std::string passwd = "printf 's3cret\\n' | " + std::string(ZX_ZXCIMD) + " --root " +
                                 root + " passwd " + user + " 2>/dev/null";
      if (Shell(passwd) != 0) {
        w.setup_error = "zxcimd passwd failed";
        return;
      }
    }
    // alice may do everything in root\QRT; bob holds the default: reading.
    std::ofstream(w.root / "etc" / "rights") << "root\\QRT alice all\n";
    if (!w.server.Start(w.root, w.base)) {
      w.setup_error = "zxcimd did not start: " + w.server.errors();
      return;
    }
    // The object manager of the same root in this process: the reference.
    zx::platform::CloseRegistryConnections();
    zx::platform::SetStateRoot(w.root);
    zx::sim::RegisterHealthDriver();
    CoInitializeEx(nullptr, 0);
    zx::cimom::ObjectManager::Options options;
    options.mof_folders = {ZX_MOF_BUILD_DIR};
    options.builtin_providers = zx::cimom::BuiltinProviders();
    std::wstring error;
    if (FAILED(zx::cimom::ObjectManager::Start(options, &w.manager, &error)) ||
        FAILED(w.manager->ConnectServer(L"root\\QRT", &w.services))) {
      w.setup_error = "object manager: " + zx::text::ToUtf8(error);
    }
  }

  static void TearDownTestSuite() {
    if (g_world == nullptr) return;
    g_world->services = nullptr;
    g_world->manager.reset();
    CoUninitialize();
    g_world->server.Stop();
    std::error_code ec;
    if (!g_world->base.empty()) std::filesystem::remove_all(g_world->base, ec);
    delete g_world;
    g_world = nullptr;
  }

 protected:
  void SetUp() override {
    // scripts/install-deps.sh installs it: a missing client is a failure,
    // not a reason to pass.
    ASSERT_TRUE(HaveWbemcli()) << "wbemcli is not installed (Debian: sblim-wbemcli)";
    ASSERT_TRUE(g_world->setup_error.empty()) << g_world->setup_error;
  }

  static std::string Base(const char* user = "alice", const char* password = "s3cret") {
    std::string credentials;
    if (user != nullptr) credentials = std::string(user) + ":" + password + "@";
    return "http://" + credentials + "127.0.0.1:" + std::to_string(g_world->server.port()) +
           "/root/QRT";
  }
  // What wbemcli prints in front of every path.
  static std::string Printed() {
    return "127.0.0.1:" + std::to_string(g_world->server.port()) + "/root/QRT:";
  }

  // The access line of the request a wbemcli call just made (the server
  // writes it once the answer is out, so it may come a moment later).
  static std::string LastAccessLine(std::size_t lines_before) {
    for (int i = 0; i < 200; ++i) {
      const std::string log = g_world->server.access_log();
      if (static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) > lines_before) {
        const std::size_t end = log.rfind('\n');
        const std::size_t start = log.rfind('\n', end - 1);
        return log.substr(start == std::string::npos ? 0 : start + 1, end - start - 1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "";
  }
  static std::size_t AccessLines() {
    const std::string log = g_world->server.access_log();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  static Outcome Wbemcli(const std::string& arguments) {
    const auto out = g_world->base / "wbemcli.out";
    const auto err = g_world->base / "wbemcli.err";
    Outcome run;
    run.status = Shell("wbemcli " + arguments + " >" + Quote(out.string()) + " 2>" +
                       Quote(err.string()) + " </dev/null");
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
  }

  // The instances the object manager itself gives; false when the class is
  // not served (its provider does not load, say).
  static bool Reference(const std::wstring& class_name,
                        std::vector<ComPtr<IWbemClassObject>>* out) {
    ComPtr<IEnumWbemClassObject> enumerator;
    const zx::com::Bstr name(class_name);
    if (FAILED(g_world->services->CreateInstanceEnum(name.Get(), WBEM_FLAG_FORWARD_ONLY, nullptr,
                                                     &enumerator))) {
      return false;
    }
    for (;;) {
      IWbemClassObject* object = nullptr;
      ULONG returned = 0;
      const HRESULT hr = enumerator->Next(WBEM_INFINITE, 1, &object, &returned);
      if (returned == 0) return SUCCEEDED(hr);
      out->push_back(zx::com::AdoptRef(object));
    }
  }

  static std::wstring Text(IWbemClassObject* object, const wchar_t* property) {
    zx::com::Variant value;
    if (FAILED(object->Get(property, 0, &value, nullptr, nullptr)) || value.vt != VT_BSTR)
      return L"";
    return value.bstrVal;
  }

  // A path as wbemcli prints it: string keys quoted, numbers bare,
  // references as namespace/with/slashes:Class.keys.
  static std::string WbemcliPath(const zx::wmi::ObjectPath& path,
                                 const zx::wmi::ClassDefinition* definition) {
    std::string text = zx::text::ToUtf8(path.class_name);
    char separator = '.';
    for (const zx::wmi::PathKey& key : path.keys) {
      text += separator;
      separator = ',';
      text += zx::text::ToUtf8(key.name) + "=";
      const zx::wmi::PropertyDefinition* p =
          definition != nullptr ? definition->FindProperty(key.name) : nullptr;
      if (p != nullptr && p->type == CIM_REFERENCE) {
        zx::wmi::ObjectPath target;
        zx::wmi::ParseObjectPath(key.text, &target);
        std::string ns = zx::text::ToUtf8(target.NamespaceText());
        std::replace(ns.begin(), ns.end(), '\\', '/');
        text += ns + ":" + WbemcliPath(target, nullptr);
      } else if (key.kind == zx::wmi::PathKeyKind::String) {
        text += "\"" + zx::text::ToUtf8(key.text) + "\"";
      } else {
        text += zx::text::ToUtf8(key.text);
      }
    }
    return text;
  }

  static std::multiset<std::string> PrintedPaths(const std::string& out) {
    std::multiset<std::string> paths;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind(Printed(), 0) != 0) continue;
      line = line.substr(Printed().size());
      // ei prints the path, a blank, then the properties; a blank inside a
      // quoted key value belongs to the path.
      bool quoted = false;
      std::size_t end = 0;
      while (end < line.size() && (quoted || line[end] != ' ')) {
        if (line[end] == '"') quoted = !quoted;
        ++end;
      }
      paths.insert(line.substr(0, end));
    }
    return paths;
  }

  static std::string ComputerSystemUrl() {
    std::vector<ComPtr<IWbemClassObject>> systems;
    if (!Reference(L"ZX_WinComputerSystem", &systems) || systems.empty()) return "";
    return Base() + ":ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\",Name=\"" +
           zx::text::ToUtf8(Text(systems[0].Get(), L"Name")) + "\"";
  }
};

// The eighteen classes of the module.
class WbemcliEveryClass : public WbemcliTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WbemcliEveryClass, EnumeratesWhatTheObjectManagerHas) {
  const std::wstring class_name = zx::text::FromUtf8(GetParam());
  std::vector<ComPtr<IWbemClassObject>> expected;
  ASSERT_TRUE(Reference(class_name, &expected)) << GetParam() << " is not served";
  std::multiset<std::string> paths;
  for (const auto& object : expected) {
    zx::wmi::ObjectPath path;
    ASSERT_EQ(zx::wmi::GetObjectPath(object.Get(), &path), S_OK);
    paths.insert(WbemcliPath(path, zx::wmi::GetClassDefinition(object.Get()).get()));
  }
  const Outcome run = Wbemcli("ei " + Quote(Base() + ":" + GetParam()));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(PrintedPaths(run.out), paths) << run.out;
  // Names only, the same instances.
  const Outcome names = Wbemcli("ein " + Quote(Base() + ":" + GetParam()));
  ASSERT_EQ(names.status, 0) << names.err;
  EXPECT_EQ(PrintedPaths(names.out), paths);
}

INSTANTIATE_TEST_SUITE_P(
    Module, WbemcliEveryClass,
    ::testing::Values("QRT_CommonRecordLog", "QRT_CommonLogEntry", "QRT_UseOfLog",
                      "QRT_LogManagesRecord", "ZX_SystemROMFirmware",
                      "ZX_SystemROMElementFirmwareIdentity",
                      "ZX_SystemROMInstalledFirmwareIdentity", "ZX_ComputerSystemChassis",
                      "ZX_ComputerSystemPackage", "ZX_WinComputerSystem",
                      "ZX_PowerManagementService", "ZX_PowerManagementCapabilities",
                      "ZX_PowerManagementElementCapabilities", "ZX_HostedPowerManagementService",
                      "ZX_AssociatedPowerManagementService", "ZX_OperatingSystem", "ZX_RunningOS",
                      "ZX_InstalledOS"),
    [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

TEST_F(WbemcliTest, GetsOneLogEntry) {
  std::vector<ComPtr<IWbemClassObject>> entries;
  ASSERT_TRUE(Reference(L"QRT_CommonLogEntry", &entries));
  ASSERT_FALSE(entries.empty()) << "the demo log has no entries";
  const std::string id = zx::text::ToUtf8(Text(entries.back().Get(), L"InstanceID"));
  const std::string description = zx::text::ToUtf8(Text(entries.back().Get(), L"Description"));
  const Outcome run =
      Wbemcli("gi -nl " + Quote(Base() + ":QRT_CommonLogEntry.InstanceID=\"" + id + "\""));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("-InstanceID=\"" + id + "\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("-Description=\"" + description + "\""), std::string::npos) << run.out;
}

TEST_F(WbemcliTest, GetsAnInstanceWhoseKeyIsAReference) {
  // wbemcli sends the key as a reference with the URL's host and namespace;
  // the repository holds it as a path relative to the namespace.
  for (const std::string target :
       {"root/QRT:__Win32Provider.Name=\"CZXComputerSystemChassisProv\"",
        "ROOT/qrt:__win32provider.NAME=\"CZXComputerSystemChassisProv\""}) {
    const std::string path = "__InstanceProviderRegistration.Provider=" + target;
    const Outcome got = Wbemcli("gi -nl " + Quote(Base() + ":" + path));
    ASSERT_EQ(got.status, 0) << target << ": " << got.err;
    EXPECT_NE(got.out.find("-SupportsGet=TRUE"), std::string::npos) << got.out;
    const Outcome property = Wbemcli("gp " + Quote(Base() + ":" + path) + " SupportsPut");
    ASSERT_EQ(property.status, 0) << target << ": " << property.err;
    EXPECT_EQ(property.out, "TRUE\n");
  }
  const Outcome other = Wbemcli(
      "gi " + Quote(Base() + ":__InstanceProviderRegistration.Provider=root/QRT:__Win32Provider."
                             "Name=\"NoSuchProv\""));
  EXPECT_EQ(other.status, 16);
  EXPECT_NE(other.err.find("CIM_ERR_NOT_FOUND"), std::string::npos) << other.err;
}

TEST_F(WbemcliTest, AssociatorsLeadFromTheComputerSystemToTheLogAndTheFirmware) {
  const std::string system = ComputerSystemUrl();
  ASSERT_FALSE(system.empty()) << "ZX_WinComputerSystem is not served";
  std::vector<ComPtr<IWbemClassObject>> logs;
  std::vector<ComPtr<IWbemClassObject>> firmware;
  ASSERT_TRUE(Reference(L"QRT_UseOfLog", &logs));
  ASSERT_FALSE(logs.empty()) << "QRT_UseOfLog has no instance";
  ASSERT_TRUE(Reference(L"ZX_SystemROMInstalledFirmwareIdentity", &firmware));
  ASSERT_FALSE(firmware.empty()) << "ZX_SystemROMInstalledFirmwareIdentity has no instance";

  const Outcome names = Wbemcli("ain " + Quote(system));
  ASSERT_EQ(names.status, 0) << names.err;
  EXPECT_NE(names.out.find(Printed() + "QRT_CommonRecordLog.InstanceID="), std::string::npos)
      << names.out;
  const Outcome log = Wbemcli("ai -ac QRT_UseOfLog " + Quote(system));
  ASSERT_EQ(log.status, 0) << log.err;
  EXPECT_NE(log.out.find("CurrentNumberOfRecords="), std::string::npos) << log.out;

  EXPECT_NE(names.out.find(Printed() + "ZX_SystemROMFirmware.InstanceID="), std::string::npos)
      << names.out;
  const Outcome images = Wbemcli(
      "ai -ac ZX_SystemROMInstalledFirmwareIdentity -arc ZX_SystemROMFirmware " + Quote(system));
  ASSERT_EQ(images.status, 0) << images.err;
  EXPECT_EQ(PrintedPaths(images.out).size(), firmware.size()) << images.out;
  const Outcome references = Wbemcli("rin " + Quote(system));
  ASSERT_EQ(references.status, 0) << references.err;
  EXPECT_FALSE(references.out.empty());
}

TEST_F(WbemcliTest, WritesTheChassisAssetTagAndRefusesAReader) {
  std::vector<ComPtr<IWbemClassObject>> chassis;
  ASSERT_TRUE(Reference(L"ZX_ComputerSystemChassis", &chassis));
  ASSERT_FALSE(chassis.empty()) << "ZX_ComputerSystemChassis has no instance";
  const std::string path =
      "ZX_ComputerSystemChassis.CreationClassName=\"ZX_ComputerSystemChassis\",Tag=\"" +
      zx::text::ToUtf8(Text(chassis[0].Get(), L"Tag")) + "\"";
  const Outcome refused =
      Wbemcli("mi " + Quote(Base("bob") + ":" + path) + " 'UserTracking=\"NOT-BOB\"'");
  EXPECT_EQ(refused.status, 16);
  EXPECT_NE(refused.err.find("(2) CIM_ERR_ACCESS_DENIED"), std::string::npos) << refused.err;

  // The chassis provider hands out the same instance until a put: the
  // answer is reused, and no longer once the asset tag changed.
  const std::string enumerate = "ei " + Quote(Base() + ":ZX_ComputerSystemChassis");
  ASSERT_EQ(Wbemcli(enumerate).status, 0);
  std::size_t lines = AccessLines();
  ASSERT_EQ(Wbemcli(enumerate).status, 0);
  EXPECT_NE(LastAccessLine(lines).find(" cached "), std::string::npos)
      << g_world->server.access_log();

  const Outcome written =
      Wbemcli("mi " + Quote(Base() + ":" + path) + " 'UserTracking=\"RACK-C01-U05\"'");
  ASSERT_EQ(written.status, 0) << written.err;
  const Outcome read = Wbemcli("gi -nl " + Quote(Base() + ":" + path));
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("-UserTracking=\"RACK-C01-U05\""), std::string::npos) << read.out;
  lines = AccessLines();
  const Outcome after = Wbemcli(enumerate);
  EXPECT_NE(after.out.find("UserTracking=\"RACK-C01-U05\""), std::string::npos) << after.out;
  EXPECT_EQ(LastAccessLine(lines).find(" cached "), std::string::npos);
  // A read-only property is no one's to change.
  const Outcome model = Wbemcli("mi " + Quote(Base() + ":" + path) + " 'Model=\"Other\"'");
  EXPECT_EQ(model.status, 16);
  EXPECT_NE(model.err.find("(4) CIM_ERR_INVALID_PARAMETER"), std::string::npos) << model.err;
}

TEST_F(WbemcliTest, WrongPasswordsUnknownClassesAndBadInputFailCleanly) {
  const Outcome wrong = Wbemcli("ein " + Quote(Base("alice", "guess") + ":QRT_CommonRecordLog"));
  EXPECT_EQ(wrong.status, 16);
  EXPECT_NE(wrong.err.find("Invalid username/password"), std::string::npos) << wrong.err;
  const Outcome nobody = Wbemcli("ein " + Quote(Base(nullptr) + ":QRT_CommonRecordLog"));
  EXPECT_EQ(nobody.status, 16);
  EXPECT_NE(nobody.err.find("Username/password required"), std::string::npos) << nobody.err;
  const Outcome unknown = Wbemcli("ei " + Quote(Base() + ":ZX_NoSuchClass"));
  EXPECT_EQ(unknown.status, 16);
  EXPECT_NE(unknown.err.find("(5) CIM_ERR_INVALID_CLASS"), std::string::npos) << unknown.err;
  const Outcome missing =
      Wbemcli("gi " + Quote(Base() + ":QRT_CommonLogEntry.InstanceID=\"QRT:99999\""));
  EXPECT_EQ(missing.status, 16);
  // wbemcli puts markup typed by the user into the request as it stands.
  const Outcome markup =
      Wbemcli("gi " + Quote(Base() + ":QRT_CommonLogEntry.InstanceID=\"a&b<c\""));
  EXPECT_EQ(markup.status, 16);
  EXPECT_NE(markup.err.find("HTTP response code said error"), std::string::npos) << markup.err;
  // No query language in this client: refused before anything is sent.
  EXPECT_EQ(Wbemcli("eq " + Quote(Base())).status, 16);
  // Still serving.
  EXPECT_EQ(Wbemcli("ecn " + Quote(Base())).status, 0);
  const std::string log = g_world->server.access_log();
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find("guess"), std::string::npos);
}

// Last: it clears the log.
TEST_F(WbemcliTest, RunsRepairAndClearLogWithTheirReturnValues) {
  std::vector<ComPtr<IWbemClassObject>> entries;
  ASSERT_TRUE(Reference(L"QRT_CommonLogEntry", &entries));
  ASSERT_FALSE(entries.empty()) << "the demo log has no entries";
  // Severity (uint8) 7 is a critical and 4 a caution entry, both repairable;
  // 2 an informational one, which Repair leaves alone.
  std::string critical;
  std::string informational;
  for (const auto& entry : entries) {
    zx::com::Variant severity;
    entry->Get(L"Severity", 0, &severity, nullptr, nullptr);
    if (severity.vt != VT_UI1) continue;
    const std::string id = zx::text::ToUtf8(Text(entry.Get(), L"InstanceID"));
    if ((severity.bVal == 7 || severity.bVal == 4) && critical.empty()) critical = id;
    if (severity.bVal == 2 && informational.empty()) informational = id;
  }
  // The demo log holds entries of both kinds.
  ASSERT_FALSE(critical.empty());
  ASSERT_FALSE(informational.empty());
  const auto repair = [&](const std::string& id) {
    return Wbemcli("cm " + Quote(Base() + ":QRT_CommonLogEntry.InstanceID=\"" + id + "\"") +
                   " Repair");
  };
  const Outcome first = repair(critical);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find(" Repair: 0"), std::string::npos) << first.out;
  const Outcome again = repair(critical);
  EXPECT_NE(again.out.find(" Repair: 1"), std::string::npos) << again.out;
  EXPECT_NE(repair(informational).out.find(" Repair: 1"), std::string::npos);
  const Outcome bob =
      Wbemcli("cm " +
              Quote(Base("bob") + ":QRT_CommonLogEntry.InstanceID=\"" +
                    zx::text::ToUtf8(Text(entries[0].Get(), L"InstanceID")) + "\"") +
              " Repair");
  EXPECT_NE(bob.err.find("(2) CIM_ERR_ACCESS_DENIED"), std::string::npos) << bob.err;

  std::vector<ComPtr<IWbemClassObject>> logs;
  ASSERT_TRUE(Reference(L"QRT_CommonRecordLog", &logs));
  ASSERT_FALSE(logs.empty()) << "QRT_CommonRecordLog has no instance";
  const std::string log = Base() + ":QRT_CommonRecordLog.InstanceID=\"" +
                          zx::text::ToUtf8(Text(logs[0].Get(), L"InstanceID")) + "\"";
  const Outcome cleared = Wbemcli("cm " + Quote(log) + " ClearLog");
  ASSERT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_NE(cleared.out.find(" ClearLog: 0"), std::string::npos) << cleared.out;
  const Outcome after = Wbemcli("ein " + Quote(Base() + ":QRT_CommonLogEntry"));
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_LT(PrintedPaths(after.out).size(), entries.size()) << after.out;
}

// A server of its own, so that the suite's server is not the one stopped
// (on TCP only: the suite's server is the root's service on its socket).
TEST_F(WbemcliTest, StopsCleanlyOnSigterm) {
  const auto logs = g_world->base / "second";
  std::filesystem::create_directories(logs);
  Server second;
  ASSERT_TRUE(second.Start(g_world->root, logs, {"--no-socket"})) << second.errors();
  const Outcome run =
      Wbemcli("ecn " + Quote("http://alice:s3cret@127.0.0.1:" + std::to_string(second.port()) +
                             "/root/QRT"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(second.Stop(), 0);
  EXPECT_NE(second.errors().find("stopped after 1 requests"), std::string::npos) << second.errors();
}

// zxwmi --url against the same server: every command answers as the
// embedded object manager does (wbemcli is not needed here).
class RemoteZxwmiTest : public WbemcliTest {
 protected:
  void SetUp() override { ASSERT_TRUE(g_world->setup_error.empty()) << g_world->setup_error; }

  static Outcome Zxwmi(const std::string& arguments, bool remote, const char* password = "s3cret") {
    const auto out = g_world->base / "zxwmi.out";
    const auto err = g_world->base / "zxwmi.err";
    std::string where =
        remote ? "--url http://alice@127.0.0.1:" + std::to_string(g_world->server.port())
               : "--root " + Quote(g_world->root.string());
    Outcome run;
    run.status =
        Shell(std::string("ZXWMI_PASSWORD=") + password + " " + ZX_ZXWMI + " " + where + " " +
              arguments + " >" + Quote(out.string()) + " 2>" + Quote(err.string()) + " </dev/null");
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
  }

  // Output with the server's name in one spelling: the embedded object
  // manager names this computer, a client the host it reached.
  static std::string OneServerName(std::string text) {
    const std::string local =
        zx::text::ToUtf8(zx::platform::NetBiosName(zx::platform::CurrentHostNames().host));
    const std::string remote = "127.0.0.1";
    for (std::size_t at = text.find(remote); at != std::string::npos;
         at = text.find(remote, at + local.size())) {
      text.replace(at, remote.size(), local);
    }
    return text;
  }
};

TEST_F(WbemcliTest, ASecondServerOnATakenPortSaysSoAndExits1) {
  const auto logs = g_world->base / "taken";
  std::filesystem::create_directories(logs);
  Server first;
  ASSERT_TRUE(first.Start(g_world->root, logs, {"--no-socket"})) << first.errors();
  const std::string command = "timeout 30 " + std::string(ZX_ZXCIMD) + " --root " +
                              Quote(g_world->root.string()) + " --no-socket" +
                              " --listen 127.0.0.1:" + std::to_string(first.port()) +
                              " >/dev/null 2>" + Quote((logs / "second.err").string());
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string said = ReadFile(logs / "second.err");
  EXPECT_NE(said.find("cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                      ": Address already in use"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("listening"), std::string::npos) << said;
  EXPECT_EQ(first.Stop(), 0);
}

TEST_F(RemoteZxwmiTest, EveryCommandAnswersAsTheEmbeddedObjectManagerDoes) {
  const std::string system =
      "'ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\",Name=\"" +
      zx::text::ToUtf8(zx::platform::CurrentHostNames().host) + "\"'";
  const std::vector<std::string> commands = {
      "-o json enum QRT_CommonLogEntry",
      "-o json enum ZX_SystemROMFirmware",
      "-o json get 'QRT_CommonLogEntry.InstanceID=\"QRT:3\"'",
      "-o json query 'SELECT InstanceID, Severity FROM QRT_CommonLogEntry WHERE Severity = 7'",
      "-o table --props InstanceID,Description enum QRT_CommonLogEntry",
      "classes",
      "-o json assoc --result-class ZX_SystemROMFirmware " + system,
      "-o json refs " + system,
      "-o json get 'QRT_CommonLogEntry.InstanceID=\"QRT:99999\"'",
  };
  for (const std::string& command : commands) {
    const Outcome local = Zxwmi(command, false);
    const Outcome remote = Zxwmi(command, true);
    EXPECT_EQ(remote.status, local.status) << command << "\n" << remote.err;
    EXPECT_EQ(OneServerName(remote.out), local.out) << command;
    if (local.status != 0) {
      // The same code leads the error line.
      EXPECT_EQ(remote.err.substr(0, remote.err.find(')')),
                local.err.substr(0, local.err.find(')')));
    }
  }
}

TEST_F(RemoteZxwmiTest, PutAndCallGoThroughAndAWrongPasswordIsRefused) {
  std::vector<ComPtr<IWbemClassObject>> chassis;
  ASSERT_TRUE(Reference(L"ZX_ComputerSystemChassis", &chassis));
  ASSERT_FALSE(chassis.empty()) << "ZX_ComputerSystemChassis has no instance";
  const std::string path =
      "'ZX_ComputerSystemChassis.CreationClassName=\"ZX_ComputerSystemChassis\",Tag=\"" +
      zx::text::ToUtf8(Text(chassis[0].Get(), L"Tag")) + "\"'";
  const Outcome put = Zxwmi("put " + path + " UserTracking=REMOTE-TAG", true);
  ASSERT_EQ(put.status, 0) << put.err;
  const Outcome local = Zxwmi("-o json get " + path, false);
  EXPECT_NE(local.out.find("\"UserTracking\": \"REMOTE-TAG\""), std::string::npos) << local.out;

  const Outcome call = Zxwmi("call 'QRT_CommonLogEntry.InstanceID=\"QRT:1\"' Repair", true);
  ASSERT_EQ(call.status, 0) << call.err;
  EXPECT_NE(call.out.find("ReturnValue = 1;"), std::string::npos) << call.out;

  const Outcome refused = Zxwmi("enum ZX_ComputerSystemChassis", true, "guess");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("WBEM_E_ACCESS_DENIED"), std::string::npos) << refused.err;
}

TEST_F(WbemcliTest, ServesHttpsWithItsOwnCertificate) {
  const auto dir = g_world->base / "tls";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(zx::cimxml::test::MakeSelfSignedCertificate(dir / "cert.pem", dir / "key.pem"));
  Server tls;
  ASSERT_TRUE(tls.Start(g_world->root, dir,
                        {"--no-socket", "--tls-cert", (dir / "cert.pem").string(), "--tls-key",
                         (dir / "key.pem").string()}))
      << tls.errors();
  const std::string url = "https://alice:s3cret@127.0.0.1:" + std::to_string(tls.port()) +
                          "/root/QRT:QRT_CommonRecordLog";
  const Outcome verified =
      Wbemcli("ein -cacert " + Quote((dir / "cert.pem").string()) + " " + Quote(url));
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find("QRT_CommonRecordLog.InstanceID="), std::string::npos);
  EXPECT_EQ(Wbemcli("ein -noverify " + Quote(url)).status, 0);
  const Outcome untrusted = Wbemcli("ein " + Quote(url));
  EXPECT_EQ(untrusted.status, 16);
  const Outcome plain =
      Wbemcli("ein " + Quote("http://alice:s3cret@127.0.0.1:" + std::to_string(tls.port()) +
                             "/root/QRT:QRT_CommonRecordLog"));
  EXPECT_EQ(plain.status, 16);
  EXPECT_EQ(tls.Stop(), 0);
}

// Plain HTTP on an address other people can reach needs saying so.
TEST(ZxcimdCommandLine, RefusesPlainHttpBeyondLoopbackUnlessAllowed) {
  const std::string command = std::string(ZX_ZXCIMD) + " --listen 0.0.0.0:0 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  const int status = pclose(pipe);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2);
  EXPECT_NE(out.find("--allow-insecure"), std::string::npos) << out;
  // Half of a TLS pair is a usage error too.
  EXPECT_EQ(Shell(std::string(ZX_ZXCIMD) + " --tls-cert x.pem >/dev/null 2>&1"), 2);
}

}  // namespace
