#include "compat/win32/shutdown.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "compat/win32/clock.h"
#include "compat/win32/errors.h"
#include "compat/win32/identity.h"
#include "compat/win32/security.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "compat/win32/time.h"

extern char** environ;

namespace {

using nlohmann::json;

int RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::mutex& RunnerMutex() {
  static std::mutex mutex;
  return mutex;
}

zx::platform::ShutdownCommandRunner& Runner() {
  static zx::platform::ShutdownCommandRunner runner = RunCommand;
  return runner;
}

std::string NowText() {
  const auto st = zx::platform::ToSystemTime(zx::platform::CurrentClock().Now());
  if (!st) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", st->wYear, st->wMonth,
                st->wDay, st->wHour, st->wMinute, st->wSecond, st->wMilliseconds);
  return text;
}

std::vector<std::string> SystemdCommand(const std::string& message, DWORD timeout, bool force,
                                        bool reboot) {
  std::vector<std::string> argv;
  if (timeout > 0) {
    argv = {"systemd-run",
            "--quiet",
            "--collect",
            "--on-active=" + std::to_string(timeout) + "s",
            "--timer-property=AccuracySec=1s",
            "--description=" + (message.empty() ? std::string("shutdown request") : message)};
  }
  argv.push_back("systemctl");
  argv.push_back(reboot ? "reboot" : "poweroff");
  if (force) argv.push_back("-i");
  return argv;
}

// Appends one line under an exclusive lock, so that lines of several
// processes never interleave.
bool AppendLine(const std::string& line) {
  const auto path = zx::platform::ShutdownRequestsPath();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = flock(fd, LOCK_EX) == 0;
  const std::string data = line + "\n";
  std::size_t done = 0;
  while (ok && done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return ok;
}

std::wstring Text(LPCWSTR text) { return text != nullptr ? std::wstring(text) : std::wstring(); }

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL Shutdown(LPCWSTR machine, LPCWSTR message, DWORD timeout, BOOL force, BOOL reboot,
              DWORD reason) {
  using namespace zx::platform;
  if (timeout > MAX_SHUTDOWN_TIMEOUT) return Fail(ERROR_INVALID_PARAMETER);
  if (!IsLocalMachineName(Text(machine))) return Fail(ERROR_BAD_NETPATH);
  if (!HoldsShutdownRight()) return Fail(ERROR_ACCESS_DENIED);
  const auto backend = SelectedShutdownBackend();
  if (!backend) return Fail(ERROR_NOT_SUPPORTED);

  if (*backend == ShutdownBackend::kSystemd) {
    ShutdownCommandRunner runner;
    {
      std::lock_guard lock(RunnerMutex());
      runner = Runner();
    }
    const int status =
        runner(SystemdCommand(zx::text::ToUtf8(Text(message)), timeout, force != 0, reboot != 0));
    if (status < 0) return Fail(ERROR_NOT_SUPPORTED);
    if (status != 0) return Fail(ERROR_GEN_FAILURE);
  }

  const Identity id = EffectiveIdentity();
  const json record = {
      {"time", NowText()},
      {"machine", zx::text::ToUtf8(Text(machine))},
      {"message", zx::text::ToUtf8(Text(message))},
      {"timeout", timeout},
      {"force", force != 0},
      {"reboot", reboot != 0},
      {"reason", reason},
      {"user", zx::text::ToUtf8(id.user)},
      {"authenticated", id.authenticated},
      {"impersonating", id.impersonating},
      {"impersonation_level", id.impersonating ? static_cast<DWORD>(id.level) : 0},
      {"backend", *backend == ShutdownBackend::kSystemd ? "systemd" : "simulated"},
  };
  const bool recorded = AppendLine(record.dump(-1, ' ', false, json::error_handler_t::replace));
  // A scheduled real shutdown stands even when its record cannot be written.
  if (!recorded && *backend == ShutdownBackend::kSimulated) return Fail(ERROR_WRITE_FAULT);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

BOOL InitiateSystemShutdownW(LPWSTR lpMachineName, LPWSTR lpMessage, DWORD dwTimeout,
                             BOOL bForceAppsClosed, BOOL bRebootAfterShutdown) {
  return InitiateSystemShutdownExW(lpMachineName, lpMessage, dwTimeout, bForceAppsClosed,
                                   bRebootAfterShutdown, 0);
}

BOOL InitiateSystemShutdownExW(LPWSTR lpMachineName, LPWSTR lpMessage, DWORD dwTimeout,
                               BOOL bForceAppsClosed, BOOL bRebootAfterShutdown, DWORD dwReason) {
  try {
    return Shutdown(lpMachineName, lpMessage, dwTimeout, bForceAppsClosed, bRebootAfterShutdown,
                    dwReason);
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  } catch (const std::exception&) {
    return Fail(ERROR_GEN_FAILURE);
  }
}

namespace zx::platform {

std::optional<ShutdownBackend> SelectedShutdownBackend() {
  const auto setting = ReadMachineString(kSimulationKey, L"ShutdownBackend");
  if (!setting || zx::text::EqualsIgnoreCase(*setting, L"simulated")) {
    return ShutdownBackend::kSimulated;
  }
  if (zx::text::EqualsIgnoreCase(*setting, L"systemd")) return ShutdownBackend::kSystemd;
  return std::nullopt;
}

bool HoldsShutdownRight() {
  const Identity id = EffectiveIdentity();
  if (!id.MayAct()) return false;
  if (id.impersonating ? IsSuperUser(id.user) : geteuid() == 0) return true;
  const auto group = ReadMachineString(kSimulationKey, L"ShutdownGroup");
  return group && !group->empty() && IsMemberOfGroup(id.user, *group);
}

std::filesystem::path ShutdownRequestsPath() {
  return StateRoot() / "log" / "shutdown-requests.jsonl";
}

ShutdownRecords ReadShutdownRequests() {
  ShutdownRecords records;
  std::ifstream in(ShutdownRequestsPath());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const json j = json::parse(line, nullptr, false);
    try {
      if (!j.is_object()) throw std::invalid_argument("not an object");
      ShutdownRequest r;
      r.time = zx::text::FromUtf8(j.at("time").get<std::string>());
      r.machine = zx::text::FromUtf8(j.at("machine").get<std::string>());
      r.message = zx::text::FromUtf8(j.at("message").get<std::string>());
      r.timeout_seconds = j.at("timeout").get<DWORD>();
      r.force = j.at("force").get<bool>();
      r.reboot = j.at("reboot").get<bool>();
      r.reason = j.value("reason", DWORD{0});
      r.user = zx::text::FromUtf8(j.at("user").get<std::string>());
      r.authenticated = j.value("authenticated", false);
      r.impersonating = j.value("impersonating", false);
      r.impersonation_level = j.value("impersonation_level", DWORD{0});
      r.backend = zx::text::FromUtf8(j.value("backend", std::string("simulated")));
      records.requests.push_back(std::move(r));
    } catch (const std::exception&) {
      ++records.unreadable_lines;
    }
  }
  return records;
}

ShutdownCommandRunner SetShutdownCommandRunner(ShutdownCommandRunner runner) {
  std::lock_guard lock(RunnerMutex());
  if (!runner) runner = RunCommand;
  std::swap(runner, Runner());
  return runner;
}

}  // namespace zx::platform
