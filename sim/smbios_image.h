// SMBIOS images of the simulated platform: a builder for structure tables,
// the 2.x entry point ("_SM_", SMBIOS 5.2.1), the file format of
// `dmidecode --dump-bin` (entry point at offset 0 naming the table at offset
// 32), and the physical-memory view the simulated health driver serves.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zx::sim {

// One structure: the 4-byte header (type, length, handle), the formatted
// area written field by field, then the string set (SMBIOS 6.1.3).
class SmbiosStructureWriter {
 public:
  SmbiosStructureWriter(std::uint8_t type, std::uint16_t handle);

  SmbiosStructureWriter& Byte(std::uint8_t value);
  SmbiosStructureWriter& Word(std::uint16_t value);
  SmbiosStructureWriter& Dword(std::uint32_t value);
  SmbiosStructureWriter& Qword(std::uint64_t value);
  SmbiosStructureWriter& Bytes(std::span<const std::uint8_t> bytes);
  // Adds `text` to the string set and writes its number; an empty text
  // writes 0 ("no string") and adds nothing.
  SmbiosStructureWriter& String(std::string_view text);
  // Adds a string without writing its number (for structures whose strings
  // are counted rather than referenced, such as OEM Strings, type 11).
  SmbiosStructureWriter& ExtraString(std::string_view text);

  std::uint8_t type() const { return type_; }
  std::uint16_t handle() const { return handle_; }
  // The whole structure. Fails (throws std::length_error) when the
  // formatted area exceeds the 255 bytes its length byte can name.
  std::vector<std::uint8_t> Finish() const;

 private:
  std::uint8_t type_;
  std::uint16_t handle_;
  std::vector<std::uint8_t> formatted_;
  std::vector<std::string> strings_;
};

// A structure table: structures in the order added, handles numbered from
// 0, closed by an End-of-Table structure (type 127) unless asked otherwise.
class SmbiosTableBuilder {
 public:
  SmbiosStructureWriter& Add(std::uint8_t type);
  // Appends bytes as they are, for tables that break the rules on purpose.
  void AddRaw(std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> Build(bool end_of_table = true) const;

 private:
  struct Piece {
    std::optional<SmbiosStructureWriter> structure;
    std::vector<std::uint8_t> raw;
  };
  std::deque<Piece> pieces_;
  std::uint16_t next_handle_ = 0;
};

// Fields of a 2.x entry point (SMBIOS 5.2.1). Checksums are computed.
struct EntryPointFields {
  std::uint8_t major = 2;
  std::uint8_t minor = 8;
  std::uint16_t max_structure_size = 0;
  std::uint16_t table_length = 0;
  std::uint32_t table_address = 0;
  std::uint16_t structure_count = 0;
  // 0 derives it from the version (0x28 for 2.8).
  std::uint8_t bcd_revision = 0;
};
inline constexpr std::size_t kEntryPointLength = 0x1F;
std::array<std::uint8_t, kEntryPointLength> MakeEntryPoint(const EntryPointFields& fields);

// What a table walk counts. The walk stops at the table's end, at a
// structure that crosses it or has a formatted length below 4, and after an
// End-of-Table structure.
struct TableStats {
  std::uint16_t structure_count = 0;
  std::uint16_t max_structure_size = 0;
};
TableStats WalkTable(std::span<const std::uint8_t> table);

// An SMBIOS image: the version the tables claim and the structure table.
struct SmbiosImage {
  std::uint8_t major = 2;
  std::uint8_t minor = 8;
  std::vector<std::uint8_t> table;
};

// The `dmidecode --dump-bin` form: a 2.x entry point naming the table at
// file offset 32, then the table. Fails (std::length_error) for a table
// longer than the 65535 bytes a 2.x entry point can name.
std::vector<std::uint8_t> ToDumpFile(const SmbiosImage& image);
// Reads a dump whose entry point is "_SM_" (2.x) or "_SM3_" (3.x, as
// dmidecode writes for newer firmware); the table is taken from the offset
// the entry point names. nullopt with a reason in `error` for anything else.
std::optional<SmbiosImage> FromDumpFile(std::span<const std::uint8_t> bytes, std::string& error);

// The physical memory of the simulated platform: the 64 KiB BIOS segment at
// 0xF0000 holding the entry point at kEntryPointAddress, and the table at
// kTableAddress, as firmware leaves them for an operating system that scans
// for "_SM_" on 16-byte boundaries. Every other byte reads as 0.
inline constexpr std::uint32_t kBiosSegmentAddress = 0x000F0000;
inline constexpr std::uint32_t kBiosSegmentLength = 0x00010000;
inline constexpr std::uint32_t kEntryPointAddress = 0x000F8A50;
inline constexpr std::uint32_t kTableAddress = 0x7F6BD000;
// Larger reads are refused; no caller needs more than a segment or a table.
inline constexpr std::uint32_t kMaxPhysicalRead = 0x00100000;

class PhysicalMemory {
 public:
  PhysicalMemory() = default;
  // Places a 2.x entry point for `image` and its table. Fails
  // (std::length_error) for a table over 65535 bytes.
  explicit PhysicalMemory(const SmbiosImage& image);
  // Places bytes at an address (tests build odd layouts with this).
  void Map(std::uint32_t address, std::vector<std::uint8_t> bytes);
  // False for a read over kMaxPhysicalRead or one that runs past 4 GiB.
  bool Read(std::uint64_t address, std::span<std::uint8_t> out) const;

 private:
  struct Region {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Region> regions_;
};

// Files.
bool WriteFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         std::string& error);
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::filesystem::path& path,
                                                       std::string& error);

}  // namespace zx::sim
