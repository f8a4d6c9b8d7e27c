// The demo platform: a two-socket 2U rack server of the VEYRA RK line with
// its SMBIOS tables, ROM variables and a management log of a few dozen
// events from its first year in service. Everything is generated here;
// zxsim seeds a state root with it and the tests read it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sim/log_record.h"
#include "sim/smbios_image.h"

namespace zx::sim {

// What the demo tables say, for the tests that read them back.
struct DemoIdentity {
  static constexpr char kManufacturer[] = "ZX";
  static constexpr char kProductName[] = "VEYRA RK460 G3";
  static constexpr char kChassisSerial[] = "ZXC4401PLT";
  // Type 1 presents the virtual identity, type 226 the physical one.
  static constexpr char kVirtualSerial[] = "VZX3K41022";
  static constexpr char kPhysicalSerial[] = "ZXC4401PLT";
  static constexpr char kVirtualUuid[] = "4C7A2E91-0B5D-4F3A-9E61-8D2C5B7F1A04";
  static constexpr char kPhysicalUuid[] = "31393734-3036-5A58-4334-343031504C54";
  static constexpr char kProductId[] = "P24841-B21";
  static constexpr char kAssetTag[] = "RACK-B07-U21";
  static constexpr char kBiosVersion[] = "V27";
  static constexpr char kBiosDate[] = "03/14/2023";
  static constexpr char kRedundantRomDate[] = "11/02/2022";
};

SmbiosImage BuildDemoSmbios();
std::vector<RecordFields> DemoLogRecords();

// Writes the demo platform into `root`: device present, no faults, the
// SMBIOS image, the ROM variables and a log holding exactly the demo
// records. False with a reason on failure.
bool SeedDemoPlatform(const std::filesystem::path& root, std::string& error);

}  // namespace zx::sim
