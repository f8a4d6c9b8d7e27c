// The object manager service of a state root: where zxcimd listens for the
// clients on the same host, and what such a client tells it besides the
// request.
//
// The service listens on the local (Unix-domain) socket
// "<root>/run/zxcimd.sock". A client there is known by its process's
// credentials; it states the impersonation level it allows in one request
// header, and the service takes it as stated (a client can only lower what
// the service may do on its behalf), never above the ceiling the client's
// authentication gives.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "compat/win32/security.h"

namespace zx::cimxml {

inline constexpr char kServiceSocketName[] = "zxcimd.sock";

// The request header that carries the client's impersonation level, with
// one of the names below as its value.
inline constexpr char kImpersonationHeader[] = "ZX-Impersonation-Level";

// "<root>/run/zxcimd.sock".
std::filesystem::path ServiceSocketPath(const std::filesystem::path& root);

// Whether a server accepts connections on `socket` at this moment: false
// for a missing path, a socket file that no process listens on (left by a
// server that is gone), a path too long for a socket address, or a socket
// the caller may not connect to.
bool ServiceAnswers(const std::filesystem::path& socket);

// "anonymous", "identify", "impersonate", "delegate".
std::string_view ImpersonationLevelName(platform::ImpersonationLevel level);
// The level of one of those names (case as written); nullopt otherwise.
std::optional<platform::ImpersonationLevel> ParseImpersonationLevel(std::string_view name);

// The level a request runs at: `requested` when the client stated one (the
// level of `fallback` when it did not), never above `ceiling`.
platform::ImpersonationLevel CarriedImpersonationLevel(
    std::optional<platform::ImpersonationLevel> requested, platform::ImpersonationLevel fallback,
    platform::ImpersonationLevel ceiling);

}  // namespace zx::cimxml
