// The firmware list over built SMBIOS tables: the active image from the
// BIOS Information structure, the redundant image from type 193, object
// paths, and the generation of a list that rebuilds on every refresh.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "compat/win32/errors.h"
#include "tests/firmware/firmware_fixture.h"
#include "tests/framework/framework_fixture.h"
#include "zxwmisys/firmware/system_rom_firmware_list.h"

namespace zx::firmware {
namespace {

using zx::test::BuildRomTable;
using zx::test::RomTable;

testing::Environment* const kTexts = testing::AddGlobalTestEnvironment(new zx::test::ModuleTexts);

class FirmwareList : public zx::test::RootedTest {
 protected:
  // A list over `table` (none: no table to be had), the name "srv1" and
  // paths on SRV1.
  CZXSystemROMFirmwareList& ListOver(std::optional<std::vector<BYTE>> table) {
    smbios_ = std::make_unique<zx::hw::CSmbiosTable>();
    FirmwareSources sources;
    sources.smbios = smbios_.get();
    sources.smbios_sources.device_opens = [] { return false; };
    sources.smbios_sources.query_raw_tables = [this, table](std::vector<BYTE>& out) {
      ++loads_;
      if (!table) return false;
      out = *table;
      return true;
    };
    sources.computer_name = [this](std::wstring* name) -> DWORD {
      if (!computer_name_) return ERROR_NOT_ENOUGH_MEMORY;
      *name = *computer_name_;
      return 0;
    };
    sources.server_qualified_path = [this](LPCWSTR name_space, LPCWSTR relative) {
      paths_asked_.push_back(std::wstring(name_space) + L"|" + relative);
      return empty_paths_ ? std::wstring()
                          : L"\\\\SRV1\\" + std::wstring(name_space) + L":" + relative;
    };
    list_ = std::make_unique<CZXSystemROMFirmwareList>(std::move(sources));
    return *list_;
  }
  CZXSystemROMFirmwareList& ListOver(const RomTable& rom) { return ListOver(BuildRomTable(rom)); }

  std::vector<FirmwareItem> Items() {
    std::vector<FirmwareItem> items;
    for (std::size_t i = 0; i < list_->Count(); ++i) items.push_back(list_->Item(i));
    return items;
  }

