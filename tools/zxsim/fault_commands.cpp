// zxsim fault set NAME [VALUE] | fault clear [NAME] | fault list: switches
// that make the simulated health driver answer as a failing one would.
#include <iomanip>
#include <iostream>
#include <optional>

#include "sim/health_store.h"
#include "tools/zxsim/platform_support.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim {
namespace {

const zx::sim::FaultSwitch& Switch(const std::string& name) {
  const zx::sim::FaultSwitch* fault = zx::sim::FindFaultSwitch(name);
  if (fault == nullptr) {
    std::string known;
    for (const auto& f : zx::sim::FaultSwitches()) known += " " + std::string(f.name);
    throw UsageError("no fault switch \"" + name + "\"; the switches are:" + known);
  }
  return *fault;
}

// Log statuses travel in one byte of the reply; ROM statuses and record
// counts in 32 bits.
std::uint32_t Limit(const zx::sim::FaultSwitch& fault) {
  const std::string_view name = fault.name;
  return name == zx::sim::kFaultAddRefused || name == zx::sim::kFaultUpdateStatus ? 0xFF
                                                                                  : 0xFFFFFFFF;
}

void Set(const std::string& name, const std::optional<std::string>& value) {
  const zx::sim::FaultSwitch& fault = Switch(name);
  if (value && !fault.takes_value) throw UsageError("fault " + name + " takes no VALUE");
  const std::uint32_t v =
      value ? ParseNumberArgument(*value, Limit(fault), "VALUE") : fault.default_value;
  PlatformStore().SetFault(fault.name, v);
  std::cout << "fault " << name << " set";
  if (fault.takes_value) std::cout << " (" << v << ")";
  std::cout << ": " << fault.meaning << "\n";
}

void Clear(const std::optional<std::string>& name) {
  auto& store = PlatformStore();
  if (!name) {
    store.ClearFaults();
    std::cout << "all faults cleared\n";
    return;
  }
  Switch(*name);
  std::cout << "fault " << *name << (store.ClearFault(*name) ? " cleared" : " was not set") << "\n";
}

void List() {
  const auto set = PlatformStore().Faults();
  for (const zx::sim::FaultSwitch& fault : zx::sim::FaultSwitches()) {
    const auto it = set.find(std::string(fault.name));
    std::string state = "off";
    if (it != set.end()) {
      state = fault.takes_value ? "on (" + std::to_string(it->second) + ")" : "on";
    }
    std::cout << std::left << std::setw(15) << fault.name << std::setw(12) << state << fault.meaning
              << "\n";
  }
}

void Setup(CLI::App& app) {
  auto* fault = app.add_subcommand("fault", "Make the health driver fail on purpose");
  fault->require_subcommand(1);

  struct SetArgs {
    std::string name;
    std::optional<std::string> value;
  };
  auto set_args = std::make_shared<SetArgs>();
  auto* set = fault->add_subcommand("set", "Turn a fault switch on");
  set->add_option("NAME", set_args->name, "The switch (see fault list)")->required();
  set->add_option("VALUE", set_args->value, "Status or record count, decimal or 0x...");
  set->callback([set_args] { Select([set_args] { Set(set_args->name, set_args->value); }); });

  auto clear_name = std::make_shared<std::optional<std::string>>();
  auto* clear = fault->add_subcommand("clear", "Turn one switch, or all of them, off");
  clear->add_option("NAME", *clear_name, "The switch; all when left out");
  clear->callback([clear_name] { Select([clear_name] { Clear(*clear_name); }); });

  fault->add_subcommand("list", "Show every switch and its state")->callback([] { Select(List); });
}

ZXSIM_COMMAND_GROUP("fault", Setup);

}  // namespace
}  // namespace zxsim
