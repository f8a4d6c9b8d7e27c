// The chassis, the computer system and their neighbours as a client sees
// them: a state root made by `zxsim init` (the demo platform, its
// management stack, the module registered), the object manager running in
// this process with the host's providers, the simulated health driver
// answering, the host named "srv1", the diagnostic log at level Verbose and
// a manual clock, so that nothing waits for real.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cimom/object_manager.h"
#include "cimom/providers/builtin_providers.h"
#include "cimom/providers/smbios_raw_tables.h"
#include "compat/com/bstr.h"
#include "compat/com/com_ptr.h"
#include "compat/com/guid.h"
#include "compat/win32/clock.h"
#include "compat/win32/environment.h"
#include "compat/win32/files.h"
#include "compat/win32/identity.h"
#include "compat/win32/registry.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "compat/wmi/interfaces.h"
#include "sim/health_device.h"
#include "sim/health_store.h"
#include "sim/platform_data.h"
#include "sim/platform_services.h"
#include "sim/smbios_image.h"
#include "tests/support/enumerate.h"
#include "tests/support/properties.h"
#include "tests/support/scratch_dir.h"
#include "zxwmisys/framework/values.h"

namespace zx::test {

using zx::com::ComPtr;

inline constexpr wchar_t kHost[] = L"srv1";
inline constexpr wchar_t kCounterKey[] =
    L"SOFTWARE\\Tessaline\\WBEM\\Server\\ZX_SensorHardwareIndication";
inline constexpr wchar_t kOwnerKey[] =
    L"SOFTWARE\\Tessaline\\WBEM\\Server_NV\\ZX_WinComputerSystem";
inline constexpr wchar_t kSystemPath[] =
    L"ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\",Name=\"srv1\"";

// The SMBIOS structures the chassis and the computer system read, for
// tables made to order: System Information (type 1), System Enclosure
// (type 3), OEM Strings with the product id (type 11), the platform's
// trusted-module byte (type 224) and physical identity (type 226).
struct Tables {
  bool system = true;
  std::string manufacturer = "ZX";
  std::string product = "VEYRA RK460 G3";
  std::string serial = "SER0001";
  std::string uuid = "4C7A2E91-0B5D-4F3A-9E61-8D2C5B7F1A04";
  bool enclosure = true;
  std::string chassis_manufacturer = "ZX";
  std::uint8_t chassis_type = 0x17;
  std::string chassis_serial = "CHS0001";
  std::string asset_tag = "ASSET-1";
  std::string product_id = "P100-B21";  // in OEM strings; empty: none
  std::optional<std::uint8_t> tpm = 0x01;
  // Type 226, when set: its serial number and UUID.
  std::optional<std::pair<std::string, std::string>> physical;
};

// The default tables with some fields changed.
template <class Change>
Tables TablesWith(Change change) {
  Tables t;
  change(t);
  return t;
}

inline std::array<std::uint8_t, 16> UuidBytes(const std::string& text) {
  const auto guid = zx::com::ParseGuid(text);
  return guid ? zx::com::GuidToBytes(*guid) : std::array<std::uint8_t, 16>{};
}

inline std::vector<std::uint8_t> BuildTables(const Tables& t) {
  zx::sim::SmbiosTableBuilder b;
  if (t.system) {
    b.Add(1)
        .String(t.manufacturer)
        .String(t.product)
        .String("")
        .String(t.serial)
        .Bytes(UuidBytes(t.uuid))
        .Byte(0x06)
        .String("")
        .String("");
  }
  if (t.enclosure) {
    b.Add(3)
        .String(t.chassis_manufacturer)
        .Byte(t.chassis_type)
        .String("")
        .String(t.chassis_serial)
        .String(t.asset_tag)
        .Byte(3)
        .Byte(3)
        .Byte(3)
        .Byte(3)
        .Dword(0)
        .Byte(2)
        .Byte(2)
        .Byte(0)
        .Byte(0)
        .String("");
  }
  if (!t.product_id.empty()) b.Add(11).Byte(1).ExtraString("Product ID: " + t.product_id);
  if (t.tpm) b.Add(0xE0).Byte(*t.tpm);
  if (t.physical) b.Add(0xE2).Bytes(UuidBytes(t.physical->second)).String(t.physical->first);
  return b.Build();
}

class ServedSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    scratch_.emplace("zxsys");
    base_ = scratch_->path();
    root_ = base_ / "root";
    ASSERT_EQ(Zxsim("init"), 0);
    zx::platform::CloseRegistryConnections();
    zx::platform::SetStateRoot(root_);
    zx::sim::RegisterHealthDriver();
    SetHostName(kHost);
    SetLogLevel(2);
    clock_ = std::make_shared<zx::platform::ManualClock>(
        std::chrono::sys_days{std::chrono::year{2025} / 6 / 2} + std::chrono::hours{9});
    previous_clock_ = zx::platform::InstallClock(clock_);
    Start();
  }
  void TearDown() override {
    Stop();
    zx::platform::InstallClock(previous_clock_);
    zx::platform::CloseRegistryConnections();
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  // The object manager with the host's providers; the module is loaded
  // afresh by the first request, so its lists start unbuilt.
  void Start() {
    zx::cimom::ObjectManager::Options options;
    options.builtin_providers = zx::cimom::BuiltinProviders();
    // The raw SMBIOS tables serve the platform without its health driver;
    // the host's table may not list their provider yet.
    namespace p = zx::cimom::providers;
    bool listed = false;
    for (const auto& present : options.builtin_providers) {
      listed = listed || present.clsid == p::kSmbiosTablesProviderClsid;
    }
    if (!listed) {
      options.builtin_providers.push_back({p::kSmbiosTablesProviderName,
                                           p::kSmbiosTablesProviderClsid,
                                           &p::CreateSmbiosTablesProvider});
    }
    std::wstring error;
    ASSERT_EQ(zx::cimom::ObjectManager::Start(options, &manager_, &error), WBEM_S_NO_ERROR)
        << zx::text::ToUtf8(error);
    ASSERT_EQ(manager_->ConnectServer(L"root\\QRT", &qrt_), WBEM_S_NO_ERROR);
  }
  void Stop() {
    qrt_ = nullptr;
    manager_.reset();
  }
  // A new process's view: the module's lists are read anew.
  void Restart() {
    Stop();
    Start();
  }

  int Zxsim(const std::string& arguments) {
    const std::string command = std::string(ZX_ZXSIM) + " --root '" + root_.string() + "' " +
                                arguments + " >/dev/null 2>&1";
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  zx::sim::HealthStore& store() { return *zx::sim::HealthStore::Open(root_); }
  zx::sim::PlatformServices& services() { return *zx::sim::PlatformServices::Open(root_); }

  static void SetHostName(const std::wstring& host) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, zx::platform::kTcpipParametersKey, 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (const auto& [name, value] :
         {std::pair{L"Hostname", host}, std::pair{L"Domain", std::wstring()}}) {
      const auto bytes = zx::platform::RegistryStringBytes(value);
      EXPECT_EQ(
          RegSetValueExW(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())),
          ERROR_SUCCESS);
    }
    RegCloseKey(key);
  }
  static void SetLogLevel(DWORD level) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tessaline\\WBEM", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, L"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level),
                             sizeof level),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // A change counter of the volatile key; nullopt removes it.
  static void SetCounter(const wchar_t* name, std::optional<DWORD> value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCounterKey, 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (value) {
      const DWORD data = *value;
      EXPECT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                               sizeof data),
                ERROR_SUCCESS);
    } else {
      RegDeleteValueW(key, name);
    }
    RegCloseKey(key);
  }
  static void SetCounters(std::optional<DWORD> log, std::optional<DWORD> light) {
    SetCounter(L"ZX_IndicationToLogEvent", log);
    SetCounter(L"ZX_UIDStateChangeEvent", light);
  }

  // Owner data: a value of any type, or its removal (nullopt).
  static void SetOwnerValue(const wchar_t* name, DWORD type,
                            std::optional<std::vector<BYTE>> data) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kOwnerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (data) {
      EXPECT_EQ(RegSetValueExW(key, name, 0, type, data->data(), static_cast<DWORD>(data->size())),
                ERROR_SUCCESS);
    } else {
      RegDeleteValueW(key, name);
    }
    RegCloseKey(key);
  }
  static void SetOwnerString(const wchar_t* name, const std::wstring& text) {
    SetOwnerValue(name, REG_SZ, zx::platform::RegistryStringBytes(text));
  }
  static void SetOwnerNumber(const wchar_t* name, DWORD number) {
    SetOwnerValue(name, REG_DWORD,
                  std::vector<BYTE>(reinterpret_cast<const BYTE*>(&number),
                                    reinterpret_cast<const BYTE*>(&number) + sizeof number));
  }
  // The stored text of an owner value; nullopt when it is not there.
  static std::optional<std::wstring> OwnerString(const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOwnerKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    BYTE data[1024];
    DWORD size = sizeof data;
    DWORD type = 0;
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, data, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return std::nullopt;
    if (type == REG_DWORD) return std::to_wstring(*reinterpret_cast<const DWORD*>(data));
    return zx::platform::RegistryStringFromBytes(data, size);
  }

  // The platform's tables become `table` (a structure table).
  void LoadTables(const Tables& tables) { LoadTable(BuildTables(tables)); }
  void LoadTable(std::vector<std::uint8_t> table) {
    zx::sim::SmbiosImage image;
    image.table = std::move(table);
    std::string error;
    ASSERT_TRUE(zx::sim::SaveSimulatedSmbios(root_, image, error)) << error;
  }

  // The appliance data file, with `content` as its text (nullopt: none).
  void SetApplianceFile(std::optional<std::string> content) {
    const auto folder = zx::platform::MapPath(
        zx::platform::EnvironmentVariable(L"ProgramFiles").value_or(L"C:\\Program Files") +
        L"\\ZXWBEM");
    ASSERT_TRUE(folder.has_value());
    std::error_code ec;
    if (!content) {
      std::filesystem::remove(*folder / "ciminfo.ini", ec);
      return;
    }
    std::filesystem::create_directories(*folder, ec);
    std::ofstream(*folder / "ciminfo.ini") << *content;
  }

  Enumerated Enumerate(IWbemServices* services, const wchar_t* class_name) {
    return EnumerateAll(services, class_name);
  }
  Enumerated Enumerate(const wchar_t* class_name) { return Enumerate(qrt_.Get(), class_name); }

  // The one instance of a class of root\QRT (a test failure otherwise).
  ComPtr<IWbemClassObject> Only(const wchar_t* class_name) {
    Enumerated e = Enumerate(class_name);
    EXPECT_EQ(e.result, WBEM_S_NO_ERROR);
    EXPECT_EQ(e.instances.size(), 1u);
    return e.instances.empty() ? ComPtr<IWbemClassObject>() : e.instances[0];
  }

  HRESULT Get(const std::wstring& path, ComPtr<IWbemClassObject>& object) {
    return qrt_->GetObject(zx::com::Bstr(path.c_str()).Get(), 0, nullptr,
                           object.ReleaseAndGetAddressOf(), nullptr);
  }
  HRESULT Put(IWbemClassObject* instance, LONG flags = 0) {
    return qrt_->PutInstance(instance, flags, nullptr, nullptr);
  }

  // Connects to another namespace of the object manager.
  ComPtr<IWbemServices> Connect(const wchar_t* name_space) {
    ComPtr<IWbemServices> services;
    EXPECT_EQ(manager_->ConnectServer(name_space, &services), WBEM_S_NO_ERROR);
    return services;
  }

  // The diagnostic log's lines written from `from` on (the file is UTF-16LE
  // with CR LF line ends).
  std::vector<std::wstring> LogLines() {
    const auto path = zx::platform::MapPath(zx::platform::WindowsDirectory() +
                                            L"\\System32\\wbem\\logs\\ZXWBEMServer.log");
    std::vector<std::wstring> lines;
    if (!path) return lines;
    std::ifstream file(*path, std::ios::binary);
    const std::vector<BYTE> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    const std::wstring text = zx::text::FromUtf16Le(bytes);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find(L"\r\n", start);
      if (end == std::wstring::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }
  // How many lines hold `text`.
  std::size_t CountLog(const std::wstring& text) {
    std::size_t n = 0;
    for (const auto& line : LogLines())
      if (line.find(text) != std::wstring::npos) ++n;
    return n;
  }

  std::optional<::zx::test::ScratchDir> scratch_;

  std::filesystem::path base_;
  std::filesystem::path root_;
  std::shared_ptr<zx::platform::ManualClock> clock_;
  std::shared_ptr<zx::platform::Clock> previous_clock_;
  std::unique_ptr<zx::cimom::ObjectManager> manager_;
  ComPtr<IWbemServices> qrt_;
};

}  // namespace zx::test