  zx::test::ZoneGuard zone_{zx::test::kZoneBias300};
  std::unique_ptr<zx::hw::CSmbiosTable> smbios_;
  std::unique_ptr<CZXSystemROMFirmwareList> list_;
  std::optional<std::wstring> computer_name_ = L"srv1";
  bool empty_paths_ = false;
  int loads_ = 0;
  std::vector<std::wstring> paths_asked_;
};

TEST_F(FirmwareList, ActiveImageFromAVersionWithItsDate) {
  auto& list = ListOver(RomTable{.vendor = "ZX", .version = "P67-10/12/2010"});
  EXPECT_GE(list.Refresh(nullptr), 2);
  ASSERT_EQ(list.Count(), 1u);
  const FirmwareItem& item = list.Item(0);
  EXPECT_EQ(item.caption, L"System ROM Firmware-P67 (Active)");
  EXPECT_EQ(item.description, item.caption);
  EXPECT_EQ(item.name, item.caption);
  EXPECT_EQ(item.element_name, L"P67");
  EXPECT_EQ(item.classifications, std::vector<WORD>{11});
  EXPECT_EQ(item.classification_descriptions, std::vector<std::wstring>{L"System ROM Firmware"});
  EXPECT_EQ(item.health_state, 5);
  EXPECT_EQ(item.major_version, 0);
  EXPECT_EQ(item.minor_version, 0);
  EXPECT_EQ(item.operational_status, std::vector<WORD>{2});
  EXPECT_EQ(item.status_descriptions, std::vector<std::wstring>{L"System ROM Firmware Status: OK"});
  EXPECT_EQ(item.identity_info_type, std::vector<std::wstring>{L"CIM:SoftwareFamily"});
  EXPECT_EQ(item.identity_info_value, std::vector<std::wstring>{L"QRT:P67"});
  EXPECT_EQ(item.instance_id, L"QRT:ZX_SystemROMFirmware:001");
  EXPECT_EQ(item.manufacturer, L"ZX");
  EXPECT_EQ(item.release_date, L"20101012******.******+300");
  EXPECT_EQ(item.version_string, L"2010.10.12");
  EXPECT_EQ(
      item.object_path,
      L"\\\\SRV1\\root\\QRT:ZX_SystemROMFirmware.InstanceID=\"QRT:ZX_SystemROMFirmware:001\"");
}

TEST_F(FirmwareList, FamilyAndDateOfTheActiveImage) {
  struct Case {
    const char* name;
    RomTable rom;
    const wchar_t* family;
    const wchar_t* release_date;
    const wchar_t* version;
  };
  const Case cases[] = {
      {"date string",
       {.version = "P67", .date = "10/12/2010"},
       L"P67",
       L"20101012******.******+300",
       L"2010.10.12"},
      {"date in the version",
       {.version = "P67-10/12/2010"},
       L"P67",
       L"20101012******.******+300",
       L"2010.10.12"},
      {"date in the version up to the next dash",
       {.version = "P67-10/12/2010-B"},
       L"P67",
       L"20101012******.******+300",
       L"2010.10.12"},
      {"a date string wins over the version's",
       {.version = "P67-10/12/2010", .date = "03/14/2023"},
       L"P67",
       L"20230314******.******+300",
       L"2023.03.14"},
      {"no date at all", {.version = "V27"}, L"V27", L"**************.******+300", L"****.**.**"},
      {"nothing after the dash",
       {.version = "V27-"},
       L"V27",
       L"**************.******+300",
       L"****.**.**"},
      {"short date string",
       {.version = "V27", .date = "1/2/10"},
       L"V27",
       L"****1**1******.******+300",
       L"****.1/./1"},
      {"short date in the version",
       {.version = "V27-3/14"},
       L"V27",
       L"****3*4*******.******+300",
       L"****.3/.4*"},
      {"no version string",
       {.version = "", .date = "10/12/2010"},
       L"",
       L"20101012******.******+300",
       L"2010.10.12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& list = ListOver(c.rom);
    EXPECT_GE(list.Refresh(nullptr), 2);
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.Item(0).element_name, c.family);
    EXPECT_EQ(list.Item(0).caption,
              L"System ROM Firmware-" + std::wstring(c.family) + L" (Active)");
    EXPECT_EQ(list.Item(0).release_date, c.release_date);
    EXPECT_EQ(list.Item(0).version_string, c.version);
  }
}

TEST_F(FirmwareList, IdentityValueKeepsThirtyNineCharacters) {
  auto& list = ListOver(RomTable{.version = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdef"});
  EXPECT_GE(list.Refresh(nullptr), 2);
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.Item(0).identity_info_value,
            std::vector<std::wstring>{L"QRT:ABCDEFGHIJKLMNOPQRSTUVWXYZ012345678"});
  EXPECT_EQ(list.Item(0).element_name, L"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdef");
}

TEST_F(FirmwareList, RedundantImageWhenFlaggedWithAValidDate) {
  struct Case {
    const char* name;
    BYTE flag;
    const char* date;
    const wchar_t* version;  // null: no second image
  };
  const Case cases[] = {
      {"valid date", 1, "01/15/2011", L"2011.01.15"}, {"dashes", 0x80, "1-5-2012", L"2012.01.05"},
      {"month 13", 1, "13/01/2011", nullptr},         {"day 0", 1, "01/00/2011", nullptr},
      {"year 1981", 1, "01/15/1981", nullptr},        {"not flagged", 0, "01/15/2011", nullptr},
      {"no date string", 1, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& list = ListOver(RomTable{.version = "P67",
                                   .date = "10/12/2010",
                                   .redundant = true,
                                   .redundant_flag = c.flag,
                                   .redundant_date = c.date});
    EXPECT_GE(list.Refresh(nullptr), 2);
    ASSERT_EQ(list.Count(), c.version == nullptr ? 1u : 2u);
    EXPECT_EQ(list.Item(0).instance_id, kActiveRomInstanceId);
    if (c.version != nullptr) {
      EXPECT_EQ(list.Item(1).version_string, c.version);
    }
  }
}

TEST_F(FirmwareList, RedundantImageDiffersFromTheActiveOneInNameKeyAndDate) {
  auto& list = ListOver(RomTable{.vendor = "ZX",
                                 .version = "P67-10/12/2010",
                                 .redundant = true,
                                 .redundant_date = "01/15/2011"});
  EXPECT_GE(list.Refresh(nullptr), 2);
  const auto items = Items();
  ASSERT_EQ(items.size(), 2u);
  FirmwareItem expected = items[0];
  expected.caption = expected.description = expected.name = L"System ROM Firmware-P67 (Redundant)";
  expected.instance_id = L"QRT:ZX_SystemROMFirmware:002";
  expected.release_date = L"20110115******.******+300";
  expected.version_string = L"2011.01.15";
  expected.object_path =
      L"\\\\SRV1\\root\\QRT:ZX_SystemROMFirmware.InstanceID=\"QRT:ZX_SystemROMFirmware:002\"";
  const FirmwareItem& redundant = items[1];
  EXPECT_EQ(redundant.caption, expected.caption);
  EXPECT_EQ(redundant.description, expected.description);
  EXPECT_EQ(redundant.name, expected.name);
  EXPECT_EQ(redundant.element_name, expected.element_name);
  EXPECT_EQ(redundant.classifications, expected.classifications);
  EXPECT_EQ(redundant.classification_descriptions, expected.classification_descriptions);
  EXPECT_EQ(redundant.health_state, expected.health_state);
  EXPECT_EQ(redundant.identity_info_type, expected.identity_info_type);
  EXPECT_EQ(redundant.identity_info_value, expected.identity_info_value);
  EXPECT_EQ(redundant.instance_id, expected.instance_id);
  EXPECT_EQ(redundant.manufacturer, expected.manufacturer);
  EXPECT_EQ(redundant.operational_status, expected.operational_status);
  EXPECT_EQ(redundant.release_date, expected.release_date);
  EXPECT_EQ(redundant.status_descriptions, expected.status_descriptions);
  EXPECT_EQ(redundant.version_string, expected.version_string);
  EXPECT_EQ(redundant.object_path, expected.object_path);
}

TEST_F(FirmwareList, TheBiasIsTheZonesStandardOffset) {
  struct Case {
    const char* tz;
    const wchar_t* release_date;
  };
  const Case cases[] = {
      {"UTC0", L"20101012******.******+000"},
      {"XYZ-1", L"20101012******.******-060"},
      {"XYZ-5:45", L"20101012******.******-345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    zx::test::ZoneGuard zone(c.tz);
    auto& list = ListOver(RomTable{.version = "P67", .date = "10/12/2010"});
    EXPECT_GE(list.Refresh(nullptr), 2);
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.Item(0).release_date, c.release_date);
  }
}

TEST_F(FirmwareList, NoTablesOrNoBiosInformationIsAnEmptyListThatCountsAsBuilt) {
  auto& none = ListOver(std::nullopt);
  const LONG first = none.Refresh(nullptr);
  EXPECT_GE(first, 2);
  EXPECT_EQ(none.Count(), 0u);
  // The table is asked for again at the next refresh.
  const LONG second = none.Refresh(nullptr);
  EXPECT_NE(second, first);
  EXPECT_GE(second, 2);
  EXPECT_EQ(loads_, 2);

  auto& no_bios =
      ListOver(RomTable{.bios = false, .redundant = true, .redundant_date = "01/15/2011"});
  EXPECT_GE(no_bios.Refresh(nullptr), 2);
  EXPECT_EQ(no_bios.Count(), 0u);
}

TEST_F(FirmwareList, EveryRefreshRebuildsWithANewGeneration) {
  auto& list = ListOver(RomTable{.version = "P67", .date = "10/12/2010"});
  EXPECT_EQ(list.Refresh(nullptr), 2);
  EXPECT_EQ(list.Refresh(nullptr), 3);
  EXPECT_EQ(list.Refresh(nullptr), 4);
  EXPECT_EQ(loads_, 1) << "a loaded table is kept";
  EXPECT_EQ(paths_asked_.size(), 3u);
}

TEST_F(FirmwareList, WithoutComputerNameOrPathTheRebuildFails) {
  auto& list = ListOver(RomTable{
      .version = "P67", .date = "10/12/2010", .redundant = true, .redundant_date = "01/15/2011"});
  EXPECT_EQ(list.Refresh(nullptr), 2);
  EXPECT_EQ(list.Count(), 2u);

  computer_name_.reset();
  EXPECT_EQ(list.Refresh(nullptr), 0);
  EXPECT_EQ(list.Count(), 0u);

  computer_name_ = L"srv1";
  EXPECT_EQ(list.Refresh(nullptr), 4) << "never a generation answered before";
  EXPECT_EQ(list.Count(), 2u);

  empty_paths_ = true;
  EXPECT_EQ(list.Refresh(nullptr), 0);
  EXPECT_EQ(list.Count(), 0u);
}

}  // namespace
}  // namespace zx::firmware
