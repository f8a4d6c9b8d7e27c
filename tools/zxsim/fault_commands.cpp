// zxsim fault set NAME [VALUE] | fault clear [NAME] | fault list: switches
// that make the simulated health driver answer as a failing one would.
//
// Turning on or off a switch that changes what the log's readers are
// answered (absent, log-state, read-after) advances ZX_IndicationToLogEvent,
// so that a long-running host asks the driver again instead of serving what
// it read before; a set or clear that leaves the switch as it was advances
// nothing. The switches exist on the simulated platform only: on another
// platform every one of these commands refuses.
#include <iomanip>
#include <iostream>
#include <optional>

#include "sim/health_store.h"
#include "tools/zxsim/platform_support.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim::fault_commands {
namespace {

constexpr char kFaults[] = "health driver's fault switches";
constexpr ServedElsewhere kFaultsElsewhere{
    "the health device answers from the controller, whose failures are its own (a controller "
    "that stops answering or answers with an error shows as a failing driver)",
    "the health device answers from the root's own log index, which has no fault switches"};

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
  auto& store = SimulatedStore(kFaults, kFaultsElsewhere);
  const zx::sim::FaultSwitch& fault = Switch(name);
  if (value && !fault.takes_value) throw UsageError("fault " + name + " takes no VALUE");
  const std::uint32_t v =
      value ? ParseNumberArgument(*value, Limit(fault), "VALUE") : fault.default_value;
  const std::optional<std::uint32_t> before = store.Fault(fault.name);
  store.SetFault(fault.name, v);
  std::cout << "fault " << name << " set";
  if (fault.takes_value) std::cout << " (" << v << ")";
  std::cout << ": " << fault.meaning << "\n";
  if (fault.changes_log_reads && before != v) SignalLogReaders("fault " + name + " was set");
}

void Clear(const std::optional<std::string>& name) {
  auto& store = SimulatedStore(kFaults, kFaultsElsewhere);
  if (!name) {
    bool log_reads_change = false;
    for (const auto& [set_name, value] : store.Faults()) {
      const zx::sim::FaultSwitch* fault = zx::sim::FindFaultSwitch(set_name);
      log_reads_change = log_reads_change || (fault != nullptr && fault->changes_log_reads);
    }
    store.ClearFaults();
    std::cout << "all faults cleared\n";
    if (log_reads_change) SignalLogReaders("the faults were cleared");
    return;
  }
  const zx::sim::FaultSwitch& fault = Switch(*name);
  const bool was_set = store.ClearFault(*name);
  std::cout << "fault " << *name << (was_set ? " cleared" : " was not set") << "\n";
  if (was_set && fault.changes_log_reads) SignalLogReaders("fault " + *name + " was cleared");
}

void List() {
  const auto set = SimulatedStore(kFaults, kFaultsElsewhere).Faults();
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
  auto* fault = app.add_subcommand(
      "fault", "Make the health driver fail on purpose (simulated platform only)");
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
}  // namespace zxsim::fault_commands
