#include "sim/smbios_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace zx::sim {
namespace {

std::uint8_t Sum(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint8_t>(std::accumulate(bytes.begin(), bytes.end(), 0u) & 0xFF);
}

SmbiosImage TwoStructureImage() {
  SmbiosTableBuilder t;
  t.Add(1).String("ZX").String("VEYRA RK460 G3");
  t.Add(3).String("ZX").Byte(2);
  SmbiosImage image;
  image.major = 2;
  image.minor = 7;
  image.table = t.Build();
  return image;
}

TEST(SimSmbiosBuilder, StructuresAreLaidOutAsTheStandardSays) {
  SmbiosTableBuilder t;
  t.Add(1).String("ZX").String("").String("Model").Byte(0x42);
  t.Add(32).Byte(0);
  const auto table = t.Build();
  const std::vector<std::uint8_t> expected = {
      // type 1: header, string numbers 1, 0, 2, a byte, two strings, end
      1, 8, 0, 0, 1, 0, 2, 0x42, 'Z', 'X', 0, 'M', 'o', 'd', 'e', 'l', 0, 0,
      // type 32 without strings: two NULs
      32, 5, 1, 0, 0, 0, 0,
      // End-of-Table, handle 2
      127, 4, 2, 0, 0, 0};
  EXPECT_EQ(table, expected);
  const TableStats stats = WalkTable(table);
  EXPECT_EQ(stats.structure_count, 3);
  EXPECT_EQ(stats.max_structure_size, 18);
}

TEST(SimSmbiosBuilder, RefusesWhatNoStructureCanHold) {
  SmbiosStructureWriter big(0x80, 0);
  big.Bytes(std::vector<std::uint8_t>(252, 0));
  EXPECT_THROW(big.Finish(), std::length_error);
  SmbiosStructureWriter fits(0x80, 0);
  fits.Bytes(std::vector<std::uint8_t>(251, 0));
  EXPECT_EQ(fits.Finish()[1], 255);
  EXPECT_THROW(SmbiosStructureWriter(1, 0).String(std::string("a\0b", 3)), std::invalid_argument);
}

TEST(SimSmbiosBuilder, EntryPointChecksumsAddUp) {
  EntryPointFields fields;
  fields.major = 2;
  fields.minor = 8;
  fields.table_length = 0x1234;
  fields.table_address = 0x7F6BD000;
  fields.structure_count = 57;
  fields.max_structure_size = 211;
  const auto ep = MakeEntryPoint(fields);
  EXPECT_EQ(std::memcmp(ep.data(), "_SM_", 4), 0);
  EXPECT_EQ(std::memcmp(ep.data() + 0x10, "_DMI_", 5), 0);
  EXPECT_EQ(Sum(ep), 0);
  EXPECT_EQ(Sum(std::span<const std::uint8_t>(ep).subspan(0x10, 0x0F)), 0);
  EXPECT_EQ(ep[0x05], 0x1F);
  EXPECT_EQ(ep[0x16] | (ep[0x17] << 8), 0x1234);
  EXPECT_EQ(ep[0x1E], 0x28);
}

TEST(SimSmbiosDump, RoundTripsThroughTheDumpForm) {
  const SmbiosImage image = TwoStructureImage();
  const auto dump = ToDumpFile(image);
  ASSERT_EQ(dump.size(), 32 + image.table.size());
  EXPECT_EQ(dump[0x18], 32);  // the table address names file offset 32
  std::string error;
  const auto back = FromDumpFile(dump, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->table, image.table);
  EXPECT_EQ(back->major, 2);
  EXPECT_EQ(back->minor, 7);
}

TEST(SimSmbiosDump, ReadsVersionThreeAndLegacyEntryPoints) {
  const SmbiosImage image = TwoStructureImage();
  {
    // "_SM3_" names a maximum size; padding after End-of-Table is dropped.
    std::vector<std::uint8_t> dump(32, 0);
    std::memcpy(dump.data(), "_SM3_", 5);
    dump[0x06] = 0x18;
    dump[0x07] = 3;
    dump[0x08] = 2;
    const auto max = static_cast<std::uint32_t>(image.table.size() + 16);
    std::memcpy(dump.data() + 0x0C, &max, 4);
    dump[0x10] = 32;
    dump[0x05] = static_cast<std::uint8_t>(0x100 - Sum(std::span(dump).first(0x18)));
    dump.insert(dump.end(), image.table.begin(), image.table.end());
    dump.insert(dump.end(), 16, 0);
    std::string error;
    const auto back = FromDumpFile(dump, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->table, image.table);
    EXPECT_EQ(back->major, 3);
    EXPECT_EQ(back->minor, 2);
  }
  {
    std::vector<std::uint8_t> dump(32, 0);
    std::memcpy(dump.data(), "_DMI_", 5);
    dump[0x06] = static_cast<std::uint8_t>(image.table.size());
    dump[0x08] = 32;
    dump[0x0E] = 0x21;
    dump[0x05] = static_cast<std::uint8_t>(0x100 - Sum(std::span(dump).first(0x0F)));
    dump.insert(dump.end(), image.table.begin(), image.table.end());
    std::string error;
    const auto back = FromDumpFile(dump, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->table, image.table);
    EXPECT_EQ(back->minor, 1);
  }
}

TEST(SimSmbiosDump, RefusesBrokenFiles) {
  const auto good = ToDumpFile(TwoStructureImage());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"no anchor", std::vector<std::uint8_t>(64, 0)});
  auto bad_sum = good;
  bad_sum[0x08] ^= 1;
  cases.push_back({"entry-point checksum", bad_sum});
  auto bad_intermediate = good;
  bad_intermediate[0x10] = 'X';
  cases.push_back({"intermediate anchor", bad_intermediate});
  auto cut = good;
  cut.resize(40);
  cases.push_back({"table cut short", cut});
  cases.push_back(
      {"entry point cut short", std::vector<std::uint8_t>(good.begin(), good.begin() + 20)});
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(FromDumpFile(c.bytes, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(SimSmbiosDump, TablesBeyondWhatAnEntryPointNamesAreRefused) {
  SmbiosImage image;
  image.table.assign(0x10000, 0);
  EXPECT_THROW(ToDumpFile(image), std::length_error);
  EXPECT_THROW(PhysicalMemory{image}, std::length_error);
}

TEST(SimPhysicalMemory, PlacesEntryPointAndTable) {
  const SmbiosImage image = TwoStructureImage();
  const PhysicalMemory memory(image);
  std::vector<std::uint8_t> segment(kBiosSegmentLength);
  ASSERT_TRUE(memory.Read(kBiosSegmentAddress, segment));
  const std::size_t at = kEntryPointAddress - kBiosSegmentAddress;
  EXPECT_EQ(at % 16, 0u);
  EXPECT_EQ(std::memcmp(segment.data() + at, "_SM_", 4), 0);
  std::uint32_t address = 0;
  std::memcpy(&address, segment.data() + at + 0x18, 4);
  EXPECT_EQ(address, kTableAddress);
  std::vector<std::uint8_t> table(image.table.size());
  ASSERT_TRUE(memory.Read(kTableAddress, table));
  EXPECT_EQ(table, image.table);
}

TEST(SimPhysicalMemory, ReadsAcrossRegionEdgesAndRefusesOversizedReads) {
  PhysicalMemory memory;
  memory.Map(0x1000, {1, 2, 3, 4});
  std::vector<std::uint8_t> out(6, 0xEE);
  ASSERT_TRUE(memory.Read(0x0FFE, out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 1, 2, 3, 4}));
  std::vector<std::uint8_t> too_big(kMaxPhysicalRead + 1);
  EXPECT_FALSE(memory.Read(0, too_big));
  std::vector<std::uint8_t> small(16);
  EXPECT_FALSE(memory.Read(0xFFFFFFF8u, small));
  EXPECT_TRUE(memory.Read(0xFFFFFFF0u, small));
}

}  // namespace
}  // namespace zx::sim
