#include "sim/platform_data.h"

#include <cstring>

#include "sim/health_store.h"

namespace zx::sim {

std::filesystem::path SmbiosImagePath(const std::filesystem::path& root) {
  return SimFolder(root) / "smbios.bin";
}

std::optional<SmbiosImage> LoadSimulatedSmbios(const std::filesystem::path& root,
                                               std::string& error) {
  const auto bytes = ReadWholeFile(SmbiosImagePath(root), error);
  if (!bytes) return std::nullopt;
  return FromDumpFile(*bytes, error);
}

bool SaveSimulatedSmbios(const std::filesystem::path& root, const SmbiosImage& image,
                         std::string& error) {
  if (image.table.size() > 0xFFFF) {
    error = "the table holds " + std::to_string(image.table.size()) +
            " bytes; an SMBIOS 2.x entry point names at most 65535";
    return false;
  }
  return WriteFileAtomically(SmbiosImagePath(root), ToDumpFile(image), error);
}

std::optional<SmbiosImage> ReadHostSmbios(std::string& error, const std::filesystem::path& table,
                                          const std::filesystem::path& entry_point) {
  auto bytes = ReadWholeFile(table, error);
  if (!bytes) return std::nullopt;
  SmbiosImage image;
  image.table = std::move(*bytes);
  std::string ignored;
  if (const auto ep = ReadWholeFile(entry_point, ignored)) {
    if (ep->size() >= 0x18 && std::memcmp(ep->data(), "_SM3_", 5) == 0) {
      image.major = (*ep)[0x07];
      image.minor = (*ep)[0x08];
    } else if (ep->size() >= 0x1F && std::memcmp(ep->data(), "_SM_", 4) == 0) {
      image.major = (*ep)[0x06];
      image.minor = (*ep)[0x07];
    }
  }
  return image;
}

std::optional<SmbiosImage> CurrentSmbios(const std::filesystem::path& root, std::string& error) {
  if (HealthStore::Exists(root) && HealthStore::Open(root)->UseHostSmbios()) {
    return ReadHostSmbios(error);
  }
  return LoadSimulatedSmbios(root, error);
}

}  // namespace zx::sim
