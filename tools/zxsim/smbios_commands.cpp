// zxsim smbios load FILE | save FILE | host on|off: the platform's SMBIOS
// tables. Files are in the form of `dmidecode --dump-bin` (entry point,
// then the table at offset 32), so that a real server's tables can be
// dumped there and loaded here, and a saved image read by
// `dmidecode --from-dump`. With `host on` the platform presents the host's
// own tables (/sys/firmware/dmi/tables/DMI) instead of the image. These
// tables are the root's whatever its platform: the controller's and the
// hardware monitors' platforms show them too, so these commands work on
// every root.
#include <iostream>

#include "compat/win32/state_root.h"
#include "sim/platform_data.h"
#include "sim/smbios_image.h"
#include "tools/zxsim/platform_support.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim::smbios_commands {
namespace {

std::string Describe(const zx::sim::SmbiosImage& image) {
  const auto stats = zx::sim::WalkTable(image.table);
  return "SMBIOS " + std::to_string(image.major) + "." + std::to_string(image.minor) + ", " +
         std::to_string(stats.structure_count) + " structures, " +
         std::to_string(image.table.size()) + " bytes";
}

void Load(const std::string& file) {
  PlatformStore();
  std::string error;
  const auto bytes = zx::sim::ReadWholeFile(file, error);
  if (!bytes) throw Failure(error);
  const auto image = zx::sim::FromDumpFile(*bytes, error);
  if (!image) throw Failure(file + ": " + error);
  if (!zx::sim::SaveSimulatedSmbios(zx::platform::StateRoot(), *image, error)) {
    throw Failure(file + ": " + error);
  }
  std::cout << "loaded " << Describe(*image) << "\n";
}

void Save(const std::string& file) {
  PlatformStore();
  std::string error;
  const auto image = zx::sim::CurrentSmbios(zx::platform::StateRoot(), error);
  if (!image) throw Failure("no SMBIOS tables to save: " + error);
  if (image->table.size() > 0xFFFF) {
    throw Failure("the table holds " + std::to_string(image->table.size()) +
                  " bytes, more than the dump's entry point can name");
  }
  if (!zx::sim::WriteFileAtomically(file, zx::sim::ToDumpFile(*image), error)) {
    throw Failure(error);
  }
  std::cout << "saved " << Describe(*image) << "\n";
}

void Host(const std::string& state) {
  if (state != "on" && state != "off") throw UsageError("smbios host takes on or off: " + state);
  PlatformStore().SetUseHostSmbios(state == "on");
  if (state == "on") {
    std::string error;
    if (!zx::sim::ReadHostSmbios(error)) {
      std::cerr << "zxsim: warning: the host's tables cannot be read now: " << error << "\n";
    }
  }
  std::cout << "SMBIOS tables: " << (state == "on" ? "the host's" : "simulated image") << "\n";
}

void Setup(CLI::App& app) {
  auto* smbios = app.add_subcommand("smbios", "The root's SMBIOS tables (on every platform)");
  smbios->require_subcommand(1);
  auto load_file = std::make_shared<std::string>();
  auto* load = smbios->add_subcommand("load", "Take the tables of a dmidecode --dump-bin file");
  load->add_option("FILE", *load_file, "The dump")->required();
  load->callback([load_file] { Select([load_file] { Load(*load_file); }); });
  auto save_file = std::make_shared<std::string>();
  auto* save = smbios->add_subcommand("save", "Write the tables in the dmidecode --dump-bin form");
  save->add_option("FILE", *save_file, "The dump to write")->required();
  save->callback([save_file] { Select([save_file] { Save(*save_file); }); });
  auto host_state = std::make_shared<std::string>();
  auto* host = smbios->add_subcommand("host", "Present the host's own tables (on) or the image");
  host->add_option("STATE", *host_state, "on or off")->required();
  host->callback([host_state] { Select([host_state] { Host(*host_state); }); });
}

ZXSIM_COMMAND_GROUP("smbios", Setup);

}  // namespace
}  // namespace zxsim::smbios_commands
