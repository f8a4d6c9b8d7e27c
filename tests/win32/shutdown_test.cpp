/*
 * Drives shutdown requests against a private state root, a fixed clock and a command runner that
 * records instead of running, so no test can take the machine down. Tests put an identity in force
 * with a ScopedCallContext followed by CoImpersonateClient, then send requests through the
 * fixture's Request. The outcome is checked in three places: the return value with the last error,
 * the records read back by ReadShutdownRequests, and the argument lists gathered in commands_.
 * Registry values under kSimulationKey pick the backend and the group that may shut down.
 */
#include "compat/win32/shutdown.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compat/com/hresult.h"
#include "compat/win32/clock.h"
#include "compat/win32/errors.h"
#include "compat/win32/identity.h"
#include "compat/win32/registry.h"
#include "compat/win32/security.h"
#include "compat/win32/text.h"
#include "compat/win32/time.h"
#include "tests/win32/temp_root.h"

namespace {

using zx::platform::CallContext;
using zx::platform::ImpersonationLevel;

// An ASSERT that fails here returns from this helper only; the calling test goes on, so a bad
// registry write shows up as a failure followed by odd results further down.
void SetString(const std::wstring& key, const wchar_t* name, const std::wstring& text) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  // The registry sizes data in bytes, not characters, so the length comes from the converted bytes
  // and not from text.size().
  const auto bytes = zx::platform::RegistryStringBytes(text);
  ASSERT_EQ(RegSetValueExW(h, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
  RegCloseKey(h);
}

// A fresh root, a fixed clock, and a command runner that records what the
// real backend would have run.
class ShutdownTest : public testing::Test {
 protected:
  // The members are already constructed when this runs, so root_ has switched the state root
  // before the first registry write below.
  void SetUp() override {
    // The third field is the day of the week: 2 is Tuesday and 15 is the day, giving 2011-03-15
    // 13:05:00.000, the time the log test expects.
    SYSTEMTIME now{2011, 3, 2, 15, 13, 5, 0, 0};
    zx::platform::InstallClock(
        std::make_shared<zx::platform::ManualClock>(*zx::platform::FromSystemTime(now)));
    // exit_status_ is read when a command is run, not when the runner is installed, so a test can
    // change the outcome between two requests.
    zx::platform::SetShutdownCommandRunner([this](const std::vector<std::string>& argv) {
      commands_.push_back(argv);
      return exit_status_;
    });
    // These two values give the local machine its names, web01 and web01.example.com, which the
    // machine name checks depend on.
    SetString(zx::platform::kTcpipParametersKey, L"Hostname", L"web01");
    SetString(zx::platform::kTcpipParametersKey, L"Domain", L"example.com");
  }
  // The runner holds a pointer to this fixture, so it has to be dropped while commands_ still
  // exists.
  void TearDown() override {
    zx::platform::SetShutdownCommandRunner(nullptr);
    zx::platform::InstallClock(nullptr);
  }

  // The power-management service's request: local machine, 30 s, force.
  BOOL Request(const wchar_t* machine = nullptr, BOOL reboot = TRUE, DWORD timeout = 30) {
    // The API takes writable strings, hence the local copies. A null machine is passed on as null
    // and not as an empty string, so both spellings of "local" can be tested.
    std::wstring text = message_;
    std::wstring where = machine != nullptr ? machine : L"";
    return InitiateSystemShutdownW(machine != nullptr ? where.data() : nullptr, text.data(),
                                   timeout, TRUE, reboot);
  }

  zx::test::TempRoot root_;
  std::wstring message_ = L"ZX WBEM Power Management Service initiated shutdown/reboot.";
  std::vector<std::vector<std::string>> commands_;
  // What the recorder reports for a command: 0 lets the request succeed, 1 leads to
  // ERROR_GEN_FAILURE and -1 to ERROR_NOT_SUPPORTED.
  int exit_status_ = 0;
};

// The group's name differs between systems, so it is looked up; nullopt, for a missing user or
// group entry, lets the caller skip.
std::optional<std::wstring> PrimaryGroupOfNobody() {
  const passwd* pw = getpwnam("nobody");
  if (pw == nullptr) return std::nullopt;
  const group* gr = getgrgid(pw->pw_gid);
  if (gr == nullptr) return std::nullopt;
  return zx::text::FromUtf8(gr->gr_name);
}

TEST_F(ShutdownTest, GateOnTheIdentityInForce) {
  const auto nobody_group = PrimaryGroupOfNobody();
  if (!nobody_group) GTEST_SKIP() << "no user 'nobody' here";
  struct Case {
    const wchar_t* user;
    ImpersonationLevel level;
    bool authenticated;
    std::wstring group;  // ShutdownGroup, empty: not set
    bool allowed;
  };
  // To pass, a caller must be authenticated, known to the system and at kImpersonate or kDelegate,
  // and must be root or belong to the configured group. The group does not make up for an unknown
  // user, as the last row shows.
  const std::vector<Case> cases = {
      {L"root", ImpersonationLevel::kImpersonate, true, L"", true},
      {L"root", ImpersonationLevel::kDelegate, true, L"", true},
      {L"root", ImpersonationLevel::kIdentify, true, L"", false},
      {L"root", ImpersonationLevel::kAnonymous, true, L"", false},
      {L"root", ImpersonationLevel::kImpersonate, false, L"", false},
      {L"nobody", ImpersonationLevel::kImpersonate, true, L"", false},
      {L"nobody", ImpersonationLevel::kImpersonate, true, *nobody_group, true},
      {L"nobody", ImpersonationLevel::kImpersonate, true, L"root", false},
      {L"nobody", ImpersonationLevel::kImpersonate, true, L"no-such-group-zx", false},
      {L"no-such-user-zx", ImpersonationLevel::kDelegate, true, *nobody_group, false},
  };
  // The log grows across the loop, so its size must equal the running count: 2 after the second
  // row, 3 from the seventh on. A denied request that left a record would break this.
  std::size_t allowed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << zx::text::ToUtf8(c.user) << " level " << static_cast<int>(c.level) << " group "
                 << zx::text::ToUtf8(c.group));
    // Written for every row, even when empty, so that the group of the row before does not carry
    // over.
    SetString(zx::platform::kSimulationKey, L"ShutdownGroup", c.group);
    zx::platform::ScopedCallContext call(CallContext{c.user, c.authenticated, c.level});
    ASSERT_EQ(CoImpersonateClient(), S_OK);
    // Clears any older code, so that ERROR_ACCESS_DENIED can only come from the request.
    SetLastError(0);
    EXPECT_EQ(Request(), c.allowed ? TRUE : FALSE);
    if (!c.allowed) {
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    allowed += c.allowed ? 1 : 0;
    EXPECT_EQ(zx::platform::ReadShutdownRequests().requests.size(), allowed);
  }
  EXPECT_TRUE(commands_.empty());  // simulated: nothing is run
}

// Both checks compare with geteuid, so the test holds for root and for an ordinary user.
TEST_F(ShutdownTest, ProcessIdentityWithoutImpersonation) {
  // The process acts as itself: only the superuser holds the right unless
  // a group is configured.
  EXPECT_EQ(Request() == TRUE, geteuid() == 0);
  EXPECT_EQ(zx::platform::HoldsShutdownRight(), geteuid() == 0);
}

TEST_F(ShutdownTest, RecordsEachRequestAsOneLine) {
  zx::platform::ScopedCallContext call(
      CallContext{L"root", true, ImpersonationLevel::kImpersonate});
  ASSERT_EQ(CoImpersonateClient(), S_OK);
  ASSERT_TRUE(Request());
  // Matches the host name web01 in spite of its case and leading backslashes; the record keeps the
  // spelling the caller used.
  std::wstring machine = L"\\\\WEB01";
  ASSERT_TRUE(InitiateSystemShutdownExW(machine.data(), nullptr, 0, FALSE, FALSE, 0x80020002));

  const auto records = zx::platform::ReadShutdownRequests();
  ASSERT_EQ(records.requests.size(), 2u);
  EXPECT_EQ(records.unreadable_lines, 0u);
  const auto& first = records.requests[0];
  EXPECT_EQ(first.time, L"2011-03-15T13:05:00.000Z");
  EXPECT_EQ(first.machine, L"");
  EXPECT_EQ(first.message, message_);
  EXPECT_EQ(first.timeout_seconds, 30u);
  EXPECT_TRUE(first.force);
  EXPECT_TRUE(first.reboot);
  EXPECT_EQ(first.reason, 0u);
  EXPECT_EQ(first.user, L"root");
  EXPECT_TRUE(first.authenticated);
  EXPECT_TRUE(first.impersonating);
  EXPECT_EQ(first.impersonation_level, 3u);
  EXPECT_EQ(first.backend, L"simulated");
  const auto& second = records.requests[1];
  EXPECT_EQ(second.machine, L"\\\\WEB01");
  EXPECT_EQ(second.message, L"");
  EXPECT_FALSE(second.force);
  EXPECT_FALSE(second.reboot);
  EXPECT_EQ(second.reason, 0x80020002u);

  // A damaged line is counted, not fatal; the others still read.
  {
    // Append mode keeps the two good records, and the end of the block closes the stream, so the
    // new lines are on disk before the next read.
    std::ofstream out(zx::platform::ShutdownRequestsPath(), std::ios::app);
    out << "{\"time\": 5\n"
        << "not json\n";
  }
  const auto again = zx::platform::ReadShutdownRequests();
  EXPECT_EQ(again.requests.size(), 2u);
  EXPECT_EQ(again.unreadable_lines, 2u);
}

// The caller holds the right here, so the refusals come from the arguments. The longest time-out
// is inclusive: MAX_SHUTDOWN_TIMEOUT passes and one more fails.
TEST_F(ShutdownTest, RefusesOtherMachinesAndBadTimeOuts) {
  zx::platform::ScopedCallContext call(CallContext{L"root", true, ImpersonationLevel::kDelegate});
  ASSERT_EQ(CoImpersonateClient(), S_OK);
  SetLastError(0);
  EXPECT_FALSE(Request(L"\\\\otherhost"));
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
  SetLastError(0);
  EXPECT_FALSE(Request(nullptr, TRUE, MAX_SHUTDOWN_TIMEOUT + 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(zx::platform::ReadShutdownRequests().requests.empty());
  for (const wchar_t* local : {L"", L".", L"web01.example.com", L"\\\\localhost"}) {
    EXPECT_TRUE(Request(local)) << zx::text::ToUtf8(local);
  }
  EXPECT_TRUE(Request(nullptr, TRUE, MAX_SHUTDOWN_TIMEOUT));
}

TEST_F(ShutdownTest, RealBackendOnlyWhenConfigured) {
  zx::platform::ScopedCallContext call(
      CallContext{L"root", true, ImpersonationLevel::kImpersonate});
  ASSERT_EQ(CoImpersonateClient(), S_OK);
  EXPECT_EQ(zx::platform::SelectedShutdownBackend(), zx::platform::ShutdownBackend::kSimulated);
  ASSERT_TRUE(Request());
  EXPECT_TRUE(commands_.empty());

  SetString(zx::platform::kSimulationKey, L"ShutdownBackend", L"Systemd");
  EXPECT_EQ(zx::platform::SelectedShutdownBackend(), zx::platform::ShutdownBackend::kSystemd);
  ASSERT_TRUE(Request());
  ASSERT_TRUE(Request(nullptr, FALSE, 0));
  // A time-out of 30 becomes a systemd-run timer around the reboot command; with 0 and no reboot,
  // systemctl poweroff is run directly, without timer or description.
  const std::vector<std::vector<std::string>> expected = {
      {"systemd-run", "--quiet", "--collect", "--on-active=30s", "--timer-property=AccuracySec=1s",
       "--description=ZX WBEM Power Management Service initiated shutdown/reboot.", "systemctl",
       "reboot", "-i"},
      {"systemctl", "poweroff", "-i"},
  };
  EXPECT_EQ(commands_, expected);
  auto records = zx::platform::ReadShutdownRequests().requests;
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].backend, L"systemd");

  exit_status_ = 1;
  SetLastError(0);
  EXPECT_FALSE(Request());
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  exit_status_ = -1;
  EXPECT_FALSE(Request());
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(zx::platform::ReadShutdownRequests().requests.size(), 3u);  // failures not recorded

  // The recorder also kept the two failed attempts, so the list is emptied before checking that an
  // unknown backend runs nothing.
  commands_.clear();
  SetString(zx::platform::kSimulationKey, L"ShutdownBackend", L"halt-now");
  EXPECT_EQ(zx::platform::SelectedShutdownBackend(), std::nullopt);
  SetLastError(0);
  EXPECT_FALSE(Request());
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(commands_.empty());
}

}  // namespace
