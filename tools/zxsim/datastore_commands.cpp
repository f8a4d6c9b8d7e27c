// zxsim datastore available|unavailable|status: whether the management
// data store can be read. While it cannot, queries of its classes (the
// identification light among them) find nothing.
#include <iostream>

#include "tools/zxsim/services_support.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim::datastore_commands {
namespace {

void Set(bool available) {
  Services().SetDataAvailable(available);
  std::cout << "data store " << (available ? "available" : "unavailable") << "\n";
}

void Setup(CLI::App& app) {
  auto* datastore = app.add_subcommand("datastore", "Make the management data store readable");
  datastore->require_subcommand(1);
  datastore->add_subcommand("available", "Its data can be read")->callback([] {
    Select([] { Set(true); });
  });
  datastore->add_subcommand("unavailable", "Its data cannot be read")->callback([] {
    Select([] { Set(false); });
  });
  datastore->add_subcommand("status", "Show whether it can be read")->callback([] {
    Select([] {
      std::cout << "data store " << (Services().DataAvailable() ? "available" : "unavailable")
                << "\n";
    });
  });
}

ZXSIM_COMMAND_GROUP("datastore", Setup);

}  // namespace
}  // namespace zxsim::datastore_commands
