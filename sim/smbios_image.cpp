#include "sim/smbios_image.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace zx::sim {
namespace {

void PutWord(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFF);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void PutDword(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
}

std::uint16_t GetWord(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t GetDword(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

std::uint64_t GetQword(const std::uint8_t* at) {
  return static_cast<std::uint64_t>(GetDword(at)) |
         (static_cast<std::uint64_t>(GetDword(at + 4)) << 32);
}

std::uint8_t ByteSum(std::span<const std::uint8_t> bytes) {
  unsigned sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  return static_cast<std::uint8_t>(sum & 0xFF);
}

// The value that makes `bytes` (whose checksum byte is still 0) sum to 0.
std::uint8_t Complement(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint8_t>((0x100 - ByteSum(bytes)) & 0xFF);
}

// Walks the table; `length` is the extent of the whole structures seen,
// End-of-Table included.
struct Walk {
  TableStats stats;
  std::size_t length = 0;
};

Walk WalkWithLength(std::span<const std::uint8_t> table) {
  Walk walk;
  std::size_t pos = 0;
  while (pos + 4 <= table.size()) {
    const std::uint8_t type = table[pos];
    const std::size_t formatted = table[pos + 1];
    if (formatted < 4 || pos + formatted > table.size()) break;
    // The string set ends with two NULs; a structure without strings has
    // them right after its formatted area.
    std::size_t end = pos + formatted;
    while (end + 1 < table.size() && !(table[end] == 0 && table[end + 1] == 0)) ++end;
    if (end + 1 >= table.size()) break;
    end += 2;
    const std::size_t size = end - pos;
    walk.stats.structure_count =
        static_cast<std::uint16_t>(std::min<unsigned>(0xFFFF, walk.stats.structure_count + 1u));
    walk.stats.max_structure_size = static_cast<std::uint16_t>(
        std::max<std::size_t>(walk.stats.max_structure_size, std::min<std::size_t>(size, 0xFFFF)));
    pos = end;
    walk.length = pos;
    if (type == 127) break;
  }
  return walk;
}

}  // namespace

SmbiosStructureWriter::SmbiosStructureWriter(std::uint8_t type, std::uint16_t handle)
    : type_(type), handle_(handle) {}

SmbiosStructureWriter& SmbiosStructureWriter::Byte(std::uint8_t value) {
  formatted_.push_back(value);
  return *this;
}

SmbiosStructureWriter& SmbiosStructureWriter::Word(std::uint16_t value) {
  formatted_.resize(formatted_.size() + 2);
  PutWord(formatted_.data() + formatted_.size() - 2, value);
  return *this;
}

SmbiosStructureWriter& SmbiosStructureWriter::Dword(std::uint32_t value) {
  formatted_.resize(formatted_.size() + 4);
  PutDword(formatted_.data() + formatted_.size() - 4, value);
  return *this;
}

SmbiosStructureWriter& SmbiosStructureWriter::Qword(std::uint64_t value) {
  Dword(static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
  return Dword(static_cast<std::uint32_t>(value >> 32));
}

SmbiosStructureWriter& SmbiosStructureWriter::Bytes(std::span<const std::uint8_t> bytes) {
  formatted_.insert(formatted_.end(), bytes.begin(), bytes.end());
  return *this;
}

SmbiosStructureWriter& SmbiosStructureWriter::String(std::string_view text) {
  if (text.empty()) return Byte(0);
  ExtraString(text);
  return Byte(static_cast<std::uint8_t>(strings_.size()));
}

SmbiosStructureWriter& SmbiosStructureWriter::ExtraString(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("an SMBIOS string is neither empty nor holds a NUL");
  }
  if (strings_.size() >= 255) throw std::length_error("more than 255 SMBIOS strings");
  strings_.emplace_back(text);
  return *this;
}

std::vector<std::uint8_t> SmbiosStructureWriter::Finish() const {
  const std::size_t formatted = 4 + formatted_.size();
  if (formatted > 0xFF) throw std::length_error("SMBIOS formatted area over 255 bytes");
  std::vector<std::uint8_t> out(4);
  out[0] = type_;
  out[1] = static_cast<std::uint8_t>(formatted);
  PutWord(out.data() + 2, handle_);
  out.insert(out.end(), formatted_.begin(), formatted_.end());
  for (const std::string& s : strings_) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  if (strings_.empty()) out.push_back(0);
  out.push_back(0);
  return out;
}

SmbiosStructureWriter& SmbiosTableBuilder::Add(std::uint8_t type) {
  Piece& piece = pieces_.emplace_back();
  piece.structure.emplace(type, next_handle_++);
  return *piece.structure;
}

void SmbiosTableBuilder::AddRaw(std::span<const std::uint8_t> bytes) {
  pieces_.emplace_back().raw.assign(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> SmbiosTableBuilder::Build(bool end_of_table) const {
  std::vector<std::uint8_t> out;
  for (const Piece& piece : pieces_) {
    const std::vector<std::uint8_t> bytes = piece.structure ? piece.structure->Finish() : piece.raw;
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  if (end_of_table) {
    const std::vector<std::uint8_t> end = SmbiosStructureWriter(127, next_handle_).Finish();
    out.insert(out.end(), end.begin(), end.end());
  }
  return out;
}

std::array<std::uint8_t, kEntryPointLength> MakeEntryPoint(const EntryPointFields& fields) {
  std::array<std::uint8_t, kEntryPointLength> ep{};
  std::memcpy(ep.data(), "_SM_", 4);
  ep[0x05] = static_cast<std::uint8_t>(kEntryPointLength);
  ep[0x06] = fields.major;
  ep[0x07] = fields.minor;
  PutWord(ep.data() + 0x08, fields.max_structure_size);
  std::memcpy(ep.data() + 0x10, "_DMI_", 5);
  PutWord(ep.data() + 0x16, fields.table_length);
  PutDword(ep.data() + 0x18, fields.table_address);
  PutWord(ep.data() + 0x1C, fields.structure_count);
  ep[0x1E] = fields.bcd_revision != 0
                 ? fields.bcd_revision
                 : static_cast<std::uint8_t>(((fields.major & 0x0F) << 4) |
                                             std::min<std::uint8_t>(fields.minor, 9));
  // The intermediate checksum covers the "_DMI_" part (0x10-0x1E), the
  // entry-point checksum the whole structure (SMBIOS 5.2.1).
  ep[0x15] = Complement(std::span<const std::uint8_t>(ep).subspan(0x10, 0x0F));
  ep[0x04] = Complement(ep);
  return ep;
}

TableStats WalkTable(std::span<const std::uint8_t> table) { return WalkWithLength(table).stats; }

namespace {

std::array<std::uint8_t, kEntryPointLength> EntryPointFor(const SmbiosImage& image,
                                                          std::uint32_t table_address) {
  if (image.table.size() > 0xFFFF) {
    throw std::length_error("an SMBIOS 2.x entry point names at most 65535 bytes of table");
  }
  const TableStats stats = WalkTable(image.table);
  EntryPointFields fields;
  fields.major = image.major;
  fields.minor = image.minor;
  fields.max_structure_size = stats.max_structure_size;
  fields.table_length = static_cast<std::uint16_t>(image.table.size());
  fields.table_address = table_address;
  fields.structure_count = stats.structure_count;
  return MakeEntryPoint(fields);
}

}  // namespace

std::vector<std::uint8_t> ToDumpFile(const SmbiosImage& image) {
  const auto ep = EntryPointFor(image, 32);
  std::vector<std::uint8_t> out(32, 0);
  std::copy(ep.begin(), ep.end(), out.begin());
  out.insert(out.end(), image.table.begin(), image.table.end());
  return out;
}

std::optional<SmbiosImage> FromDumpFile(std::span<const std::uint8_t> bytes, std::string& error) {
  auto table_at = [&](std::uint64_t address, std::uint64_t length) -> std::optional<SmbiosImage> {
    if (address > bytes.size() || length > bytes.size() - address) {
      error = "the table the entry point names lies beyond the end of the file";
      return std::nullopt;
    }
    SmbiosImage image;
    image.table.assign(bytes.begin() + static_cast<std::ptrdiff_t>(address),
                       bytes.begin() + static_cast<std::ptrdiff_t>(address + length));
    return image;
  };
  auto checksum_ok = [&](std::size_t length) {
    return length <= bytes.size() && ByteSum(bytes.first(length)) == 0;
  };

  if (bytes.size() >= 0x18 && std::memcmp(bytes.data(), "_SM3_", 5) == 0) {
    const std::size_t length = bytes[0x06];
    if (length < 0x18 || !checksum_ok(length)) {
      error = "the SMBIOS 3 entry point's checksum does not add up";
      return std::nullopt;
    }
    const std::uint64_t address = GetQword(bytes.data() + 0x10);
    const std::uint64_t max_size = GetDword(bytes.data() + 0x0C);
    const std::uint64_t available = address <= bytes.size() ? bytes.size() - address : 0;
    auto image = table_at(address, std::min(max_size, available));
    if (!image) return std::nullopt;
    // The size field is a maximum; keep the structures up to End-of-Table.
    const Walk walk = WalkWithLength(image->table);
    if (walk.length > 0) image->table.resize(walk.length);
    image->major = bytes[0x07];
    image->minor = bytes[0x08];
    return image;
  }
  if (bytes.size() >= 0x1F && std::memcmp(bytes.data(), "_SM_", 4) == 0) {
    const std::size_t length = bytes[0x05];
    if (length < 0x1F || !checksum_ok(length) ||
        std::memcmp(bytes.data() + 0x10, "_DMI_", 5) != 0 ||
        ByteSum(bytes.subspan(0x10, 0x0F)) != 0) {
      error = "the SMBIOS entry point's checksum does not add up";
      return std::nullopt;
    }
    auto image = table_at(GetDword(bytes.data() + 0x18), GetWord(bytes.data() + 0x16));
    if (!image) return std::nullopt;
    image->major = bytes[0x06];
    image->minor = bytes[0x07];
    return image;
  }
  if (bytes.size() >= 0x0F && std::memcmp(bytes.data(), "_DMI_", 5) == 0) {
    if (ByteSum(bytes.first(0x0F)) != 0) {
      error = "the legacy DMI entry point's checksum does not add up";
      return std::nullopt;
    }
    auto image = table_at(GetDword(bytes.data() + 0x08), GetWord(bytes.data() + 0x06));
    if (!image) return std::nullopt;
    image->major = static_cast<std::uint8_t>(bytes[0x0E] >> 4);
    image->minor = static_cast<std::uint8_t>(bytes[0x0E] & 0x0F);
    return image;
  }
  error = "no SMBIOS entry point (\"_SM3_\", \"_SM_\" or \"_DMI_\") at the start of the file";
  return std::nullopt;
}

PhysicalMemory::PhysicalMemory(const SmbiosImage& image) {
  // The rest of the BIOS segment reads as 0 like any byte not mapped.
  const auto ep = EntryPointFor(image, kTableAddress);
  Map(kEntryPointAddress, std::vector<std::uint8_t>(ep.begin(), ep.end()));
  Map(kTableAddress, image.table);
}

void PhysicalMemory::Map(std::uint32_t address, std::vector<std::uint8_t> bytes) {
  regions_.push_back(Region{address, std::move(bytes)});
}

bool PhysicalMemory::Read(std::uint64_t address, std::span<std::uint8_t> out) const {
  if (out.size() > kMaxPhysicalRead || address + out.size() > 0x100000000ull) return false;
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  const std::uint64_t end = address + out.size();
  for (const Region& region : regions_) {
    const std::uint64_t r_begin = region.address;
    const std::uint64_t r_end = r_begin + region.bytes.size();
    const std::uint64_t from = std::max(address, r_begin);
    const std::uint64_t to = std::min(end, r_end);
    if (from >= to) continue;
    std::memcpy(out.data() + (from - address), region.bytes.data() + (from - r_begin), to - from);
  }
  return true;
}

bool WriteFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // A fresh name per writer, then one rename: readers in other processes
  // see the old file or the new one, never half of it.
  const std::filesystem::path temp =
      path.parent_path() / (path.filename().string() + ".tmp" + std::to_string(getpid()));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      error = "cannot write " + temp.string();
      std::filesystem::remove(temp, ec);
      return false;
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    error = "cannot replace " + path.string() + ": " + ec.message();
    std::filesystem::remove(temp, ec);
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::filesystem::path& path,
                                                       std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path.string();
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  char buffer[65536];
  while (in) {
    in.read(buffer, sizeof buffer);
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
    if (bytes.size() > (64u << 20)) {
      error = path.string() + " is larger than 64 MiB";
      return std::nullopt;
    }
  }
  if (in.bad()) {
    error = "cannot read " + path.string();
    return std::nullopt;
  }
  return bytes;
}

}  // namespace zx::sim
