#include "server/service_endpoint.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <utility>

namespace zx::cimxml {

namespace {

using platform::ImpersonationLevel;

constexpr std::array<std::pair<std::string_view, ImpersonationLevel>, 4> kLevelNames = {{
    {"anonymous", ImpersonationLevel::kAnonymous},
    {"identify", ImpersonationLevel::kIdentify},
    {"impersonate", ImpersonationLevel::kImpersonate},
    {"delegate", ImpersonationLevel::kDelegate},
}};

}  // namespace

std::filesystem::path ServiceSocketPath(const std::filesystem::path& root) {
  return root / "run" / kServiceSocketName;
}

bool ServiceAnswers(const std::filesystem::path& socket_path) {
  const std::string text = socket_path.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (text.empty() || text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A listening socket takes the connection at once (it waits in the
  // backlog); nobody listening is ECONNREFUSED, a missing file ENOENT.
  const bool answers =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return answers;
}

std::string_view ImpersonationLevelName(ImpersonationLevel level) {
  for (const auto& [name, value] : kLevelNames) {
    if (value == level) return name;
  }
  return "impersonate";
}

std::optional<ImpersonationLevel> ParseImpersonationLevel(std::string_view name) {
  for (const auto& [text, value] : kLevelNames) {
    if (text == name) return value;
  }
  return std::nullopt;
}

ImpersonationLevel CarriedImpersonationLevel(std::optional<ImpersonationLevel> requested,
                                             ImpersonationLevel fallback,
                                             ImpersonationLevel ceiling) {
  const ImpersonationLevel wanted = requested.value_or(fallback);
  return static_cast<DWORD>(wanted) <= static_cast<DWORD>(ceiling) ? wanted : ceiling;
}

}  // namespace zx::cimxml
