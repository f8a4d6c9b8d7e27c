// Seeding step: the demo's management stack around the module: subsystem
// collections (the power supplies degraded), the identification light
// (off), the data store (available), the event service (answers "Sent"),
// and the owner data and roles an administrator entered.
#include "compat/win32/registry.h"
#include "tools/zxsim/services_support.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim::seed_platform_services {
namespace {

constexpr wchar_t kOwnerKey[] = L"SOFTWARE\\Tessaline\\WBEM\\Server_NV\\ZX_WinComputerSystem";

void SetValue(HKEY key, const wchar_t* name, DWORD type, const BYTE* data, DWORD size) {
  if (const LSTATUS status = RegSetValueExW(key, name, 0, type, data, size);
      status != ERROR_SUCCESS) {
    throw Failure("cannot write " + Narrow(name) + ": " + ErrorText(static_cast<DWORD>(status)));
  }
}

void SeedOwnerData() {
  HKEY key = nullptr;
  if (const LSTATUS status =
          RegCreateKeyExW(HKEY_LOCAL_MACHINE, kOwnerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_WRITE, nullptr, &key, nullptr);
      status != ERROR_SUCCESS) {
    throw Failure("cannot create HKLM\\" + Narrow(kOwnerKey) + ": " +
                  ErrorText(static_cast<DWORD>(status)));
  }
  const std::pair<const wchar_t*, const wchar_t*> owner[] = {
      {L"PrimaryOwnerName", L"Data Centre Operations"},
      {L"PrimaryOwnerContact", L"dc-ops@example.com"},
      {L"PrimaryOwnerPager", L"+1 555 0100"},
      {L"SecondaryOwnerName", L"Platform Engineering"},
      {L"SecondaryOwnerContact", L"platform@example.com"},
      {L"SecondaryOwnerPager", L"+1 555 0142"},
  };
  const std::vector<std::wstring> roles = {L"Web Server", L"Database Server"};
  try {
    for (const auto& [name, text] : owner) {
      const auto bytes = zx::platform::RegistryStringBytes(text);
      SetValue(key, name, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
    }
    for (std::size_t i = 0; i < roles.size(); ++i) {
      const auto bytes = zx::platform::RegistryStringBytes(roles[i]);
      SetValue(key, (L"Roles_" + std::to_wstring(i)).c_str(), REG_SZ, bytes.data(),
               static_cast<DWORD>(bytes.size()));
    }
    const DWORD count = static_cast<DWORD>(roles.size());
    SetValue(key, L"RolesCount", REG_DWORD, reinterpret_cast<const BYTE*>(&count), sizeof count);
  } catch (...) {
    RegCloseKey(key);
    throw;
  }
  RegCloseKey(key);
}

void SeedServices() {
  auto& services = Services();
  for (const auto& [name, status] :
       {std::pair{"Fans", std::uint16_t{2}}, std::pair{"Power Supplies", std::uint16_t{3}},
        std::pair{"Temperature Sensors", std::uint16_t{2}}, std::pair{"Memory", std::uint16_t{2}},
        std::pair{"Processors", std::uint16_t{2}}, std::pair{"Storage", std::uint16_t{2}}}) {
    zx::sim::HostedCollection collection;
    collection.name = name;
    collection.group_status = std::vector<std::uint16_t>{status};
    services.SetCollection(collection);
  }
  services.SetUidLightCount(1);
  services.SetUidLightState(zx::sim::kDefaultUidLightState);
  services.SetDataAvailable(true);
  services.SetEventMode(zx::sim::EventServiceMode::kSent);
  SeedOwnerData();
}

ZXSIM_SEED_STEP(30,
                "management stack (hosted collections, identification light, data store, "
                "event service) and owner data",
                SeedServices);

}  // namespace
}  // namespace zxsim::seed_platform_services
