// Shutting the machine down or restarting it on request.
//
// A request passes three checks, in this order:
//  - its arguments: the time-out is at most MAX_SHUTDOWN_TIMEOUT seconds
//    (else ERROR_INVALID_PARAMETER); the machine is this computer (null,
//    empty, ".", "localhost" or one of its names, with or without "\\"):
//    other machines cannot be reached from here (ERROR_BAD_NETPATH);
//  - the shutdown right of the identity in force on the thread (see
//    security.h): the client while impersonating, else the process's user.
//    The right is held by the superuser and by members of the group named by
//    the REG_SZ "ShutdownGroup" under HKLM\<kSimulationKey>; a client that
//    is unauthenticated or allows less than impersonation holds nothing.
//    Without it: ERROR_ACCESS_DENIED;
//  - the backend, chosen by the REG_SZ "ShutdownBackend" under
//    HKLM\<kSimulationKey>: absent (or not a string) or "simulated" → the
//    simulated backend; "systemd" → the real one; anything else fails with
//    ERROR_NOT_SUPPORTED. The real backend is never chosen by default.
//
// The simulated backend appends one JSON line per accepted request to
// <root>/log/shutdown-requests.jsonl (a folder that a simulated reboot
// keeps, so the history survives it) and does nothing else:
//   {"time":"2011-03-15T13:05:00.000Z","machine":"","message":"...",
//    "timeout":30,"force":true,"reboot":true,"reason":0,"user":"root",
//    "authenticated":true,"impersonating":true,"impersonation_level":3,
//    "backend":"simulated"}
// (time in UTC from the platform clock; impersonation_level 0 when the
// thread acts as itself). A line that cannot be written fails the request
// with ERROR_WRITE_FAULT.
//
// The real backend asks systemd: for a time-out of N > 0 seconds
//   systemd-run --quiet --collect --on-active=Ns --timer-property=AccuracySec=1s
//               --description=<message> systemctl reboot|poweroff [-i]
// and for 0 `systemctl reboot|poweroff [-i]` at once; "-i" (ignore
// inhibitors) when applications are to be closed without asking. A command
// that cannot be started fails with ERROR_NOT_SUPPORTED, one that exits
// non-zero with ERROR_GEN_FAILURE; an accepted request is also recorded as
// above, with "backend":"systemd".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "compat/com/types.h"

inline constexpr DWORD MAX_SHUTDOWN_TIMEOUT = 10 * 365 * 24 * 60 * 60;

BOOL InitiateSystemShutdownW(LPWSTR lpMachineName, LPWSTR lpMessage, DWORD dwTimeout,
                             BOOL bForceAppsClosed, BOOL bRebootAfterShutdown);
BOOL InitiateSystemShutdownExW(LPWSTR lpMachineName, LPWSTR lpMessage, DWORD dwTimeout,
                               BOOL bForceAppsClosed, BOOL bRebootAfterShutdown, DWORD dwReason);

namespace zx::platform {

enum class ShutdownBackend { kSimulated, kSystemd };

// The backend the settings choose; nullopt for a setting naming no backend.
std::optional<ShutdownBackend> SelectedShutdownBackend();

// Whether the identity in force on the calling thread holds the right.
bool HoldsShutdownRight();

struct ShutdownRequest {
  std::wstring time;  // as recorded: UTC, ISO 8601 with milliseconds
  std::wstring machine;
  std::wstring message;
  DWORD timeout_seconds = 0;
  bool force = false;
  bool reboot = false;
  DWORD reason = 0;
  std::wstring user;
  bool authenticated = false;
  bool impersonating = false;
  DWORD impersonation_level = 0;
  std::wstring backend;
};

struct ShutdownRecords {
  std::vector<ShutdownRequest> requests;  // oldest first
  std::size_t unreadable_lines = 0;       // lines that are not a request record
};

std::filesystem::path ShutdownRequestsPath();

// The recorded requests of the state root (none when nothing was recorded).
ShutdownRecords ReadShutdownRequests();

// Runs a command of the real backend and returns its exit status (-1 when
// it cannot be started). Tests replace it; an empty function restores the
// default, which starts the program from PATH and waits for it.
using ShutdownCommandRunner = std::function<int(const std::vector<std::string>& argv)>;
ShutdownCommandRunner SetShutdownCommandRunner(ShutdownCommandRunner runner);

}  // namespace zx::platform
