// The operating-system list and the two association lists over scripted
// sources: what an item holds, when the list is read again (on the manual
// clock's tick count), how failures end a rebuild and how the lists
// recover, and how the association lists follow the operating-system list.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "compat/win32/clock.h"
#include "compat/win32/identity.h"
#include "compat/win32/library.h"
#include "compat/win32/registry.h"
#include "compat/win32/resources.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "tests/framework/fake_wmi.h"
#include "tests/support/scratch_dir.h"
#include "zxwmisys/framework/resource_strings.h"
#include "zxwmisys/os/operating_system.h"
#include "zxwmisys/os/os_associations.h"
#include "zxwmisys/resources/string_table.h"

namespace {

using zx::com::ComPtr;
using zx::com::Variant;
using zx::os::CZXInstalledOSList;
using zx::os::CZXOperatingSystemList;
using zx::os::CZXRunningOSList;
using zx::os::OperatingSystemItem;
using zx::test::FakeObject;

constexpr wchar_t kComputerSystemPath[] =
    L"\\\\SRV1\\root\\QRT:ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\","
    L"Name=\"srv1\"";

// The module's string table, served for the handle its file name gives.
class ModuleTexts : public ::testing::Environment {
 public:
  void SetUp() override {
    handle_ = GetModuleHandleW(zx::framework::kModuleFileName);
    zx::platform::RegisterStringResources(handle_, &zx_string_resources);
  }
  void TearDown() override { zx::platform::UnregisterStringResources(handle_); }

 private:
  HINSTANCE handle_ = nullptr;
};
[[maybe_unused]] const auto* const kTexts = ::testing::AddGlobalTestEnvironment(new ModuleTexts);

Variant Null() {
  Variant value;
  value.vt = VT_NULL;
  return value;
}

// A Win32_OperatingSystem instance as the object manager hands it over.
ComPtr<FakeObject> Win32Os(const std::wstring& caption) {
  auto os = FakeObject::Make();
  os->Set(L"Caption", Variant(caption.c_str()));
  os->Set(L"CurrentTimeZone", Variant(-300));
  os->Set(L"Distributed", Variant(false));
  os->Set(L"InstallDate", Variant(L"20240115103000.000000-300"));
  os->Set(L"FreePhysicalMemory", Variant(L"1048576"));
  os->Set(L"FreeSpaceInPagingFiles", Variant(L"2000000"));
  os->Set(L"FreeVirtualMemory", Variant(L"3048576"));
  os->Set(L"LastBootUpTime", Variant(L"20250601080000.000000-300"));
  os->Set(L"SizeStoredInPagingFiles", Variant(L"4194304"));
  os->Set(L"TotalVirtualMemorySize", Variant(L"12582912"));
  os->Set(L"TotalVisibleMemorySize", Variant(L"8388608"));
  os->Set(L"Version", Variant(L"6.1.0-18-amd64"));
  return os;
}

// What the sources answer; the test changes it between refreshes.
struct Script {
  HRESULT query_result = WBEM_S_NO_ERROR;
  std::vector<ComPtr<FakeObject>> objects;
  DWORD computer_name_error = 0;
  std::wstring computer_name = L"srv1";
  bool server_path = true;
  HRESULT computer_system_result = WBEM_S_NO_ERROR;
  std::wstring computer_system = kComputerSystemPath;
  int queries = 0;
  std::vector<std::wstring> query_texts;
};

class OsListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("zxos");
    root_ = scratch_->path();
    zx::platform::CloseRegistryConnections();
    zx::platform::SetStateRoot(root_);
    previous_clock_ = zx::platform::InstallClock(clock_);
    script_.objects = {Win32Os(L"Linux 6")};
  }
  void TearDown() override {
    zx::platform::InstallClock(previous_clock_);
    zx::platform::CloseRegistryConnections();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  zx::os::OperatingSystemSources Sources() {
    zx::os::OperatingSystemSources sources;
    sources.query = [this](LPCWSTR name_space, std::wstring& query,
                           zx::framework::WmiObjects* objects) {
      ++script_.queries;
      script_.query_texts.push_back(std::wstring(name_space) + L"|" + query);
      objects->clear();
      for (const auto& object : script_.objects) objects->emplace_back(object.Get());
      return script_.query_result;
    };
    sources.computer_name = [this](std::wstring* name) {
      if (script_.computer_name_error != 0) return script_.computer_name_error;
      *name = script_.computer_name;
      return DWORD{0};
    };
    sources.server_qualified_path = [this](LPCWSTR name_space, LPCWSTR relative) {
      if (!script_.server_path) return std::wstring();
      return L"\\\\SRV1\\" + std::wstring(name_space) + L":" + relative;
    };
    return sources;
  }
  zx::os::ComputerSystemPathSource ComputerSystem() {
    return [this](std::wstring* path) {
      *path = script_.computer_system;
      return script_.computer_system_result;
    };
  }

  static LONG Refresh(zx::provider::DataListBase& list) {
    zx::provider::ListLock lock(list);
    return list.Refresh(nullptr);
  }
  void Advance(std::chrono::milliseconds ms) { clock_->Advance(ms); }

  // Simulates Windows `major`.`minor` in the root's registry.
  static void SimulateWindows(DWORD major, DWORD minor) {
    const std::wstring key = std::wstring(zx::platform::kSimulationKey) + L"\\WindowsVersion";
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(handle, L"Major", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&major), 4);
    RegSetValueExW(handle, L"Minor", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&minor), 4);
    RegCloseKey(handle);
  }

  std::optional<::zx::test::ScratchDir> scratch_;

  std::filesystem::path root_;
  std::shared_ptr<zx::platform::ManualClock> clock_ = std::make_shared<zx::platform::ManualClock>(
      std::chrono::sys_days{std::chrono::year{2025} / 6 / 2});
  std::shared_ptr<zx::platform::Clock> previous_clock_;
  Script script_;
};

