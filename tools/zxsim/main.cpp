// zxsim [--root DIR] COMMAND ...: the simulated platform's tool.
//
// Exit status: 0 done, 1 the command failed, 2 the command line is wrong.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "compat/win32/errors.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "tools/common/stream_status.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim {
namespace {

struct Registry {
  std::map<std::string, GroupSetup> groups;
  std::vector<SeedStepEntry> seeds;
  Action selected;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void Select(Action action) { TheRegistry().selected = std::move(action); }

bool AddCommandGroup(const char* name, GroupSetup setup) {
  TheRegistry().groups.emplace(name, setup);
  return true;
}

bool AddSeedStep(int order, const char* name, SeedStep step) {
  TheRegistry().seeds.push_back({order, name, step});
  return true;
}

std::vector<SeedStepEntry> SeedSteps() {
  std::vector<SeedStepEntry> steps = TheRegistry().seeds;
  std::sort(steps.begin(), steps.end(), [](const SeedStepEntry& a, const SeedStepEntry& b) {
    return a.order != b.order ? a.order < b.order : a.name < b.name;
  });
  return steps;
}

void RequireExistingRoot() {
  const auto root = zx::platform::StateRoot();
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    throw Failure("state root " + root.string() + " does not exist (create it with: zxsim init)");
  }
}

std::wstring Widen(std::string_view utf8) { return zx::text::FromUtf8(utf8); }
std::string Narrow(std::wstring_view wide) { return zx::text::ToUtf8(wide); }

std::string ErrorText(DWORD error) { return zx::platform::Win32ErrorName(error); }

int Run(int argc, char** argv) {
  CLI::App app{"zxsim: the simulated platform's tool"};
  app.require_subcommand(1);
  std::optional<std::string> root;
  app.add_option("--root", root,
                 "Platform state root (default: $ZXWMI_ROOT, else ~/.local/state/zxwmi)");
  for (const auto& [name, setup] : TheRegistry().groups) setup(app);
  // The first word after the options names a command; one that names none
  // gets its own message instead of the parser's "a subcommand is
  // required".
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--root") {
      ++i;
      continue;
    }
    if (word.starts_with("-")) continue;
    const auto commands = app.get_subcommands(
        [&](const CLI::App* command) { return command->check_name(std::string(word)); });
    if (commands.empty()) {
      std::cerr << "zxsim: unknown command \"" << word << "\"\n"
                << "Run with --help for the list of commands.\n";
      return 2;
    }
    break;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  } catch (const UsageError& e) {
    std::cerr << "zxsim: " << e.what() << "\n"
              << "Run with --help for more information.\n";
    return 2;
  }
  try {
    if (root) zx::platform::SetStateRoot(*root);
    if (!TheRegistry().selected) {
      std::cerr << "zxsim: no command given\n";
      return 2;
    }
    TheRegistry().selected();
    return 0;
  } catch (const UsageError& e) {
    std::cerr << "zxsim: " << e.what() << "\n"
              << "Run with --help for more information.\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "zxsim: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace zxsim

int main(int argc, char** argv) {
  return zx::tools::FinishStreams("zxsim", zxsim::Run(argc, argv));
}
