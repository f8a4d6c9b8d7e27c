// The frame of the zxsim tool: how command groups and the seeding steps of
// `zxsim init` register themselves, and the errors commands report.
//
// The files are compiled together as unity sources (tools/zxsim/
// CMakeLists.txt), so a group keeps its helpers in an unnamed namespace
// inside one named after its file (zxsim::os_commands for
// os_commands.cpp).
//
// A group is a file that calls ZXSIM_COMMAND_GROUP with a function adding
// its subcommands to the application; a command's callback does not run the
// command but hands its action to Select, so that the action runs after the
// whole command line is parsed and the state root is chosen. A seeding step
// fills a freshly made state root with the content of the demo platform;
// `init --empty` skips every step.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "compat/com/types.h"

namespace zxsim {

// A failure of the command: message on the standard error stream, exit 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command line that makes no sense: message and usage hint, exit 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Action = std::function<void()>;
using GroupSetup = void (*)(CLI::App& app);
using SeedStep = void (*)();

// Chooses the action that runs once parsing is done (called from a
// subcommand's callback).
void Select(Action action);

bool AddCommandGroup(const char* name, GroupSetup setup);
// Steps run in ascending `order`; equal orders run in name order.
bool AddSeedStep(int order, const char* name, SeedStep step);

struct SeedStepEntry {
  int order;
  std::string name;
  SeedStep step;
};
std::vector<SeedStepEntry> SeedSteps();

// Fails unless the state root in force exists (commands other than init
// never create one by accident).
void RequireExistingRoot();

// Command-line text is UTF-8.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// The name of a Win32 error, for messages.
std::string ErrorText(DWORD error);

}  // namespace zxsim

#define ZXSIM_JOIN2(a, b) a##b
#define ZXSIM_JOIN(a, b) ZXSIM_JOIN2(a, b)
#define ZXSIM_COMMAND_GROUP(name, setup) \
  static const bool ZXSIM_JOIN(zxsim_group_, __LINE__) = ::zxsim::AddCommandGroup(name, setup)
#define ZXSIM_SEED_STEP(order, name, step) \
  static const bool ZXSIM_JOIN(zxsim_seed_, __LINE__) = ::zxsim::AddSeedStep(order, name, step)
