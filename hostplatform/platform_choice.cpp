#include "hostplatform/platform_choice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace zx::hostplatform {
namespace {

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

template <typename T>
bool ParseUnsigned(std::string_view text, T min, T max, T& out) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (value < min || value > max) return false;
  out = static_cast<T>(value);
  return true;
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = Trim(text.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

constexpr std::string_view kWorkarounds[] = {
    "authcap",         "intel20", "supermicro20", "sun20", "opensesspriv", "integritycheckvalue",
    "nochecksumcheck",
};

}  // namespace

bool IsIpmiWorkaround(std::string_view name) {
  for (const auto known : kWorkarounds) {
    if (known == name) return true;
  }
  return false;
}

std::string IpmiWorkaroundNames() {
  std::string names;
  for (const auto known : kWorkarounds) {
    if (!names.empty()) names += ", ";
    names += known;
  }
  return names;
}

std::filesystem::path PlatformChoicePath(const std::filesystem::path& root) {
  return root / "etc" / "platform.conf";
}

std::string FormatPlatformChoice(const PlatformChoice& choice) {
  std::ostringstream out;
  out << "# The platform this state root runs on (zxsim platform ...).\n";
  if (choice.kind == PlatformKind::kSimulated) {
    out << "platform = simulated\n";
    return out.str();
  }
  if (choice.kind == PlatformKind::kSensors) {
    out << "platform = sensors\n";
    return out.str();
  }
  const IpmiSettings& ipmi = choice.ipmi;
  out << "platform = ipmi\n";
  if (ipmi.access == IpmiAccess::kInband) {
    out << "access = inband\n";
  } else {
    out << "access = lan\n"
        << "host = " << ipmi.host << "\n"
        << "port = " << ipmi.port << "\n"
        << "user = " << ipmi.user << "\n"
        << "password-file = " << ipmi.password_file.string() << "\n";
  }
  if (!ipmi.workarounds.empty()) {
    out << "workarounds = ";
    for (std::size_t i = 0; i < ipmi.workarounds.size(); ++i) {
      out << (i == 0 ? "" : ",") << ipmi.workarounds[i];
    }
    out << "\n";
  }
  out << "timeout-ms = " << ipmi.timeout_ms << "\n"
      << "poll-ms = " << ipmi.poll_ms << "\n";
  return out.str();
}

std::optional<PlatformChoice> ParsePlatformChoice(const std::string& text, std::string& error) {
  PlatformChoice choice;
  bool have_platform = false;
  bool have_access = false;
  std::istringstream in(text);
  std::string raw;
  for (int number = 1; std::getline(in, raw); ++number) {
    std::string_view line = raw;
    if (const auto hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    line = Trim(line);
    if (line.empty()) continue;
    const auto eq = line.find('=');
    const std::string where = "line " + std::to_string(number) + ": ";
    if (eq == std::string_view::npos) {
      error = where + "expected KEY = VALUE";
      return std::nullopt;
    }
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string_view value = Trim(line.substr(eq + 1));
    IpmiSettings& ipmi = choice.ipmi;
    if (key == "platform") {
      if (value == "simulated") {
        choice.kind = PlatformKind::kSimulated;
      } else if (value == "ipmi") {
        choice.kind = PlatformKind::kIpmi;
      } else if (value == "sensors") {
        choice.kind = PlatformKind::kSensors;
      } else {
        error =
            where + "platform is simulated, ipmi or sensors, not \"" + std::string(value) + "\"";
        return std::nullopt;
      }
      have_platform = true;
    } else if (key == "access") {
      if (value == "inband") {
        ipmi.access = IpmiAccess::kInband;
      } else if (value == "lan") {
        ipmi.access = IpmiAccess::kLan;
      } else {
        error = where + "access is inband or lan, not \"" + std::string(value) + "\"";
        return std::nullopt;
      }
      have_access = true;
    } else if (key == "host") {
      ipmi.host = value;
    } else if (key == "port") {
      if (!ParseUnsigned<std::uint16_t>(value, 1, 65535, ipmi.port)) {
        error = where + "port is a number from 1 to 65535";
        return std::nullopt;
      }
    } else if (key == "user") {
      ipmi.user = value;
    } else if (key == "password-file") {
      ipmi.password_file = std::string(value);
    } else if (key == "workarounds") {
      ipmi.workarounds = SplitList(value);
      for (const auto& name : ipmi.workarounds) {
        if (!IsIpmiWorkaround(name)) {
          error =
              where + "unknown workaround \"" + name + "\" (known: " + IpmiWorkaroundNames() + ")";
          return std::nullopt;
        }
      }
    } else if (key == "timeout-ms") {
      if (!ParseUnsigned<std::uint32_t>(value, 100, 600000, ipmi.timeout_ms)) {
        error = where + "timeout-ms is a number from 100 to 600000";
        return std::nullopt;
      }
    } else if (key == "poll-ms") {
      if (!ParseUnsigned<std::uint32_t>(value, 100, 3600000, ipmi.poll_ms)) {
        error = where + "poll-ms is a number from 100 to 3600000";
        return std::nullopt;
      }
    } else {
      error = where + "unknown key \"" + std::string(key) + "\"";
      return std::nullopt;
    }
  }
  if (!have_platform) {
    error = "no \"platform = ...\" line";
    return std::nullopt;
  }
  if (choice.kind == PlatformKind::kIpmi) {
    if (!have_access) {
      error = "platform ipmi needs \"access = inband\" or \"access = lan\"";
      return std::nullopt;
    }
    if (choice.ipmi.access == IpmiAccess::kLan &&
        (choice.ipmi.host.empty() || choice.ipmi.user.empty() ||
         choice.ipmi.password_file.empty())) {
      error = "access lan needs host, user and password-file";
      return std::nullopt;
    }
  }
  return choice;
}

std::optional<PlatformChoice> LoadPlatformChoice(const std::filesystem::path& root,
                                                 std::string& error) {
  const std::filesystem::path path = PlatformChoicePath(root);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return PlatformChoice{};
    error = path.string() + ": cannot be read";
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto choice = ParsePlatformChoice(text.str(), error);
  if (!choice) error = path.string() + ": " + error;
  return choice;
}

bool SavePlatformChoice(const std::filesystem::path& root, const PlatformChoice& choice,
                        std::string& error) {
  const std::filesystem::path path = PlatformChoicePath(root);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    error = path.parent_path().string() + ": " + ec.message();
    return false;
  }
  const std::filesystem::path temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << FormatPlatformChoice(choice);
    out.flush();
    if (!out) {
      error = temporary.string() + ": cannot be written";
      std::filesystem::remove(temporary, ec);
      return false;
    }
  }
  std::filesystem::permissions(temporary, std::filesystem::perms(0644), ec);
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    error = path.string() + ": " + ec.message();
    std::filesystem::remove(temporary, ec);
    return false;
  }
  return true;
}

std::optional<std::string> ReadSecretFile(const std::filesystem::path& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = path.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    error = path.string() + ": not a regular file";
    return std::nullopt;
  }
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    ::close(fd);
    error =
        path.string() + ": must belong to this user and be readable by its owner only (chmod 600)";
    return std::nullopt;
  }
  std::string content;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      error = path.string() + ": " + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > 4096) break;
  }
  ::close(fd);
  const auto end = content.find_first_of("\r\n");
  if (end != std::string::npos) content.resize(end);
  std::memset(buffer, 0, sizeof buffer);
  return content;
}

}  // namespace zx::hostplatform
