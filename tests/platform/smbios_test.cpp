// SMBIOS access: the entry-point scan, the walk and its guards, strings,
// and the identity values, from tables built for each case.
#include "zxwmisys/platform/smbios.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <thread>

#include "sim/demo_platform.h"
#include "sim/smbios_image.h"
#include "tests/sim/sim_test_root.h"

namespace zx::hw {
namespace {

using zx::sim::SmbiosTableBuilder;

SmbiosSources FromWmi(std::vector<BYTE> table) {
  return SmbiosSources{[] { return false; }, nullptr,
                       [table](std::vector<BYTE>& out) {
                         out = table;
                         return true;
                       }};
}

SmbiosSources FromMemory(std::shared_ptr<zx::sim::PhysicalMemory> memory) {
  return SmbiosSources{[] { return true; },
                       [memory](DWORD address, DWORD length, BYTE* buffer) {
                         return memory->Read(address, std::span<BYTE>(buffer, length));
                       },
                       [](std::vector<BYTE>&) {
                         ADD_FAILURE() << "WMI asked although the device opens";
                         return false;
                       }};
}

std::array<BYTE, 16> Uuid(BYTE first) {
  std::array<BYTE, 16> u;
  for (std::size_t i = 0; i < 16; ++i) u[i] = static_cast<BYTE>(first + i);
  return u;
}

std::wstring Wide(std::string_view text) { return std::wstring(text.begin(), text.end()); }

// "%08X-..." of Uuid(first), first three fields little-endian.
std::wstring UuidText(BYTE first) { return SmbiosUuidText(Uuid(first)); }

TEST(PlatformSmbios, UuidText) {
  const std::array<BYTE, 16> bytes = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                      0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(SmbiosUuidText(bytes), L"00112233-4455-6677-8899-AABBCCDDEEFF");
  std::array<BYTE, 16> ones;
  ones.fill(0xFF);
  EXPECT_EQ(SmbiosUuidText(ones), L"");
  EXPECT_EQ(SmbiosUuidText(std::array<BYTE, 16>{}), L"");
  ones[15] = 0xFE;
  EXPECT_EQ(SmbiosUuidText(ones), L"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFE");
}

struct IdentityCase {
  const char* name;
  std::array<BYTE, 16> uuid1;
  const char* serial1;
  std::optional<std::array<BYTE, 16>> uuid226;
  const char* serial226;  // nullptr: string number 0
  std::vector<std::string> oem;
  const char* sku;
  std::wstring system_uuid, virtual_uuid, system_serial, virtual_serial;
  std::optional<std::wstring> product_id;
};

std::vector<BYTE> IdentityTable(const IdentityCase& c) {
  SmbiosTableBuilder t;
  t.Add(1)
      .String("ZX")
      .String("VEYRA RK460 G3")
      .String("")
      .String(c.serial1)
      .Bytes(c.uuid1)
      .Byte(6)
      .String(c.sku)
      .String("VEYRA");
  if (!c.oem.empty()) {
    auto& oem = t.Add(11).Byte(static_cast<BYTE>(c.oem.size()));
    for (const std::string& s : c.oem) oem.ExtraString(s);
  }
  if (c.uuid226) {
    auto& physical = t.Add(0xE2).Bytes(*c.uuid226);
    if (c.serial226 != nullptr) {
      physical.String(c.serial226);
    } else {
      physical.Byte(0);
    }
  }
  return t.Build();
}

TEST(PlatformSmbios, IdentityValues) {
  std::array<BYTE, 16> ones;
  ones.fill(0xFF);
  const IdentityCase cases[] = {
      {"type 1 only",
       Uuid(0x10),
       "S1",
       std::nullopt,
       nullptr,
       {"Product ID: P1"},
       "",
       UuidText(0x10),
       L"",
       L"S1",
       L"",
       L"P1"},
      {"type 226 differs: virtual values appear",
       Uuid(0x10),
       "S1",
       Uuid(0x40),
       "S2",
       {},
       "",
       UuidText(0x40),
       UuidText(0x10),
       L"S2",
       L"S1",
       std::nullopt},
      {"type 226 equals type 1",
       Uuid(0x10),
       "S1",
       Uuid(0x10),
       "S1",
       {},
       "",
       UuidText(0x10),
       L"",
       L"S1",
       L"",
       std::nullopt},
      {"all-0xFF type-1 UUID",
       ones,
       "S1",
       std::nullopt,
       nullptr,
       {},
       "",
       L"",
       L"",
       L"S1",
       L"",
       std::nullopt},
      {"type 226 with an empty UUID and no serial",
       Uuid(0x10),
       "S1",
       std::array<BYTE, 16>{},
       nullptr,
       {},
       "",
       L"",
       L"",
       L"S1",
       L"",
       std::nullopt},
      {"serial numbers trimmed",
       Uuid(0x10),
       "  S1 \t",
       Uuid(0x40),
       " S2 ",
       {},
       "",
       UuidText(0x40),
       UuidText(0x10),
       L"S2",
       L"S1",
       std::nullopt},
      {"marker in mixed case, text trimmed, case kept",
       Uuid(0x10),
       "S1",
       std::nullopt,
       nullptr,
       {"Board rev 3", "  PrOdUcT Id: abC-123 "},
       "SKU9",
       UuidText(0x10),
       L"",
       L"S1",
       L"",
       L"abC-123"},
      {"marker with nothing after falls back to the SKU",
       Uuid(0x10),
       "S1",
       std::nullopt,
       nullptr,
       {"Product ID:   "},
       "SKU9",
       UuidText(0x10),
       L"",
       L"S1",
       L"",
       L"SKU9"},
      {"later OEM string gives the id",
       Uuid(0x10),
       "S1",
       std::nullopt,
       nullptr,
       {"product id:", "x product id:Q7"},
       "",
       UuidText(0x10),
       L"",
       L"S1",
       L"",
       L"Q7"},
      {"neither OEM id nor SKU",
       Uuid(0x10),
       "S1",
       std::nullopt,
       nullptr,
       {"no marker here"},
       "",
       UuidText(0x10),
       L"",
       L"S1",
       L"",
       std::nullopt},
  };
  for (const IdentityCase& c : cases) {
    CSmbiosTable table;
    ASSERT_TRUE(table.Load(FromWmi(IdentityTable(c)))) << c.name;
    EXPECT_EQ(table.GetSystemUuid(), c.system_uuid) << c.name;
    EXPECT_EQ(table.GetVirtualUuid(), c.virtual_uuid) << c.name;
    EXPECT_EQ(table.GetSystemSerialNumber(), c.system_serial) << c.name;
    EXPECT_EQ(table.GetVirtualSerialNumber(), c.virtual_serial) << c.name;
    std::wstring id = L"untouched";
    EXPECT_EQ(table.GetProductId(&id), c.product_id.has_value()) << c.name;
    EXPECT_EQ(id, c.product_id.value_or(L"untouched")) << c.name;
  }
}

TEST(PlatformSmbios, NoTableMeansNoIdentity) {
  CSmbiosTable table;
  EXPECT_FALSE(table.IsLoaded());
  EXPECT_FALSE(table.Load(
      SmbiosSources{[] { return false; }, nullptr, [](std::vector<BYTE>&) { return false; }}));
  EXPECT_EQ(table.GetSystemUuid(), L"");
  EXPECT_EQ(table.GetSystemSerialNumber(), L"");
  std::wstring id;
  EXPECT_FALSE(table.GetProductId(&id));
  BYTE buffer[4];
  DWORD length = 4;
  EXPECT_FALSE(table.GetStructure(1, 0, buffer, &length));
}

// A block holding entry points at the given offsets.
struct Candidate {
  std::size_t offset;
  BYTE major, minor;
  bool break_checksum = false;
  bool zero_length = false;
  DWORD table_address = 0;
};

std::vector<BYTE> Block(std::initializer_list<Candidate> candidates) {
  std::vector<BYTE> block(kBiosSegmentLength, 0);
  for (const Candidate& c : candidates) {
    zx::sim::EntryPointFields fields;
    fields.major = c.major;
    fields.minor = c.minor;
    fields.table_address = c.table_address;
    fields.table_length = 0x100;
    fields.structure_count = 9;
    auto ep = zx::sim::MakeEntryPoint(fields);
    if (c.break_checksum) ep[0x08] ^= 0x01;
    if (c.zero_length) ep[0x05] = 0;
    const std::size_t n = std::min(ep.size(), block.size() - c.offset);
    std::memcpy(block.data() + c.offset, ep.data(), n);
  }
  return block;
}

TEST(PlatformSmbios, EntryPointScan) {
  struct Case {
    const char* name;
    std::vector<BYTE> block;
    std::optional<DWORD> found;  // the table address of the winner
  };
  auto misaligned = Block({});
  std::memcpy(misaligned.data() + 0x108, Block({{0, 2, 7, false, false, 0x8}}).data(), 31);
  const Case cases[] = {
      {"none", Block({}), std::nullopt},
      {"version 2.0 skipped, next boundary taken",
       Block({{0x100, 2, 0, false, false, 0x1}, {0x110, 2, 7, false, false, 0x2}}), 0x2},
      {"bad checksum skipped",
       Block({{0x100, 2, 8, true, false, 0x3}, {0x400, 2, 4, false, false, 0x4}}), 0x4},
      {"length byte 0: no checksum asked", Block({{0x100, 2, 1, true, true, 0x5}}), 0x5},
      {"version 3.0 passes the check", Block({{0x100, 3, 0, false, false, 0x6}}), 0x6},
      {"only the first that passes counts",
       Block({{0x100, 2, 3, false, false, 0x7}, {0x200, 2, 8, false, false, 0x9}}), 0x7},
      {"not on a 16-byte boundary", misaligned, std::nullopt},
      {"cut by the end of the segment", Block({{kBiosSegmentLength - 16, 2, 7, false, false, 0xA}}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto ep = FindSmbiosEntryPoint(c.block);
    ASSERT_EQ(ep.has_value(), c.found.has_value()) << c.name;
    if (ep) {
      EXPECT_EQ(ep->table_address, *c.found) << c.name;
      EXPECT_EQ(ep->table_length, 0x100) << c.name;
      EXPECT_EQ(ep->structure_count, 9) << c.name;
      EXPECT_EQ(std::memcmp(ep->bytes.data(), "_SM_", 4), 0) << c.name;
    }
  }
}

TEST(PlatformSmbios, LoadsThroughPhysicalMemory) {
  const auto image = zx::sim::BuildDemoSmbios();
  auto memory = std::make_shared<zx::sim::PhysicalMemory>(image);
  CSmbiosTable table;
  ASSERT_TRUE(table.Load(FromMemory(memory)));
  ASSERT_TRUE(table.EntryPoint());
  EXPECT_EQ(table.EntryPoint()->table_address, zx::sim::kTableAddress);
  EXPECT_EQ(table.EntryPoint()->bcd_revision, 0x28);
  EXPECT_EQ(table.TableLength(), image.table.size());

  // A failing read of the segment or of the table loads nothing, and a
  // failed reload drops the table that was there.
  for (DWORD failing : {kBiosSegmentAddress, zx::sim::kTableAddress}) {
    SmbiosSources sources = FromMemory(memory);
    auto read = sources.read_physical_memory;
    sources.read_physical_memory = [read, failing](DWORD address, DWORD length, BYTE* buffer) {
      return address != failing && read(address, length, buffer);
    };
    EXPECT_FALSE(table.Load(sources)) << failing;
    EXPECT_FALSE(table.IsLoaded()) << failing;
  }
}

TEST(PlatformSmbios, WalkStopsWhereTheTableStopsMakingSense) {
  const std::vector<BYTE> good3 = [] {
    SmbiosTableBuilder t;
    t.Add(3).String("ZX").Byte(2);
    return t.Build(false);
  }();
  auto after = [&](std::vector<BYTE> bad) {
    bad.insert(bad.end(), good3.begin(), good3.end());
    return bad;
  };
  struct Case {
    const char* name;
    std::vector<BYTE> table;
    bool type1_found;
    bool type3_found;
  };
  const std::vector<BYTE> good1 = {1, 5, 0, 0, 1, 'Z', 'X', 0, 0};
  const Case cases[] = {
      {"well formed", after(good1), true, true},
      {"formatted length 0", after({1, 0, 0, 0, 0, 0}), false, false},
      {"formatted length 3", after({1, 3, 0, 0, 0, 0}), false, false},
      {"formatted area crosses the end", {1, 0x1B, 0, 0, 1, 2, 3, 4, 5, 6}, false, false},
      {"strings without their closing NULs", {1, 5, 0, 0, 1, 'Z', 'X', 0, 'Y'}, false, false},
      {"header cut by the end",
       [&] {
         auto t = good1;
         t.insert(t.end(), {3, 5});
         return t;
       }(),
       true, false},
      {"empty table", {}, false, false},
  };
  for (const Case& c : cases) {
    CSmbiosTable table;
    ASSERT_TRUE(table.Load(FromWmi(c.table))) << c.name;
    std::array<BYTE, 32> buffer{};
    DWORD length = 32;
    EXPECT_EQ(table.GetStructure(1, 0, buffer.data(), &length), c.type1_found) << c.name;
    length = 32;
    EXPECT_EQ(table.GetStructure(3, 0, buffer.data(), &length), c.type3_found) << c.name;
    if (c.type3_found) {
      EXPECT_EQ(table.GetString(1), L"ZX") << c.name;
    }
  }
}

TEST(PlatformSmbios, StructuresAndStrings) {
  SmbiosTableBuilder t;
  t.Add(0)
      .String("ZX")
      .String("V27")
      .Word(0xF000)
      .String("03/14/2023")
      .Bytes(std::vector<BYTE>(15, 0x77));
  t.Add(17).String("PROC 1 DIMM 1");
  t.Add(17).String("PROC 1 DIMM 2").String("Caf\xE9");
  CSmbiosTable table;
  ASSERT_TRUE(table.Load(FromWmi(t.Build())));

  std::array<BYTE, 64> buffer;
  buffer.fill(0xEE);
  DWORD length = 10;
  ASSERT_TRUE(table.GetStructure(0, 0, buffer.data(), &length));
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(buffer[10], 0xEE);
  length = 64;
  ASSERT_TRUE(table.GetStructure(0, 0, buffer.data(), &length));
  EXPECT_EQ(length, 24u);  // the formatted area, no more
  EXPECT_EQ(buffer[24], 0xEE);
  EXPECT_EQ(table.GetString(buffer[5]), L"V27");
  EXPECT_EQ(table.GetString(0), L"");
  EXPECT_EQ(table.GetString(4), L"");
  EXPECT_EQ(table.GetString(-1), L"");

  length = 64;
  ASSERT_TRUE(table.GetStructure(17, 1, buffer.data(), &length));
  EXPECT_EQ(table.GetString(1), L"PROC 1 DIMM 2");
  EXPECT_EQ(table.GetString(2), L"Caf\u00E9");  // widened from Windows-1252
  length = 64;
  EXPECT_FALSE(table.GetStructure(17, 2, buffer.data(), &length));
  EXPECT_EQ(table.GetString(1), L"");  // a failed fetch keeps no strings of an earlier one
}

// Lists on different threads fetch structures under their own locks; each
// thread reads the strings of the structure it fetched itself.
TEST(PlatformSmbios, KeptStringsArePerThread) {
  SmbiosTableBuilder t;
  t.Add(17).String("DIMM A");
  t.Add(17).String("DIMM B");
  CSmbiosTable table;
  ASSERT_TRUE(table.Load(FromWmi(t.Build())));

  std::array<BYTE, 64> buffer{};
  DWORD length = 64;
  ASSERT_TRUE(table.GetStructure(17, 0, buffer.data(), &length));
  std::thread other([&table] {
    std::array<BYTE, 64> own{};
    DWORD own_length = 64;
    EXPECT_EQ(table.GetString(1), L"");  // nothing fetched on this thread yet
    ASSERT_TRUE(table.GetStructure(17, 1, own.data(), &own_length));
    EXPECT_EQ(table.GetString(1), L"DIMM B");
  });
  other.join();
  EXPECT_EQ(table.GetString(1), L"DIMM A");
}

TEST(PlatformSmbios, DemoPlatformThroughTheSimulatedDriver) {
  using D = zx::sim::DemoIdentity;
  zx::test::SimRoot root(zx::test::SimRoot::Seed::kDemo);
  ASSERT_TRUE(LoadSmbios());
  ASSERT_TRUE(IsSmbiosLoaded());
  EXPECT_EQ(GetSystemUuid(), Wide(D::kPhysicalUuid));
  EXPECT_EQ(GetVirtualUuid(), Wide(D::kVirtualUuid));
  EXPECT_EQ(GetSystemSerialNumber(), Wide(D::kPhysicalSerial));
  EXPECT_EQ(GetVirtualSerialNumber(), Wide(D::kVirtualSerial));
  std::wstring id;
  ASSERT_TRUE(GetProductId(&id));
  EXPECT_EQ(id, Wide(D::kProductId));

  std::array<BYTE, 28> s{};
  DWORD length = 27;
  ASSERT_TRUE(GetSmbiosStructure(kSmbiosSystemInformation, 0, s.data(), &length));
  EXPECT_EQ(length, 27u);
  EXPECT_EQ(GetSmbiosString(s[4]), L"ZX");
  EXPECT_NE(GetSmbiosString(s[5]).find(L"VEYRA RK"), std::wstring::npos);
  s.fill(0);
  length = 24;
  ASSERT_TRUE(GetSmbiosStructure(kSmbiosSystemEnclosure, 0, s.data(), &length));
  EXPECT_EQ(s[5], 2);  // chassis type "Unknown": the rack-model rule applies
  EXPECT_EQ(GetSmbiosString(s[4]), L"ZX");
  EXPECT_EQ(GetSmbiosString(s[8]), Wide(D::kAssetTag));
  std::array<BYTE, 64> rom{};
  length = 64;
  ASSERT_TRUE(GetSmbiosStructure(kSmbiosRedundantRom, 0, rom.data(), &length));
  EXPECT_EQ(length, 28u);
  s.fill(0);
  length = 28;
  ASSERT_TRUE(GetSmbiosStructure(kSmbiosRedundantRom, 0, s.data(), &length));
  EXPECT_NE(s[4], 0);
  EXPECT_EQ(GetSmbiosString(s[5]), Wide(D::kRedundantRomDate));
  length = 5;
  ASSERT_TRUE(GetSmbiosStructure(kSmbiosTrustedModule, 0, s.data(), &length));
  length = 24;
  ASSERT_TRUE(GetSmbiosStructure(kSmbiosBiosInformation, 0, s.data(), &length));
  EXPECT_EQ(GetSmbiosString(s[5]), Wide(D::kBiosVersion));
  EXPECT_EQ(GetSmbiosString(s[8]), Wide(D::kBiosDate));

  // Without the device and without WMI data nothing is loaded.
  root.store().SetDevicePresent(false);
  EXPECT_FALSE(SmbiosTable().Load(SmbiosSources{DefaultSmbiosSources().device_opens, nullptr,
                                                [](std::vector<BYTE>&) { return false; }}));
  EXPECT_FALSE(IsSmbiosLoaded());
}

}  // namespace
}  // namespace zx::hw
