// zxsim testevent sent|failed|silent|status: how the event service answers
// a test-indication request (ZX_TestEvent with Status "Requested"): "Sent"
// or "Failed" a few seconds after the request, or never.
#include <iostream>

#include "tools/zxsim/services_support.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim::testevent_commands {
namespace {

using zx::sim::EventServiceMode;

void Set(EventServiceMode mode) {
  Services().SetEventMode(mode);
  std::cout << "event service answers: " << zx::sim::EventServiceModeName(mode) << "\n";
}

void Status() {
  auto& services = Services();
  std::cout << "event service answers: " << zx::sim::EventServiceModeName(services.EventMode())
            << "\n";
  for (const zx::sim::TestEvent& event : services.TestEvents()) {
    std::cout << event.provider_name << " / " << event.class_name << " / " << event.event_id << ": "
              << event.status << "\n";
  }
}

void Setup(CLI::App& app) {
  auto* testevent =
      app.add_subcommand("testevent", "How the event service answers test indications");
  testevent->require_subcommand(1);
  const struct {
    const char* name;
    EventServiceMode mode;
    const char* help;
  } modes[] = {
      {"sent", EventServiceMode::kSent, "Report each request as sent"},
      {"failed", EventServiceMode::kFailed, "Report each request as failed"},
      {"silent", EventServiceMode::kSilent, "Never answer"},
  };
  for (const auto& m : modes) {
    const EventServiceMode mode = m.mode;
    testevent->add_subcommand(m.name, m.help)->callback([mode] { Select([mode] { Set(mode); }); });
  }
  testevent->add_subcommand("status", "Show the answer and the requests")->callback([] {
    Select(Status);
  });
}

ZXSIM_COMMAND_GROUP("testevent", Setup);

}  // namespace
}  // namespace zxsim::testevent_commands
