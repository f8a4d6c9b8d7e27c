// The SMBIOS walker and the identity getters over any table, reached both
// ways a table arrives: as the raw table WMI reports, and as a BIOS segment
// holding an entry point that names a table inside the same segment.
//
// Input: mode (1 byte: 0 raw table, 1 BIOS segment, 2 device whose reads
// fail, 3 no source at all), four probes of (type, instance) (8 bytes), then
// the table or the segment.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zxwmisys/platform/smbios.h"

namespace {

using zx::hw::CSmbiosTable;

constexpr DWORD kWhole = 256;  // more than any formatted length

// The text SmbiosUuidText writes: empty, or 8-4-4-4-12 upper-case hex.
bool IsUuidText(const std::wstring& text) {
  if (text.empty()) return true;
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const wchar_t c = text[i];
    if (dash ? c != L'-' : !((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'))) return false;
  }
  return true;
}

bool IsTrimmed(const std::wstring& text) {
  return text.empty() || (std::iswspace(static_cast<wint_t>(text.front())) == 0 &&
                          std::iswspace(static_cast<wint_t>(text.back())) == 0);
}

// One structure: its copy is min(formatted length, room) bytes starting with
// its type, a shorter room gets a prefix of the same bytes, and its strings
// run 1..n without gaps.
void Probe(CSmbiosTable& table, BYTE type, int instance) {
  auto whole = std::make_unique<BYTE[]>(kWhole);
  DWORD formatted = kWhole;
  if (!table.GetStructure(type, instance, whole.get(), &formatted)) {
    ZX_FUZZ_CHECK(table.GetString(1).empty());
    DWORD later = kWhole;
    ZX_FUZZ_CHECK(!table.GetStructure(type, instance + 1, whole.get(), &later));
    return;
  }
  ZX_FUZZ_CHECK(formatted >= 4 && formatted < kWhole && whole[0] == type);
  bool ended = false;
  for (int k = 1; k <= 256; ++k) {
    const bool empty = table.GetString(k).empty();
    ZX_FUZZ_CHECK(!(ended && !empty));
    ended = ended || empty;
  }
  ZX_FUZZ_CHECK(table.GetString(0).empty() && table.GetString(-1).empty());
  for (const DWORD room : {DWORD{0}, DWORD{1}, DWORD{4}, formatted - 1}) {
    auto part = std::make_unique<BYTE[]>(room + 1);
    DWORD length = room;
    ZX_FUZZ_CHECK(table.GetStructure(type, instance, part.get(), &length));
    ZX_FUZZ_CHECK(length == std::min(room, formatted));
    ZX_FUZZ_CHECK(std::memcmp(part.get(), whole.get(), length) == 0);
  }
  DWORD sized = kWhole;
  ZX_FUZZ_CHECK(table.GetStructure(type, instance, nullptr, &sized) && sized == formatted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  zx::fuzz::Input input(bytes, size);
  const std::uint8_t mode = input.Byte() % 4;
  std::pair<BYTE, int> probes[4];
  for (auto& [type, instance] : probes) {
    type = input.Byte();
    instance = input.Byte() % 4;
  }
  const auto rest = input.Rest();
  const std::vector<BYTE> image(rest.begin(), rest.end());

  // The segment as physical memory: reads inside it succeed, others fail.
  std::vector<BYTE> segment(image.begin(),
                            image.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                image.size(), zx::hw::kBiosSegmentLength)));
  segment.resize(zx::hw::kBiosSegmentLength, 0);
  zx::hw::SmbiosSources sources;
  sources.device_opens = [mode] { return mode == 1 || mode == 2; };
  sources.read_physical_memory = [&](DWORD address, DWORD length, BYTE* buffer) {
    if (mode != 1 || address < zx::hw::kBiosSegmentAddress) return false;
    const std::size_t at = address - zx::hw::kBiosSegmentAddress;
    if (at > segment.size() || length > segment.size() - at) return false;
    if (length > 0) std::memcpy(buffer, segment.data() + at, length);
    return true;
  };
  sources.query_raw_tables = [&](std::vector<BYTE>& table) {
    if (mode != 0 || image.empty()) return false;
    table = image;
    return true;
  };

  CSmbiosTable table;
  const bool loaded = table.Load(sources);
  ZX_FUZZ_CHECK(loaded == table.IsLoaded());
  const auto entry_point = table.EntryPoint();
  if (mode == 1) {
    const auto found = zx::hw::FindSmbiosEntryPoint(segment);
    // Loaded exactly when an entry point is found whose table lies inside
    // the segment (the only memory that reads).
    const bool inside =
        found && found->table_address >= zx::hw::kBiosSegmentAddress &&
        found->table_address - zx::hw::kBiosSegmentAddress + std::size_t{found->table_length} <=
            segment.size();
    ZX_FUZZ_CHECK(loaded == inside);
    if (loaded) {
      ZX_FUZZ_CHECK(entry_point.has_value() && table.TableLength() == found->table_length);
      ZX_FUZZ_CHECK(std::memcmp(entry_point->bytes.data(), "_SM_", 4) == 0);
    }
  } else {
    ZX_FUZZ_CHECK(!entry_point.has_value());
    ZX_FUZZ_CHECK(loaded == (mode == 0 && !image.empty()));
    if (loaded) ZX_FUZZ_CHECK(table.TableLength() == image.size());
  }

  for (const auto& [type, instance] : probes) Probe(table, type, instance);
  for (const BYTE type : {zx::hw::kSmbiosSystemInformation, zx::hw::kSmbiosOemStrings,
                          zx::hw::kSmbiosPhysicalIdentity}) {
    Probe(table, type, 0);
  }

  const std::wstring uuid = table.GetSystemUuid();
  const std::wstring virtual_uuid = table.GetVirtualUuid();
  ZX_FUZZ_CHECK(IsUuidText(uuid) && IsUuidText(virtual_uuid));
  if (!virtual_uuid.empty()) ZX_FUZZ_CHECK(!uuid.empty() && virtual_uuid != uuid);

  const std::wstring serial = table.GetSystemSerialNumber();
  const std::wstring virtual_serial = table.GetVirtualSerialNumber();
  ZX_FUZZ_CHECK(IsTrimmed(serial) && IsTrimmed(virtual_serial));
  if (!virtual_serial.empty()) ZX_FUZZ_CHECK(!serial.empty() && virtual_serial != serial);

  std::wstring product_id;
  if (table.GetProductId(&product_id)) ZX_FUZZ_CHECK(!product_id.empty());

  if (!loaded) ZX_FUZZ_CHECK(uuid.empty() && serial.empty() && product_id.empty());
  return 0;
}
