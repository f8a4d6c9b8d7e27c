#include "cimom/rights.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "compat/com/hresult.h"
#include "tests/support/scratch_dir.h"

namespace zx::rights {
namespace {

using platform::ImpersonationLevel;

TEST(CimRights, ParseErrorsNameTheLine) {
  const struct {
    const char* text;
    const char* where;
  } cases[] = {
      {"root\\QRT alice", "line 1"},  {"# c\n\nroot\\QRT alice read,fly", "line 3"},
      {"admin-group", "line 1"},      {"root\\\\QRT alice read", "line 1"},
      {"root\\QRT @ read", "line 1"},
  };
  for (const auto& c : cases) {
    Policy policy;
    std::string error;
    EXPECT_FALSE(Policy::Parse(c.text, &policy, &error)) << c.text;
    EXPECT_NE(error.find(c.where), std::string::npos) << error;
  }
}

// Users and groups every Debian system has: root (uid 0), daemon in group
// daemon, nobody in group nogroup.
TEST(CimRights, RulesDefaultsAndCeilings) {
  constexpr unsigned kRwx = kRead | kWrite | kExecute;
  Policy policy;
  std::string error;
  ASSERT_TRUE(
      Policy::Parse("admin-group daemon\n"
                    "root/QRT      nobody   read,write\n"
                    "root\\QRT     *        execute\n"
                    "root\\CIMv2   nobody   none\n"
                    "ROOT\\wmi     @nogroup all\n",
                    &policy, &error))
      << error;
  const struct {
    const wchar_t* user;
    bool authenticated;
    const wchar_t* ns;
    unsigned expected;
  } cases[] = {
      {L"root", true, L"root\\CIMv2", kAll},             // root holds everything
      {L"daemon", true, L"root\\CIMv2", kAll},           // the admin group too
      {L"nobody", true, L"root\\QRT", kRwx},             // own rule plus "*"
      {L"nobody", true, L"root\\qrt\\TestEvent", kRwx},  // inherited from the parent
      {L"alice", true, L"root\\QRT", kExecute},          // only "*" applies
      {L"nobody", true, L"root\\CIMv2", kNone},          // denied outright
      {L"alice", true, L"root\\CIMv2", kNone},           // rules exist, none for her
      {L"nobody", true, L"root\\wmi", kAll},             // through the group
      {L"alice", true, L"root", kRead},                  // no rules: everyone reads
      {L"root", false, L"root\\QRT", kNone},  // anonymous: "*" gives execute, capped to read
      {L"", false, L"root", kRead},           // anonymous reads by default
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy.RightsOf(c.user, c.authenticated, c.ns), c.expected)
        << std::string(c.user, c.user + wcslen(c.user)) << " in "
        << std::string(c.ns, c.ns + wcslen(c.ns));
  }
}

// The metrics right stands beside the namespace rights: reading grants no
// metrics, metrics grant no reading, and neither the default policy nor a
// rule gives it to a client without credentials.
TEST(CimRights, MetricsIsARightOfItsOwn) {
  Policy granted;
  std::string error;
  ASSERT_TRUE(Policy::Parse("root nobody metrics\nroot * read\nroot\\wmi nobody metrics\n",
                            &granted, &error))
      << error;
  const Policy none;
  const struct {
    const Policy* policy;
    const wchar_t* user;
    bool authenticated;
    const wchar_t* ns;
    unsigned expected;
  } cases[] = {
      {&granted, L"nobody", true, L"root\\QRT", kRead | kMetrics},
      {&granted, L"alice", true, L"root\\QRT", kRead},
      {&granted, L"nobody", false, L"root\\QRT", kRead},
      {&granted, L"nobody", true, L"root\\wmi", kMetrics},  // root\wmi's own rules decide
      {&none, L"alice", true, L"root\\QRT", kRead},
      {&none, L"root", true, L"root\\QRT", kAll},  // kAll includes metrics
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.policy->RightsOf(c.user, c.authenticated, c.ns), c.expected)
        << std::string(c.user, c.user + wcslen(c.user)) << " in "
        << std::string(c.ns, c.ns + wcslen(c.ns));
  }
}

TEST(CimRights, CheckReadsTheFileAgainWhenItChanges) {
  const ::zx::test::ScratchDir scratch("zxcimd-rights");
  const std::filesystem::path& dir = scratch.path();
  const auto file = dir / "rights";
  platform::CallContext alice{L"alice", true, ImpersonationLevel::kImpersonate};
  // The level is the providers' business, not the rights': an identify-level
  // client holds what its user holds.
  platform::CallContext identified{L"alice", true, ImpersonationLevel::kIdentify};
  // No file: everyone reads, nobody else writes.
  EXPECT_EQ(CheckAccess(file, L"root\\QRT", kRead, alice), WBEM_S_NO_ERROR);
  EXPECT_EQ(CheckAccess(file, L"root\\QRT", kWrite, alice), WBEM_E_ACCESS_DENIED);
  std::ofstream(file) << "root\\QRT alice read,write\n";
  EXPECT_EQ(CheckAccess(file, L"root\\QRT", kWrite, alice), WBEM_S_NO_ERROR);
  EXPECT_EQ(CheckAccess(file, L"root\\QRT", kWrite, identified), WBEM_S_NO_ERROR);
  EXPECT_EQ(CheckAccess(file, L"root\\QRT", kExecute, alice), WBEM_E_ACCESS_DENIED);
  // A file that does not parse refuses everyone but root.
  std::ofstream(file) << "root\\QRT alice readwrite-and-more\n";
  EXPECT_EQ(CheckAccess(file, L"root\\QRT", kRead, alice), WBEM_E_ACCESS_DENIED);
  platform::CallContext root{L"root", true, ImpersonationLevel::kImpersonate};
  EXPECT_EQ(CheckAccess(file, L"root\\QRT", kWrite, root), WBEM_S_NO_ERROR);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zx::rights
