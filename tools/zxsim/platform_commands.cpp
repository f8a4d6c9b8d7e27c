// zxsim platform show|simulated|ipmi|sensors: which platform the state root runs on
// (<root>/etc/platform.conf). The simulated platform is every root's
// default; `ipmi` points the root at the server's management controller,
// in-band through the kernel's IPMI device or over the network; `sensors`
// serves a machine without one from its hardware monitors (lm-sensors). The
// password of a network controller stays in a file that only its owner can
// read; neither the command line nor platform.conf ever holds it.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compat/win32/state_root.h"
#include "hostplatform/platform_choice.h"
#include "tools/zxsim/platform_support.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim::platform_commands {
namespace {

namespace hp = zx::hostplatform;

struct IpmiArgs {
  bool inband = false;
  std::optional<std::string> lan;
  std::string user;
  std::string password_file;
  std::vector<std::string> workarounds;
  std::optional<std::string> timeout_ms;
  std::optional<std::string> poll_ms;
};

void Save(const hp::PlatformChoice& choice) {
  RequireExistingRoot();
  std::string error;
  if (!hp::SavePlatformChoice(zx::platform::StateRoot(), choice, error)) throw Failure(error);
}

void Show() {
  RequireExistingRoot();
  std::string error;
  const auto choice = hp::LoadPlatformChoice(zx::platform::StateRoot(), error);
  if (!choice) throw Failure(error);
  if (choice->kind == hp::PlatformKind::kSimulated) {
    std::cout << "platform: simulated\n";
    return;
  }
  if (choice->kind == hp::PlatformKind::kSensors) {
    std::cout << "platform: sensors (this machine's hardware monitors, no management controller)\n";
    return;
  }
  const hp::IpmiSettings& ipmi = choice->ipmi;
  std::cout << "platform: ipmi\n";
  if (ipmi.access == hp::IpmiAccess::kInband) {
    std::cout << "access: in-band (kernel IPMI device)\n";
  } else {
    std::cout << "access: lan " << ipmi.host << ":" << ipmi.port << "\n"
              << "user: " << ipmi.user << "\n"
              << "password file: " << ipmi.password_file.string() << "\n";
  }
  std::cout << "workarounds:";
  for (const auto& name : ipmi.workarounds) std::cout << " " << name;
  std::cout << (ipmi.workarounds.empty() ? " none\n" : "\n");
  std::cout << "request time-out: " << ipmi.timeout_ms << " ms\n"
            << "event-log poll: " << ipmi.poll_ms << " ms\n";
}

// HOST, HOST:PORT or [IPv6]:PORT.
void ParseHostPort(const std::string& text, hp::IpmiSettings& ipmi) {
  std::string host = text;
  std::optional<std::string> port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) throw UsageError("--lan: unclosed [ in " + text);
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') throw UsageError("--lan: expected :PORT after ] in " + text);
      port = text.substr(close + 2);
    }
  } else if (const auto colon = text.rfind(':');
             colon != std::string::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) throw UsageError("--lan needs a host: " + text);
  ipmi.host = host;
  if (port) {
    const std::uint32_t value = ParseNumberArgument(*port, 65535, "PORT");
    if (value == 0) throw UsageError("PORT is at least 1");
    ipmi.port = static_cast<std::uint16_t>(value);
  }
}

void Ipmi(const IpmiArgs& args) {
  if (args.inband == args.lan.has_value()) {
    throw UsageError("platform ipmi takes --inband or --lan HOST[:PORT]");
  }
  hp::PlatformChoice choice;
  choice.kind = hp::PlatformKind::kIpmi;
  hp::IpmiSettings& ipmi = choice.ipmi;
  if (args.inband) {
    if (!args.user.empty() || !args.password_file.empty()) {
      throw UsageError("--inband takes no --user or --password-file");
    }
    ipmi.access = hp::IpmiAccess::kInband;
  } else {
    ipmi.access = hp::IpmiAccess::kLan;
    ParseHostPort(*args.lan, ipmi);
    if (args.user.empty() || args.password_file.empty()) {
      throw UsageError("--lan needs --user USER and --password-file FILE");
    }
    ipmi.user = args.user;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(args.password_file, ec);
    ipmi.password_file = ec ? std::filesystem::path(args.password_file) : absolute;
    std::string error;
    auto secret = hp::ReadSecretFile(ipmi.password_file, error);
    if (!secret) throw Failure(error);
    std::fill(secret->begin(), secret->end(), '\0');
  }
  for (const auto& name : args.workarounds) {
    if (!hp::IsIpmiWorkaround(name)) {
      throw UsageError("unknown --workaround " + name + " (known: " + hp::IpmiWorkaroundNames() +
                       ")");
    }
    ipmi.workarounds.push_back(name);
  }
  if (args.timeout_ms) {
    ipmi.timeout_ms = ParseNumberArgument(*args.timeout_ms, 600000, "--timeout-ms");
    if (ipmi.timeout_ms < 100) throw UsageError("--timeout-ms is at least 100");
  }
  if (args.poll_ms) {
    ipmi.poll_ms = ParseNumberArgument(*args.poll_ms, 3600000, "--poll-ms");
    if (ipmi.poll_ms < 100) throw UsageError("--poll-ms is at least 100");
  }
  Save(choice);
  Show();
}

void Setup(CLI::App& app) {
  auto* platform =
      app.add_subcommand("platform", "Choose the platform the state root runs on (or show it)");
  platform->require_subcommand(1);
  platform->add_subcommand("show", "Show the root's platform")->callback([] { Select(Show); });
  platform->add_subcommand("simulated", "Run on the simulated platform (the default)")
      ->callback([] {
        Select([] {
          Save(hp::PlatformChoice{});
          Show();
        });
      });
  platform
      ->add_subcommand("sensors",
                       "Run on this machine's hardware monitors (lm-sensors): no controller")
      ->callback([] {
        Select([] {
          hp::PlatformChoice choice;
          choice.kind = hp::PlatformKind::kSensors;
          Save(choice);
          Show();
        });
      });
  auto args = std::make_shared<IpmiArgs>();
  auto* ipmi = platform->add_subcommand("ipmi", "Run on the server's management controller");
  ipmi->add_flag("--inband", args->inband, "Through this machine's kernel IPMI device");
  ipmi->add_option("--lan", args->lan, "HOST[:PORT] of a controller reached over the network");
  ipmi->add_option("--user", args->user, "User name on the controller (--lan)");
  ipmi->add_option("--password-file", args->password_file,
                   "File holding the password, readable by its owner only (--lan)");
  ipmi->add_option("--workaround", args->workarounds,
                   "A workaround for a controller that bends the protocol (repeatable)");
  ipmi->add_option("--timeout-ms", args->timeout_ms, "How long one request may take (10000)");
  ipmi->add_option("--poll-ms", args->poll_ms, "How often the event log is looked at (2000)");
  ipmi->callback([args] {
    const IpmiArgs copy = *args;
    Select([copy] { Ipmi(copy); });
  });
}

ZXSIM_COMMAND_GROUP("platform", Setup);

}  // namespace
}  // namespace zxsim::platform_commands
