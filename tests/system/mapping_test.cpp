// The tables the system providers apply, and the role values found in the
// registry, on their own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "compat/win32/registry.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "tests/support/scratch_dir.h"
#include "zxwmisys/system/computer_system.h"
#include "zxwmisys/system/owner_data.h"

namespace zx::system {
namespace {

TEST(HealthMapping, EveryStatusValueHasItsLevel) {
  // Index: the CIM OperationalStatus value (DSP1033); value: its level.
  const int expected[] = {2, 1, 0, 3, 3, 4, 4, 4, 1, 1, 3, 1, 2, 4, 4, 1, 4, 0, 1, 2, 2};
  for (WORD status = 0; status < std::size(expected); ++status) {
    EXPECT_EQ(HealthLevel(status), expected[status]) << status;
  }
  EXPECT_EQ(HealthLevel(0xFFFF), 2);
  EXPECT_EQ(GroupLevel({}), 2);
  EXPECT_EQ(GroupLevel({6, 2}), 4);  // element 0 decides
  EXPECT_EQ(GroupLevel({2, 6}), 0);
}

TEST(HealthMapping, LevelsGiveStatusTextAndHealthState) {
  const struct {
    int level;
    WORD status;
    UINT text;
    WORD health;
  } rows[] = {{0, 2, 124, 5}, {1, 1, 141, 0}, {2, 0, 142, 0}, {3, 3, 143, 10}, {4, 6, 144, 20}};
  for (const auto& row : rows) {
    const HealthResult result = HealthResultForLevel(row.level);
    EXPECT_EQ(result.operational_status, row.status) << row.level;
    EXPECT_EQ(result.text_id, row.text) << row.level;
    EXPECT_EQ(result.health_state, row.health) << row.level;
  }
}

TEST(LightMapping, LocationIndicatorToLightState) {
  const std::pair<DWORD, DWORD> rows[] = {{2, 1},   {3, 2},   {5, 4},   {0, 255},
                                          {1, 255}, {4, 255}, {6, 255}, {0xFFFFFFFF, 255}};
  for (const auto& [indicator, state] : rows) {
    EXPECT_EQ(LightStateForLocationIndicator(indicator), state) << indicator;
  }
}

class RoleValues : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("zxroles");
    root_ = scratch_->path();
    zx::platform::CloseRegistryConnections();
    zx::platform::SetStateRoot(root_);
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kOwnerDataKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_WRITE, nullptr, &key_, nullptr),
        ERROR_SUCCESS);
  }
  void TearDown() override {
    RegCloseKey(key_);
    zx::platform::CloseRegistryConnections();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void Set(const wchar_t* name) { ASSERT_EQ(WriteOwnerString(key_, name, name), ERROR_SUCCESS); }
  std::vector<std::wstring> Names(DWORD first, DWORD limit) {
    std::vector<std::wstring> names;
    for (const RoleValue& role : FindRoleValues(key_, first, limit)) names.push_back(role.name);
    return names;
  }

  std::optional<::zx::test::ScratchDir> scratch_;

  std::filesystem::path root_;
  HKEY key_ = nullptr;
};

TEST_F(RoleValues, FoundAsTheIndexLoopWouldFindThem) {
  for (const wchar_t* name : {L"Roles_10", L"Roles_2", L"ROLES_0", L"Roles_01", L"Roles_",
                              L"Roles_x", L"Roles_-1", L"Roles_2147483648", L"PrimaryOwnerName"}) {
    Set(name);
  }
  // In index order; names that "Roles_%d" never writes are not roles.
  EXPECT_EQ(Names(0, 11), (std::vector<std::wstring>{L"ROLES_0", L"Roles_2", L"Roles_10"}));
  EXPECT_EQ(Names(1, 10), std::vector<std::wstring>{L"Roles_2"});
  EXPECT_TRUE(Names(3, 3).empty());
  // A count of any size costs only the values that are there.
  EXPECT_EQ(Names(0, 0xFFFFFFFF).size(), 3u);
}

TEST_F(RoleValues, OwnerStringsMustBeWellFormed) {
  const auto set_raw = [&](const wchar_t* name, DWORD type, std::vector<BYTE> data) {
    ASSERT_EQ(RegSetValueExW(key_, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  };
  std::vector<BYTE> good = zx::platform::RegistryStringBytes(L"Ops");
  std::vector<BYTE> unterminated(good.begin(), good.end() - 2);
  std::vector<BYTE> odd = good;
  odd.push_back(0);
  set_raw(L"Sz", REG_SZ, good);
  set_raw(L"Expand", REG_EXPAND_SZ, zx::platform::RegistryStringBytes(L"%TEMP%"));
  set_raw(L"Number", REG_DWORD, {1, 0, 0, 0});
  set_raw(L"Multi", REG_MULTI_SZ, zx::platform::RegistryMultiStringBytes({L"a"}));
  set_raw(L"Unterminated", REG_SZ, unterminated);
  set_raw(L"Odd", REG_SZ, odd);
  set_raw(L"Empty", REG_SZ, {});
  const struct {
    const wchar_t* name;
    bool accepted;
    std::wstring text;
  } rows[] = {{L"Sz", true, L"Ops"},  {L"Expand", true, L"%TEMP%"},  {L"Number", false, L""},
              {L"Multi", false, L""}, {L"Unterminated", false, L""}, {L"Odd", false, L""},
              {L"Empty", false, L""}, {L"Missing", false, L""}};
  for (const auto& row : rows) {
    std::wstring text;
    EXPECT_EQ(ReadOwnerString(key_, row.name, &text), row.accepted) << zx::text::ToUtf8(row.name);
    EXPECT_EQ(text, row.text) << zx::text::ToUtf8(row.name);
  }
}

}  // namespace
}  // namespace zx::system