// --- the item ------------------------------------------------------------------------

TEST_F(OsListTest, ItemHoldsWhatWin32OperatingSystemSaysAndTheFixedStatus) {
  CZXOperatingSystemList list(Sources());
  ASSERT_EQ(Refresh(list), 2);
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_EQ(script_.query_texts,
            std::vector<std::wstring>{L"root\\CIMv2|SELECT * FROM Win32_OperatingSystem"});
  const OperatingSystemItem& item = list.Item(0);
  EXPECT_EQ(item.current_time_zone, -300);
  EXPECT_FALSE(item.distributed);
  EXPECT_EQ(item.install_date, L"20240115103000.000000-300");
  EXPECT_EQ(item.last_boot_up_time, L"20250601080000.000000-300");
  EXPECT_EQ(item.free_physical_memory, 1048576u);
  EXPECT_EQ(item.free_space_in_paging_files, 2000000u);
  EXPECT_EQ(item.free_virtual_memory, 3048576u);
  EXPECT_EQ(item.size_stored_in_paging_files, 4194304u);
  EXPECT_EQ(item.total_virtual_memory_size, 12582912u);
  EXPECT_EQ(item.total_visible_memory_size, 8388608u);
  EXPECT_EQ(item.version, L"6.1.0-18-amd64");
  EXPECT_EQ(item.operational_status, std::vector<WORD>{2});
  EXPECT_EQ(item.status_descriptions, std::vector<std::wstring>{L"Operating System status OK"});
  EXPECT_EQ(item.health_state, 5);
  EXPECT_EQ(item.primary_status, 1);
  EXPECT_EQ(item.status, L"OK");
  EXPECT_EQ(item.os_type, 36) << "not Windows: the CIM value of Linux";
  EXPECT_EQ(item.cs_name, L"srv1");
  EXPECT_EQ(item.object_path,
            L"\\\\SRV1\\root\\QRT:ZX_OperatingSystem.CreationClassName=\"ZX_OperatingSystem\","
            L"Name=\"Linux 6\",CSCreationClassName=\"ZX_WinComputerSystem\",CSName=\"srv1\"");
}

TEST_F(OsListTest, NameIsTheCaptionWithoutDoubleQuotes) {
  struct Case {
    std::wstring caption, name;
  };
  const Case cases[] = {
      {L"Debian GNU/Linux 12 (bookworm)", L"Debian GNU/Linux 12 (bookworm)"},
      {L"The \"Quoted\" Edition", L"The Quoted Edition"},
      {L"\"\"\"", L""},
      {L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.caption));
    script_.objects = {Win32Os(c.caption)};
    CZXOperatingSystemList list(Sources());
    ASSERT_GE(Refresh(list), 2);
    ASSERT_EQ(list.Count(), 1u);
    const OperatingSystemItem& item = list.Item(0);
    EXPECT_EQ(item.caption, c.caption);
    EXPECT_EQ(item.element_name, c.caption);
    EXPECT_EQ(item.description, c.caption);
    EXPECT_EQ(item.name, c.name);
    EXPECT_EQ(item.object_path, L"\\\\SRV1\\root\\QRT:" + zx::os::RelativePathOf(c.name, L"srv1"));
  }
}

