// The SMBIOS tables of the simulated platform: the image kept under the
// state root (in the `dmidecode --dump-bin` form, so that dmidecode reads it
// as it is), or the host's own tables when the root says to use them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "sim/smbios_image.h"

namespace zx::sim {

// <root>/sim/smbios.bin
std::filesystem::path SmbiosImagePath(const std::filesystem::path& root);

// Where Linux publishes the firmware's tables.
inline constexpr char kHostDmiTable[] = "/sys/firmware/dmi/tables/DMI";
inline constexpr char kHostEntryPoint[] = "/sys/firmware/dmi/tables/smbios_entry_point";

std::optional<SmbiosImage> LoadSimulatedSmbios(const std::filesystem::path& root,
                                               std::string& error);
bool SaveSimulatedSmbios(const std::filesystem::path& root, const SmbiosImage& image,
                         std::string& error);

// The host's table, with the version its entry point states (2.8 when the
// entry point cannot be read).
std::optional<SmbiosImage> ReadHostSmbios(
    std::string& error, const std::filesystem::path& table = kHostDmiTable,
    const std::filesystem::path& entry_point = kHostEntryPoint);

// The tables the platform of `root` presents: the host's when the root says
// to use them, else the simulated image.
std::optional<SmbiosImage> CurrentSmbios(const std::filesystem::path& root, std::string& error);

}  // namespace zx::sim
