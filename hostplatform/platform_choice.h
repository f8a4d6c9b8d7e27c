// Which platform a state root runs on: <root>/etc/platform.conf, written by
// `zxsim platform ...` and by the host set-up, read by every process that
// serves the root. No file means the simulated platform, the default of
// every demo root.
//
// The file holds "key = value" lines; '#' starts a comment. It never holds
// a password: for a controller reached over the network it names a file
// that only its owner may read (ReadSecretFile checks that).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::hostplatform {

// kSensors: a machine without a management controller, its own hardware
// monitors through lm-sensors.
enum class PlatformKind { kSimulated, kIpmi, kSensors };

enum class IpmiAccess {
  kInband,  // the kernel's IPMI device (/dev/ipmi0) on this machine
  kLan,     // IPMI 2.0 RMCP+ over UDP
};

inline constexpr std::uint16_t kDefaultIpmiPort = 623;
inline constexpr std::uint32_t kDefaultIpmiTimeoutMs = 10000;
inline constexpr std::uint32_t kDefaultSelPollMs = 2000;

struct IpmiSettings {
  IpmiAccess access = IpmiAccess::kInband;
  // kLan only.
  std::string host;
  std::uint16_t port = kDefaultIpmiPort;
  std::string user;
  std::filesystem::path password_file;
  // Names of the library's workarounds for controllers that bend the
  // protocol (ipmi/ipmi_connection.h lists them).
  std::vector<std::string> workarounds;
  // How long one request may take, retries included, before the
  // controller counts as not answering.
  std::uint32_t timeout_ms = kDefaultIpmiTimeoutMs;
  // How often the change agent looks at the event log's state.
  std::uint32_t poll_ms = kDefaultSelPollMs;
};

struct PlatformChoice {
  PlatformKind kind = PlatformKind::kSimulated;
  IpmiSettings ipmi;
};

// The workaround names platform.conf accepts: the library's workarounds of
// IPMI 2.0 sessions (ipmi/ipmi_connection.cpp maps them to its flags).
bool IsIpmiWorkaround(std::string_view name);
// "authcap, intel20, ..." for messages.
std::string IpmiWorkaroundNames();

std::filesystem::path PlatformChoicePath(const std::filesystem::path& root);

// The root's choice; the simulated platform when the file is missing.
// nullopt with the reason (file and line) for a file that cannot be read or
// makes no sense.
std::optional<PlatformChoice> LoadPlatformChoice(const std::filesystem::path& root,
                                                 std::string& error);
// Writes the file atomically (mode 0644: it holds no secret).
bool SavePlatformChoice(const std::filesystem::path& root, const PlatformChoice& choice,
                        std::string& error);

// The text of platform.conf for a choice, and back.
std::string FormatPlatformChoice(const PlatformChoice& choice);
std::optional<PlatformChoice> ParsePlatformChoice(const std::string& text, std::string& error);

// The first line of a file that only its owner may read or write (no group
// or other permission bits, owned by this process's user), without its line
// end. nullopt with a reason otherwise; the reason never holds the content.
std::optional<std::string> ReadSecretFile(const std::filesystem::path& path, std::string& error);

}  // namespace zx::hostplatform