TEST_F(OsListTest, OsTypeComesFromTheSystemsVersion) {
  struct Case {
    DWORD major, minor;  // 0.0: not simulated (the Linux system)
    WORD os_type;
  };
  const Case cases[] = {{0, 0, 36}, {6, 1, 103}, {6, 2, 18}, {6, 0, 77}, {5, 2, 70}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    if (c.major != 0) SimulateWindows(c.major, c.minor);
    CZXOperatingSystemList list(Sources());
    ASSERT_EQ(Refresh(list), 2);
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.Item(0).os_type, c.os_type);
  }
}

TEST_F(OsListTest, EveryInstanceIsAnItemInOrderAndNoneIsAnEmptyBuiltList) {
  script_.objects = {Win32Os(L"First"), Win32Os(L"Second")};
  CZXOperatingSystemList two(Sources());
  ASSERT_EQ(Refresh(two), 2);
  ASSERT_EQ(two.Count(), 2u);
  EXPECT_EQ(two.Item(0).name, L"First");
  EXPECT_EQ(two.Item(1).name, L"Second");

  script_.objects.clear();
  CZXOperatingSystemList none(Sources());
  EXPECT_EQ(Refresh(none), 2);
  EXPECT_EQ(none.Count(), 0u);
  EXPECT_TRUE(none.built());
}

// --- when the list is read again ------------------------------------------------------

TEST_F(OsListTest, ReadAgainSixtySecondsAfterTheLastRebuild) {
  struct Step {
    std::chrono::milliseconds advance;
    LONG generation;
    int queries;
  };
  using std::chrono::milliseconds;
  const Step steps[] = {
      {milliseconds(0), 2, 1},      {milliseconds(59000), 2, 1}, {milliseconds(999), 2, 1},
      {milliseconds(1), 3, 2},      {milliseconds(30000), 3, 2}, {milliseconds(30000), 4, 3},
      {milliseconds(120000), 5, 4},
  };
  CZXOperatingSystemList list(Sources());
  std::chrono::milliseconds at{0};
  for (const Step& step : steps) {
    Advance(step.advance);
    at += step.advance;
    SCOPED_TRACE(std::to_string(at.count()) + " ms");
    EXPECT_EQ(Refresh(list), step.generation);
    EXPECT_EQ(script_.queries, step.queries);
  }
}

TEST_F(OsListTest, TheTickCountWrappingIsNoRebuild) {
  // The 32-bit tick count wraps 30 seconds after the first read.
  Advance(std::chrono::milliseconds(0x100000000LL - 30000));
  CZXOperatingSystemList list(Sources());
  ASSERT_EQ(Refresh(list), 2);
  Advance(std::chrono::seconds(59));
  EXPECT_EQ(Refresh(list), 2);
  Advance(std::chrono::seconds(1));
  EXPECT_EQ(Refresh(list), 3);
}

// --- failures ---------------------------------------------------------------------------

TEST_F(OsListTest, AFailedRebuildAnswersZeroAndIsRetriedAtTheNextRefresh) {
  struct Case {
    const char* what;
    void (*breaks)(Script&);
  };
  static constexpr const wchar_t* kRead[] = {L"Caption",
                                             L"CurrentTimeZone",
                                             L"Distributed",
                                             L"InstallDate",
                                             L"FreePhysicalMemory",
                                             L"FreeSpaceInPagingFiles",
                                             L"FreeVirtualMemory",
                                             L"LastBootUpTime",
                                             L"SizeStoredInPagingFiles",
                                             L"TotalVirtualMemorySize",
                                             L"TotalVisibleMemorySize",
                                             L"Version"};
  std::vector<Case> cases = {
      {"the query fails", [](Script& s) { s.query_result = WBEM_E_FAILED; }},
      {"no computer name", [](Script& s) { s.computer_name_error = ERROR_NOT_ENOUGH_MEMORY; }},
      {"no server-qualified path", [](Script& s) { s.server_path = false; }},
      {"the second instance lacks a property",
       [](Script& s) {
         auto broken = Win32Os(L"Second");
         broken->FailGet(L"Version", WBEM_E_NOT_FOUND);
         s.objects.push_back(broken);
       }},
      {"Caption is NULL", [](Script& s) { s.objects[0]->Set(L"Caption", Null()); }},
      {"a datetime is not text",
       [](Script& s) { s.objects[0]->Set(L"InstallDate", Variant(20240115)); }},
  };
  for (const wchar_t* name : kRead) {
    SCOPED_TRACE(zx::text::ToUtf8(name));
    script_ = Script{};
    script_.objects = {Win32Os(L"Linux")};
    script_.objects[0]->FailGet(name, WBEM_E_NOT_FOUND);
    CZXOperatingSystemList list(Sources());
    EXPECT_EQ(Refresh(list), 0);
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_FALSE(list.built());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_ = Script{};
    script_.objects = {Win32Os(L"Linux")};
    c.breaks(script_);
    CZXOperatingSystemList list(Sources());
    EXPECT_EQ(Refresh(list), 0);
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_FALSE(list.built());
    EXPECT_EQ(Refresh(list), 0) << "retried at once: the list is not built";
    EXPECT_EQ(script_.queries, 2);

    script_ = Script{};
    script_.objects = {Win32Os(L"Linux")};
    EXPECT_EQ(Refresh(list), 4) << "never a generation handed out before";
    EXPECT_EQ(list.Count(), 1u);
  }
}

