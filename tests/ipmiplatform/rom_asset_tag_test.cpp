// The asset tag a platform without ROM variables serves: found in an SMBIOS
// table however the table is cut, and laid out as the chassis provider reads
// the variable.
#include "ipmi/rom_asset_tag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/smbios_image.h"

namespace zx::ipmi {
namespace {

std::vector<std::uint8_t> Chassis(std::uint8_t asset_tag_number, bool end_before = false) {
  sim::SmbiosTableBuilder tables;
  tables.Add(1).String("Maker").String("Server 9");
  if (end_before) tables.Add(127);
  tables.Add(3)
      .String("Maker")
      .Byte(0x17)
      .String("1.0")
      .String("CH-1")
      .Byte(asset_tag_number)
      .Byte(0x03);
  return tables.Build();
}

TEST(RomAssetTag, FoundOnlyWhereTheChassisStructureNamesIt) {
  // The strings of the chassis structure: 1 "Maker", 2 "1.0", 3 "CH-1".
  EXPECT_EQ(SmbiosChassisAssetTag(Chassis(3)), "CH-1");
  EXPECT_EQ(SmbiosChassisAssetTag(Chassis(1)), "Maker");
  EXPECT_EQ(SmbiosChassisAssetTag(Chassis(0)), std::nullopt) << "string 0 is no string";
  EXPECT_EQ(SmbiosChassisAssetTag(Chassis(4)), std::nullopt) << "beyond the string set";
  EXPECT_EQ(SmbiosChassisAssetTag(Chassis(3, /*end_before=*/true)), std::nullopt)
      << "a chassis after the end-of-table structure";
  // Every cut of the table ends the search without reading past the cut
  // (the sanitizers watch); the tag is found once the chassis structure is
  // whole, up to the end of its strings (the end-of-table structure after
  // it takes 6 bytes).
  const auto whole = Chassis(3);
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const std::vector<std::uint8_t> cut(whole.begin(),
                                        whole.begin() + static_cast<std::ptrdiff_t>(size));
    const auto tag = SmbiosChassisAssetTag(cut);
    EXPECT_EQ(tag.has_value(), size >= whole.size() - 6) << size;
    EXPECT_EQ(tag.value_or("CH-1"), "CH-1") << size;
  }
}

TEST(RomAssetTag, ValueHoldsAtMostTwoStringsInTheVariable) {
  const auto text = [](const std::vector<std::uint8_t>& v) {
    return std::string(v.begin(), v.end());
  };
  const struct {
    std::string tag;
    std::string value;
  } cases[] = {
      {"RACK-7", std::string("RACK-7\0", 7)},
      {std::string(16, 'a'), std::string(16, 'a') + '\0'},
      {std::string(17, 'b'), std::string(16, 'b') + '\0' + "b" + '\0'},
      {std::string(200, 'c'), std::string(16, 'c') + '\0' + std::string(110, 'c') + '\0'},
  };
  for (const auto& c : cases) {
    const auto value = AssetTagRomValue(c.tag);
    EXPECT_EQ(text(value), c.value) << c.tag.size();
    EXPECT_LE(value.size(), kAssetTagValueSize);
  }
}

}  // namespace
}  // namespace zx::ipmi
