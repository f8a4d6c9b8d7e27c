// zxsim collection set NAME STATUS[,STATUS...] [--system PATH] [--offline]
//       | collection remove NAME | collection list:
// the subsystem collections the computer system hosts, whose group status
// the health roll-up combines.
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

#include "compat/com/hresult.h"
#include "compat/wmi/object_path_text.h"
#include "tools/zxsim/platform_support.h"
#include "tools/zxsim/services_support.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim::collection_commands {
namespace {

constexpr std::size_t kMaxNameLength = 256;
constexpr std::size_t kMaxStatusValues = 64;

constexpr char kCollections[] = "subsystem collections";
constexpr ServedElsewhere kCollectionsElsewhere{
    "the collections are the controller's sensors, one per kind (zxwmi enum "
    "ZX_SubsystemCollection shows them)",
    "the collections are the hardware monitors' sensors, one per kind (zxwmi enum "
    "ZX_SubsystemCollection shows them)"};

void CheckName(const std::string& name) {
  if (name.empty()) throw UsageError("NAME must not be empty");
  if (name.size() > kMaxNameLength) {
    throw UsageError("NAME is at most " + std::to_string(kMaxNameLength) + " characters");
  }
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) throw UsageError("NAME must not hold control characters");
  }
}

// "2,3,6" (CIM status numbers), "empty" for an empty list, "null" for no
// value at all.
std::optional<std::vector<std::uint16_t>> ParseStatus(const std::string& text) {
  if (text == "null") return std::nullopt;
  std::vector<std::uint16_t> status;
  if (text == "empty") return status;
  std::stringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ',')) {
    if (status.size() == kMaxStatusValues) {
      throw UsageError("STATUS holds at most " + std::to_string(kMaxStatusValues) + " values");
    }
    status.push_back(static_cast<std::uint16_t>(ParseNumberArgument(part, 0xFFFF, "STATUS")));
  }
  if (status.empty() || text.back() == ',') {
    throw UsageError("STATUS must be numbers separated by commas (or empty, or null): " + text);
  }
  return status;
}

std::string StatusText(const std::optional<std::vector<std::uint16_t>>& status) {
  if (!status) return "null";
  if (status->empty()) return "empty";
  std::string text;
  for (std::size_t i = 0; i < status->size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string((*status)[i]);
  }
  return text;
}

struct SetArgs {
  std::string name;
  std::string status;
  std::optional<std::string> system;
  bool offline = false;
};

void Set(const SetArgs& args) {
  CheckName(args.name);
  zx::sim::HostedCollection collection;
  collection.name = args.name;
  collection.group_status = ParseStatus(args.status);
  collection.offline = args.offline;
  if (args.system) {
    zx::wmi::ObjectPath path;
    if (FAILED(zx::wmi::ParseObjectPath(Widen(*args.system), &path)) || !path.IsInstancePath()) {
      throw UsageError("--system must be the object path of a computer system: " + *args.system);
    }
    collection.system = *args.system;
  }
  SimulatedServices(kCollections, kCollectionsElsewhere).SetCollection(collection);
  std::cout << "collection " << args.name << ": " << StatusText(collection.group_status);
  if (args.system) std::cout << ", hosted by " << *args.system;
  if (args.offline) std::cout << ", offline";
  std::cout << "\n";
}

void Remove(const std::string& name) {
  CheckName(name);
  if (!SimulatedServices(kCollections, kCollectionsElsewhere).RemoveCollection(name))
    throw Failure("no collection " + name);
  std::cout << "collection " << name << " removed\n";
}

void List() {
  for (const zx::sim::HostedCollection& c :
       SimulatedServices(kCollections, kCollectionsElsewhere).Collections()) {
    std::cout << std::left << std::setw(24) << c.name << std::setw(12) << StatusText(c.group_status)
              << (c.system.empty() ? "this system" : "hosted by " + c.system)
              << (c.offline ? ", offline" : "") << "\n";
  }
}

void Setup(CLI::App& app) {
  auto* collection = app.add_subcommand(
      "collection",
      "The subsystem collections the computer system hosts (health roll-up; simulated "
      "platform only)");
  collection->require_subcommand(1);

  auto args = std::make_shared<SetArgs>();
  auto* set = collection->add_subcommand("set", "Add or change a collection");
  set->add_option("NAME", args->name, "The collection's name (its InstanceID)")->required();
  set->add_option("STATUS", args->status,
                  "GroupOperationalStatus: CIM status numbers such as 2 (OK), 3 (Degraded), "
                  "6 (Error), separated by commas; \"empty\" or \"null\"")
      ->required();
  set->add_option("--system", args->system,
                  "Object path of another computer system that hosts it (default: this one)");
  set->add_flag("--offline", args->offline,
                "Publish the association while the collection itself cannot be read");
  set->callback([args] {
    const SetArgs copy = *args;
    Select([copy] { Set(copy); });
  });

  auto name = std::make_shared<std::string>();
  auto* remove = collection->add_subcommand("remove", "Remove a collection");
  remove->add_option("NAME", *name, "The collection's name")->required();
  remove->callback([name] {
    const std::string copy = *name;
    Select([copy] { Remove(copy); });
  });

  collection->add_subcommand("list", "Show the collections")->callback([] { Select(List); });
}

ZXSIM_COMMAND_GROUP("collection", Setup);

}  // namespace
}  // namespace zxsim::collection_commands