TEST_F(OsListTest, AListThatRecoversNeverRepeatsAGenerationOfBeforeTheFailure) {
  CZXOperatingSystemList list(Sources());
  ASSERT_EQ(Refresh(list), 2);
  script_.query_result = WBEM_E_FAILED;
  Advance(std::chrono::seconds(60));
  ASSERT_EQ(Refresh(list), 0);
  script_.query_result = WBEM_S_NO_ERROR;
  // A provider whose cache was built for generation 2 must not take the
  // new content for what it holds.
  EXPECT_EQ(Refresh(list), 4);
}

// --- the associations --------------------------------------------------------------------

TEST_F(OsListTest, AssociationsAreRebuiltWhenTheOperatingSystemIsAvailable) {
  CZXOperatingSystemList os(Sources());
  CZXRunningOSList running(os, &zx::os::MakeRunningOS, ComputerSystem());
  CZXInstalledOSList installed(os, &zx::os::MakeInstalledOS, ComputerSystem());

  ASSERT_EQ(Refresh(running), 2);
  ASSERT_EQ(Refresh(installed), 2);
  ASSERT_EQ(running.Count(), 1u);
  ASSERT_EQ(installed.Count(), 1u);
  const std::wstring os_path = [&] {
    zx::provider::ListLock lock(os);
    return os.Item(0).object_path;
  }();
  EXPECT_EQ(running.Item(0).antecedent, os_path);
  EXPECT_EQ(running.Item(0).dependent, kComputerSystemPath);
  EXPECT_EQ(installed.Item(0).group_component, kComputerSystemPath);
  EXPECT_EQ(installed.Item(0).part_component, os_path);
  EXPECT_TRUE(installed.Item(0).primary_os);

  // The operating-system list is not read again within the minute, yet
  // every refresh rebuilds the association.
  EXPECT_EQ(Refresh(running), 3);
  EXPECT_EQ(Refresh(running), 4);
  EXPECT_EQ(script_.queries, 1);

  script_.objects.clear();
  Advance(std::chrono::seconds(60));
  EXPECT_EQ(Refresh(installed), 3);
  EXPECT_EQ(installed.Count(), 0u) << "no operating system, no association";
}

TEST_F(OsListTest, AnUnreadableOperatingSystemLeavesTheAssociationAsItWas) {
  CZXOperatingSystemList os(Sources());
  CZXRunningOSList running(os, &zx::os::MakeRunningOS, ComputerSystem());

  script_.query_result = WBEM_E_FAILED;
  EXPECT_EQ(Refresh(running), 0) << "never built";
  EXPECT_EQ(running.Count(), 0u);

  script_.query_result = WBEM_S_NO_ERROR;
  ASSERT_EQ(Refresh(running), 2);
  script_.objects[0]->FailGet(L"Caption", WBEM_E_FAILED);
  Advance(std::chrono::seconds(60));
  EXPECT_EQ(Refresh(running), 2) << "unchanged";
  EXPECT_EQ(running.Count(), 1u);
  EXPECT_EQ(Refresh(running), 2) << "and again, while the list cannot be built";
}

TEST_F(OsListTest, WithoutTheComputerSystemPathTheAssociationCannotBeBuilt) {
  const std::pair<HRESULT, std::wstring> cases[] = {{WBEM_E_FAILED, L""}, {WBEM_S_NO_ERROR, L""}};
  for (const auto& [result, path] : cases) {
    script_.computer_system_result = result;
    script_.computer_system = path;
    CZXOperatingSystemList os(Sources());
    CZXInstalledOSList installed(os, &zx::os::MakeInstalledOS, ComputerSystem());
    EXPECT_EQ(Refresh(installed), 0);
    EXPECT_EQ(installed.Count(), 0u);

    script_.computer_system_result = WBEM_S_NO_ERROR;
    script_.computer_system = kComputerSystemPath;
    EXPECT_EQ(Refresh(installed), 3);
    EXPECT_EQ(installed.Count(), 1u);
  }
}

}  // namespace
