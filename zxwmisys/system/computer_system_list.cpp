#include <array>

#include "compat/win32/registry.h"
#include "compat/win32/text.h"
#include "zxwmisys/framework/common_log.h"
#include "zxwmisys/framework/resource_strings.h"
#include "zxwmisys/framework/system_identity.h"
#include "zxwmisys/framework/wmi_query.h"
#include "zxwmisys/platform/smbios.h"
#include "zxwmisys/resources/string_ids.h"
#include "zxwmisys/system/asset_tag.h"
#include "zxwmisys/system/computer_system.h"
#include "zxwmisys/system/owner_data.h"

namespace zx::system {

namespace {

using zx::framework::kLogInformation;
using zx::framework::ModuleLog;

constexpr wchar_t kRebuildLabel[] = L"CZXWinComputerSystemList::RebuildList";

constexpr DWORD kSystemInformationBytes = 27;
constexpr DWORD kEnclosureBytes = 24;

using zx::strings::kTextChassisSerial;
using zx::strings::kTextGuid;
using zx::strings::kTextModelSerial;
using zx::strings::kTextProductId;
using zx::strings::kTextTag;

std::wstring Text(UINT id) {
  return zx::framework::LoadResourceString(zx::framework::kModuleFileName, id);
}

// The status shown when the roll-up cannot be made: unknown.
void SetFallbackStatus(CZXWinComputerSystem& item) {
  const HealthResult unknown = HealthResultForLevel(2);
  item.OperationalStatus = {unknown.operational_status};
  item.StatusDescriptions = {Text(unknown.text_id)};
  item.HealthState = unknown.health_state;
}

// A change counter: true when it moved since `last` (which then takes its
// value), and when it is zero or missing, which says nothing.
bool CounterChanged(HKEY key, const wchar_t* name, DWORD& last) {
  DWORD value = 0;
  DWORD size = sizeof value;
  RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  if (value == 0) return true;
  if (value == last) return false;
  last = value;
  return true;
}

void AddIdentity(CZXWinComputerSystem& item, const std::wstring& value, UINT text_id) {
  item.OtherIdentifyingInfo.push_back(value);
  item.IdentifyingDescriptions.push_back(Text(text_id));
}

void ReadIdentity(CZXWinComputerSystem& item) {
  std::wstring tag;
  if (std::optional<std::wstring> rom = ReadRomAssetTag()) {
    tag = std::move(*rom);
  } else {
    std::array<BYTE, kEnclosureBytes> enclosure{};
    DWORD length = kEnclosureBytes;
    if (zx::hw::GetSmbiosStructure(zx::hw::kSmbiosSystemEnclosure, 0, enclosure.data(), &length) &&
        enclosure[0x08] != 0) {
      tag = TrimText(zx::hw::GetSmbiosString(enclosure[0x08]));
    }
  }

  const std::wstring uuid = zx::hw::GetSystemUuid();
  const std::wstring serial = zx::hw::GetSystemSerialNumber();
  std::wstring product_id;
  zx::hw::GetProductId(&product_id);

  std::wstring chassis_serial;
  std::array<BYTE, kEnclosureBytes> enclosure{};
  DWORD enclosure_length = kEnclosureBytes;
  if (zx::hw::GetSmbiosStructure(zx::hw::kSmbiosSystemEnclosure, 0, enclosure.data(),
                                 &enclosure_length)) {
    chassis_serial = TrimText(zx::hw::GetSmbiosString(enclosure[0x07]));
  }

  std::wstring model;
  std::array<BYTE, kSystemInformationBytes> system{};
  DWORD system_length = kSystemInformationBytes;
  if (zx::hw::GetSmbiosStructure(zx::hw::kSmbiosSystemInformation, 0, system.data(),
                                 &system_length)) {
    model = TrimText(zx::hw::GetSmbiosString(system[0x05]));
  }
  std::wstring appliance;
  if (zx::framework::GetApplianceData(&appliance) == 0) {
    model = appliance;
  } else {
    ModuleLog().Write(kLogInformation, kRebuildLabel, L"%ls", appliance.c_str());
  }

  if (!product_id.empty()) AddIdentity(item, product_id, kTextProductId);
  if (!uuid.empty()) AddIdentity(item, uuid, kTextGuid);
  if (!serial.empty()) AddIdentity(item, model + L":" + serial, kTextModelSerial);
  if (!tag.empty()) AddIdentity(item, tag, kTextTag);
  if (!chassis_serial.empty() && !zx::text::EqualsIgnoreCase(chassis_serial, serial)) {
    AddIdentity(item, chassis_serial, kTextChassisSerial);
  }
}

void ReadOwnerData(CZXWinComputerSystem& item) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOwnerDataKey, 0, KEY_READ | KEY_WRITE, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  std::wstring* const fields[] = {&item.PrimaryOwnerName,      &item.PrimaryOwnerContact,
                                  &item.PrimaryOwnerPager,     &item.SecondaryOwnerName,
                                  &item.SecondaryOwnerContact, &item.SecondaryOwnerPager};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    ReadOwnerString(key, kOwnerValuesReadOrder[i], fields[i]);
  }
  // Roles 0 .. RolesCount-1 that are there and hold strings; a missing one
  // leaves no gap.
  for (const RoleValue& role : FindRoleValues(key, 0, ReadRolesCount(key))) {
    std::wstring text;
    if (ReadOwnerString(key, role.name.c_str(), &text)) item.Roles.push_back(std::move(text));
  }
  RegCloseKey(key);
}

}  // namespace

