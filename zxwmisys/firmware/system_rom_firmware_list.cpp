#include "zxwmisys/firmware/system_rom_firmware_list.h"

#include <array>
#include <exception>
#include <utility>

#include "compat/win32/time.h"
#include "compat/wmi/object_path_text.h"
#include "zxwmisys/firmware/rom_date.h"
#include "zxwmisys/framework/resource_strings.h"
#include "zxwmisys/framework/system_identity.h"
#include "zxwmisys/resources/string_ids.h"

namespace zx::firmware {

namespace {

// Texts of the module's string table.
using zx::strings::kTextActive;
using zx::strings::kTextFirmwareStatusOk;
using zx::strings::kTextRedundant;
using zx::strings::kTextSystemRomFirmware;

// Field offsets in the formatted areas.
constexpr std::size_t kBiosVendor = 0x04;
constexpr std::size_t kBiosVersion = 0x05;
constexpr std::size_t kBiosReleaseDate = 0x08;
constexpr std::size_t kRedundantRomPresent = 0x04;
constexpr std::size_t kRedundantRomDate = 0x05;

// CIM values of the items: Classifications "Firmware", HealthState "OK",
// OperationalStatus "OK".
constexpr WORD kClassificationFirmware = 11;
constexpr WORD kHealthOk = 5;
constexpr WORD kStatusOk = 2;

// The identity texts are held to the 39 characters their buffers had.
constexpr std::size_t kMaxIdentityText = 39;

std::wstring Text(UINT id) {
  return zx::framework::LoadResourceString(zx::framework::kModuleFileName, id);
}

// One image as the classes describe it; `suffix` names the image,
// `date` and `bias` give its release date.
FirmwareItem MakeItem(const std::wstring& family, const std::wstring& vendor, UINT suffix,
                      LPCWSTR instance_id, const RomDateText& date, LONG bias) {
  const std::wstring firmware = Text(kTextSystemRomFirmware);
  const std::wstring display = firmware + L"-" + family + L" " + Text(suffix);
  FirmwareItem item;
  item.caption = display;
  item.description = display;
  item.name = display;
  item.element_name = family;
  item.classifications = {kClassificationFirmware};
  item.classification_descriptions = {firmware};
  item.health_state = kHealthOk;
  item.major_version = 0;
  item.minor_version = 0;
  item.operational_status = {kStatusOk};
  item.status_descriptions = {Text(kTextFirmwareStatusOk)};
  item.identity_info_type = {L"CIM:SoftwareFamily"};
  item.identity_info_value = {(L"QRT:" + family).substr(0, kMaxIdentityText)};
  item.instance_id = instance_id;
  item.manufacturer = vendor;
  item.release_date = ReleaseDateText(date, bias).substr(0, kMaxIdentityText);
  item.version_string = VersionText(date).substr(0, kMaxIdentityText);
  return item;
}

}  // namespace

FirmwareSources DefaultFirmwareSources() {
  FirmwareSources sources;
  sources.smbios = nullptr;
  sources.smbios_sources = zx::hw::DefaultSmbiosSources();
  sources.computer_name = [](std::wstring* name) {
    return zx::framework::GetLocalComputerName(name);
  };
  sources.server_qualified_path = [](LPCWSTR name_space, LPCWSTR relative_path) {
    return zx::framework::GetServerQualifiedPath(name_space, relative_path);
  };
  return sources;
}

CZXSystemROMFirmwareList::CZXSystemROMFirmwareList()
    : CZXSystemROMFirmwareList(DefaultFirmwareSources()) {}

CZXSystemROMFirmwareList::CZXSystemROMFirmwareList(FirmwareSources sources)
    : sources_(std::move(sources)) {}

FirmwareSources CZXSystemROMFirmwareList::ExchangeSources(FirmwareSources sources) {
  zx::provider::ListLock lock(*this);
  return std::exchange(sources_, std::move(sources));
}

LONG CZXSystemROMFirmwareList::Refresh(IWbemContext* /*context*/) {
  return generation_.Rebuild([this] { return RebuildList(); },
                             [this]() noexcept { items().clear(); });
}

bool CZXSystemROMFirmwareList::AppendWithPath(FirmwareItem item) {
  std::wstring computer;
  if (!sources_.computer_name || sources_.computer_name(&computer) != 0) return false;
  const std::wstring relative = std::wstring(kSystemROMFirmwareClass) + L".InstanceID=" +
                                zx::wmi::QuotePathValue(item.instance_id);
  if (sources_.server_qualified_path) {
    item.object_path =
        sources_.server_qualified_path(zx::framework::kModuleNamespace, relative.c_str());
  }
  if (item.object_path.empty()) return false;
  items().push_back(std::move(item));
  return true;
}

bool CZXSystemROMFirmwareList::RebuildList() {
  items().clear();
  TIME_ZONE_INFORMATION zone{};
  GetTimeZoneInformation(&zone);
  const LONG bias = zone.Bias;

  zx::hw::CSmbiosTable& table =
      sources_.smbios != nullptr ? *sources_.smbios : zx::hw::SmbiosTable();
  if (!table.IsLoaded()) table.Load(sources_.smbios_sources);
  if (!table.IsLoaded()) return true;

  // A structure shorter than asked for leaves the rest of the buffer 0,
  // which reads as "no string".
  std::array<BYTE, kBiosInformationSize> bios{};
  DWORD length = kBiosInformationSize;
  if (!table.GetStructure(zx::hw::kSmbiosBiosInformation, 0, bios.data(), &length)) return true;
  // The strings belong to the structure fetched last: read them before the
  // next fetch.
  const std::wstring vendor = table.GetString(bios[kBiosVendor]);
  std::wstring family = table.GetString(bios[kBiosVersion]);
  std::wstring date = table.GetString(bios[kBiosReleaseDate]);

  // Some ROMs state "family-date" in the version and no date string.
  if (const std::size_t dash = family.find(L'-'); dash != std::wstring::npos) {
    const std::wstring rest = family.substr(dash + 1);
    family.resize(dash);
    if (bios[kBiosReleaseDate] == 0) date = rest.substr(0, rest.find(L'-'));
  }

  if (!AppendWithPath(
          MakeItem(family, vendor, kTextActive, kActiveRomInstanceId, ActiveRomDate(date), bias))) {
    items().clear();
    return false;
  }

  std::array<BYTE, kRedundantRomSize> rom{};
  length = kRedundantRomSize;
  if (table.GetStructure(zx::hw::kSmbiosRedundantRom, 0, rom.data(), &length) &&
      rom[kRedundantRomPresent] != 0) {
    if (const auto backup = RedundantRomDate(table.GetString(rom[kRedundantRomDate]))) {
      if (!AppendWithPath(MakeItem(family, vendor, kTextRedundant, kRedundantRomInstanceId,
                                   ToText(*backup), bias))) {
        items().clear();
        return false;
      }
    }
  }
  return true;
}

CZXSystemROMFirmwareList& TheSystemROMFirmwareList() {
  static CZXSystemROMFirmwareList list;
  return list;
}

}  // namespace zx::firmware
