// zxsim rom get NAME | rom set NAME HEX: the ROM environment variables the
// health driver serves (VRHLS2 holds the asset tag). Values are bytes,
// written and shown in hexadecimal; `get` also shows the NUL-separated
// texts a value holds when it is printable.
#include <iostream>

#include "sim/health_device.h"
#include "sim/log_record.h"
#include "tools/zxsim/platform_support.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim::rom_commands {
namespace {

// The simulated platform's variables only: on another platform these
// commands refuse.
constexpr char kRom[] = "ROM variables";
constexpr ServedElsewhere kRomElsewhere{
    "IPMI has no ROM variables; the asset tag is the chassis asset tag of the root's SMBIOS "
    "tables (zxsim smbios load FILE, or zxsim smbios host on)",
    "this platform has no ROM variables; the asset tag is the chassis asset tag of the root's "
    "SMBIOS tables (zxsim smbios load FILE, or zxsim smbios host on)"};

void CheckName(const std::string& name) {
  if (name.empty() || name.size() >= zx::sim::kRomNameField ||
      name.find('\0') != std::string::npos) {
    throw UsageError("NAME must have 1 to 255 characters: " + name);
  }
}

// "RACK-B07-U21" for a value of printable strings ended by NULs, else "".
std::string Texts(const std::vector<std::uint8_t>& value) {
  std::string out, current;
  for (std::uint8_t b : value) {
    if (b == 0) {
      if (!current.empty()) out += (out.empty() ? "" : " | ") + current;
      current.clear();
    } else if (b < 0x20 || b > 0x7E) {
      return std::string();
    } else {
      current.push_back(static_cast<char>(b));
    }
  }
  if (!current.empty()) out += (out.empty() ? "" : " | ") + current;
  return out;
}

void Get(const std::string& name) {
  auto& store = SimulatedStore(kRom, kRomElsewhere);
  CheckName(name);
  const auto value = store.RomVariable(name);
  if (!value) throw Failure("no ROM variable " + name);
  std::cout << zx::sim::FormatHex(*value) << "\n";
  if (const std::string texts = Texts(*value); !texts.empty()) std::cout << texts << "\n";
}

void Set(const std::string& name, const std::string& hex) {
  auto& store = SimulatedStore(kRom, kRomElsewhere);
  CheckName(name);
  const auto value = zx::sim::ParseHex(hex);
  if (!value) throw UsageError("HEX must be hexadecimal bytes: " + hex);
  if (value->size() > zx::sim::kRomValueMax) {
    throw UsageError("a ROM variable holds at most " + std::to_string(zx::sim::kRomValueMax) +
                     " bytes");
  }
  store.SetRomVariable(name, *value);
  std::cout << name << ": " << value->size() << " bytes\n";
}

void Setup(CLI::App& app) {
  auto* rom = app.add_subcommand(
      "rom", "ROM environment variables of the health driver (simulated platform only)");
  rom->require_subcommand(1);
  auto get_name = std::make_shared<std::string>();
  auto* get = rom->add_subcommand("get", "Show a variable's bytes");
  get->add_option("NAME", *get_name, "Variable name, such as VRHLS2")->required();
  get->callback([get_name] { Select([get_name] { Get(*get_name); }); });

  struct SetArgs {
    std::string name;
    std::string hex;
  };
  auto set_args = std::make_shared<SetArgs>();
  auto* set = rom->add_subcommand("set", "Write a variable");
  set->add_option("NAME", set_args->name, "Variable name, such as VRHLS2")->required();
  set->add_option("HEX", set_args->hex, "The value in hexadecimal (\"\" for no bytes)")->required();
  set->callback([set_args] { Select([set_args] { Set(set_args->name, set_args->hex); }); });
}

ZXSIM_COMMAND_GROUP("rom", Setup);

}  // namespace
}  // namespace zxsim::rom_commands