CZXWinComputerSystemList& ComputerSystemList() {
  static CZXWinComputerSystemList list;
  return list;
}

LONG CZXWinComputerSystemList::Refresh(IWbemContext* context) {
  bool log_changed = true;
  bool light_changed = true;
  HKEY key = nullptr;
  bool rebuild = true;
  if (built_ && RegCreateKeyExW(HKEY_LOCAL_MACHINE, zx::framework::kSensorHardwareIndicationKey, 0,
                                nullptr, REG_OPTION_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &key,
                                nullptr) == ERROR_SUCCESS) {
    log_changed = CounterChanged(key, kLogEventCounter, last_log_event_);
    light_changed = CounterChanged(key, kLightChangeCounter, last_light_change_);
    rebuild = log_changed || AssetTagChanged();
  } else {
    key = nullptr;
  }

  bool rebuilt = false;
  const auto run_rebuild = [&] {
    generation_.Rebuild([&] { return RebuildList(context); },
                        [this]() noexcept {
                          items().clear();
                          built_ = false;
                        });
    rebuilt = true;
  };
  if (rebuild) run_rebuild();
  if (light_changed && generation_.Current() != 0) {
    if (!rebuilt) run_rebuild();  // a status refresh
    if (generation_.Current() != 0 && !items().empty()) RefreshUIDLight(context, items()[0]);
  }
  if (key != nullptr) RegCloseKey(key);
  return generation_.Current();
}

bool CZXWinComputerSystemList::RebuildList(IWbemContext* context) {
  if (!built_ || AssetTagChanged() || items().empty()) return FullRebuild(context);
  return StatusRefresh(context);
}

bool CZXWinComputerSystemList::FullRebuild(IWbemContext* context) {
  CZXWinComputerSystem item;
  std::wstring name;
  if (zx::framework::GetLocalComputerName(&name) != 0) return false;
  SetAssetTagChanged(false);

  if (!RollUpHealth(context, item)) SetFallbackStatus(item);
  item.Name = name;
  item.Caption = name;
  item.Description = name;
  item.ElementName = name;
  item.NameFormat = L"DNSName";

  if (zx::hw::IsSmbiosLoaded() || zx::hw::LoadSmbios()) ReadIdentity(item);
  ReadOwnerData(item);

  items().clear();
  items().push_back(std::move(item));
  built_ = true;
  return true;
}

// The roll-up alone; identity and owner data stay as the last full rebuild
// read them. When the roll-up fails the fallback status is shown rather
// than the last one, which would claim a state no longer known.
bool CZXWinComputerSystemList::StatusRefresh(IWbemContext* context) {
  CZXWinComputerSystem copy = items()[0];
  if (!RollUpHealth(context, copy)) SetFallbackStatus(copy);
  items()[0] = std::move(copy);
  built_ = true;
  return true;
}

}  // namespace zx::system
