// The computer system as a client sees it: the demo's instance, what the
// change counters and the asset-tag change make the list read again, the
// identity pairs, owner data and roles as the registry holds them, and the
// key rule of its path.
#include <string>
#include <utility>
#include <vector>

#include "sim/demo_platform.h"
#include "tests/system/served_fixture.h"

namespace zx::test {
namespace {

constexpr wchar_t kSystem[] = L"ZX_WinComputerSystem";
constexpr wchar_t kDegraded[] =
    L"One or more of the subsystems that make up this computer system have an OperationalStatus "
    L"value of Degraded";
constexpr wchar_t kError[] =
    L"One or more of the subsystems that make up this computer system have an OperationalStatus "
    L"value of Error";

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

class ServedComputerSystem : public ServedSystemTest {
 protected:
  Pairs Identity(IWbemClassObject* system) {
    const auto values = Texts(system, L"OtherIdentifyingInfo");
    const auto kinds = Texts(system, L"IdentifyingDescriptions");
    EXPECT_EQ(values.size(), kinds.size());
    Pairs pairs;
    for (std::size_t i = 0; i < values.size() && i < kinds.size(); ++i) {
      pairs.emplace_back(values[i], kinds[i]);
    }
    return pairs;
  }
};

TEST_F(ServedComputerSystem, DemoSystem) {
  using D = zx::sim::DemoIdentity;
  auto system = Only(kSystem);
  ASSERT_TRUE(system);
  IWbemClassObject* s = system.Get();
  for (LPCWSTR name : {L"Name", L"Caption", L"Description", L"ElementName"}) {
    EXPECT_EQ(Text(s, name), kHost) << zx::text::ToUtf8(name);
  }
  EXPECT_EQ(Text(s, L"CreationClassName"), kSystem);
  EXPECT_EQ(Text(s, L"NameFormat"), L"DNSName");
  EXPECT_EQ(Numbers(s, L"Dedicated"), std::vector<WORD>{0});
  // The demo's power supplies are degraded.
  EXPECT_EQ(Numbers(s, L"OperationalStatus"), std::vector<WORD>{3});
  EXPECT_EQ(Texts(s, L"StatusDescriptions"), std::vector<std::wstring>{kDegraded});
  EXPECT_EQ(Number(s, L"HealthState"), 10u);
  const auto w = [](const char* text) { return zx::text::FromUtf8(text); };
  EXPECT_EQ(Identity(s),
            (Pairs{{w(D::kProductId), L"QRT:ProductID"},
                   {w(D::kPhysicalUuid), L"CIM:GUID"},
                   {w(D::kProductName) + L":" + w(D::kPhysicalSerial), L"CIM:Model:SerialNumber"},
                   {w(D::kAssetTag), L"CIM:Tag"}}));
  EXPECT_EQ(Text(s, L"PrimaryOwnerName"), L"Data Centre Operations");
  EXPECT_EQ(Text(s, L"PrimaryOwnerContact"), L"dc-ops@example.com");
  EXPECT_EQ(Text(s, L"SecondaryOwnerPager"), L"+1 555 0142");
  EXPECT_EQ(Texts(s, L"Roles"), (std::vector<std::wstring>{L"Web Server", L"Database Server"}));
  // The light is off (state 2).
  EXPECT_EQ(Number(s, L"LocationIndicator"), 3u);
}

TEST_F(ServedComputerSystem, CountersDecideWhatIsReadAgain) {
  struct Case {
    const char* what;
    std::optional<DWORD> log;
    std::optional<DWORD> light;
    bool status_read;
    bool light_read;
  };
  const Case cases[] = {
      {"both unchanged: the cached instance", 5, 5, false, false},
      {"log counter moved: status refresh", 6, 5, true, false},
      {"light counter moved: status refresh and light", 5, 6, true, true},
      {"no counters: everything", std::nullopt, std::nullopt, true, true},
      {"counters at zero: everything", 0, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    services().SetCollection({"Fans", std::vector<std::uint16_t>{2}, "", false});
    services().SetUidLightState(2);
    SetCounters(5, 5);
    // The first request builds the list; the second is the first to see
    // the counters and keeps their values.
    Only(kSystem);
    auto before = Only(kSystem);
    ASSERT_TRUE(before);
    ASSERT_EQ(Numbers(before.Get(), L"OperationalStatus"), std::vector<WORD>{3});
    ASSERT_EQ(Number(before.Get(), L"LocationIndicator"), 3u);

    services().SetCollection({"Fans", std::vector<std::uint16_t>{6}, "", false});
    services().SetUidLightState(1);
    SetOwnerString(L"PrimaryOwnerName", L"Changed Owner");
    SetCounters(c.log, c.light);
    auto after = Only(kSystem);
    ASSERT_TRUE(after);
    EXPECT_EQ(Numbers(after.Get(), L"OperationalStatus"),
              std::vector<WORD>{static_cast<WORD>(c.status_read ? 6 : 3)});
    EXPECT_EQ(Texts(after.Get(), L"StatusDescriptions"),
              std::vector<std::wstring>{c.status_read ? kError : kDegraded});
    EXPECT_EQ(Number(after.Get(), L"HealthState"), c.status_read ? 20u : 10u);
    EXPECT_EQ(Number(after.Get(), L"LocationIndicator"), c.light_read ? 2u : 3u);
    // Owner data are read by full rebuilds only.
    EXPECT_EQ(Text(after.Get(), L"PrimaryOwnerName"), L"Data Centre Operations");
    SetOwnerString(L"PrimaryOwnerName", L"Data Centre Operations");
  }
}

TEST_F(ServedComputerSystem, AssetTagWriteRebuildsIdentity) {
  SetCounters(5, 5);
  Only(kSystem);
  auto system = Only(kSystem);  // keeps the counters' values
  ASSERT_TRUE(system);
  ASSERT_EQ(Number(system.Get(), L"LocationIndicator"), 3u);
  SetOwnerString(L"PrimaryOwnerName", L"Changed Owner");

  auto chassis = Only(L"ZX_ComputerSystemChassis");
  ASSERT_TRUE(chassis);
  ASSERT_EQ(zx::framework::PutString(chassis.Get(), L"UserTracking", L"ROW 9"), WBEM_S_NO_ERROR);
  ASSERT_EQ(Put(chassis.Get()), WBEM_S_NO_ERROR);

  // The counters did not move, yet identity and owner data are read again;
  // the light is not, so LocationIndicator is unknown until it changes.
  system = Only(kSystem);
  ASSERT_TRUE(system);
  const auto info = Texts(system.Get(), L"OtherIdentifyingInfo");
  EXPECT_EQ(info.back(), L"ROW 9");
  EXPECT_EQ(Text(system.Get(), L"PrimaryOwnerName"), L"Changed Owner");
  EXPECT_EQ(Number(system.Get(), L"LocationIndicator"), 0u);
  SetCounter(L"ZX_UIDStateChangeEvent", 6);
  system = Only(kSystem);
  ASSERT_TRUE(system);
  EXPECT_EQ(Number(system.Get(), L"LocationIndicator"), 3u);
}

TEST_F(ServedComputerSystem, IdentityPairs) {
  const std::wstring uuid = L"4C7A2E91-0B5D-4F3A-9E61-8D2C5B7F1A04";
  const Pairs common = {{L"P100-B21", L"QRT:ProductID"}, {uuid, L"CIM:GUID"}};
  struct Case {
    const char* what;
    Tables tables;
    std::optional<std::string> appliance;
    std::optional<std::string> rom;  // nullopt: the demo's ROM tag
    Pairs expected;                  // after the product id and the UUID
  };
  const auto tag = std::pair{std::wstring(L"RACK-B07-U21"), std::wstring(L"CIM:Tag")};
  const Case cases[] = {
      {"chassis serial equal but for case: no chassis pair",
       TablesWith([](Tables& t) {
         t.serial = "abc123";
         t.chassis_serial = "ABC123";
       }),
       std::nullopt,
       std::nullopt,
       {{L"VEYRA RK460 G3:abc123", L"CIM:Model:SerialNumber"}, tag}},
      {"a chassis serial of its own",
       TablesWith([](Tables& t) { t.chassis_serial = "CHS9"; }),
       std::nullopt,
       std::nullopt,
       {{L"VEYRA RK460 G3:SER0001", L"CIM:Model:SerialNumber"},
        tag,
        {L"CHS9", L"QRT:ChassisSerialNumber"}}},
      {"no serial number: no model pair",
       TablesWith([](Tables& t) { t.serial = ""; }),
       std::nullopt,
       std::nullopt,
       {tag, {L"CHS0001", L"QRT:ChassisSerialNumber"}}},
      {"appliance file without a product name",
       TablesWith([](Tables& t) { t.chassis_serial = ""; }),
       "[VrqAppliance]\nVendor=ZX\n",
       std::nullopt,
       {{L":SER0001", L"CIM:Model:SerialNumber"}, tag}},
      {"appliance product name",
       TablesWith([](Tables& t) { t.chassis_serial = ""; }),
       "[VrqAppliance]\nProductName=Vault 9\n",
       std::nullopt,
       {{L"Vault 9:SER0001", L"CIM:Model:SerialNumber"}, tag}},
      {"ROM tag of 16 and 3 characters",
       TablesWith([](Tables& t) { t.chassis_serial = ""; }),
       std::nullopt,
       std::string("ABCDEFGHIJKLMNOP\0QRS\0", 21),
       {{L"VEYRA RK460 G3:SER0001", L"CIM:Model:SerialNumber"},
        {L"ABCDEFGHIJKLMNOPQRS", L"CIM:Tag"}}},
      {"ROM value starting with NUL: no tag pair",
       TablesWith([](Tables& t) { t.chassis_serial = ""; }),
       std::nullopt,
       std::string("\0TAG\0", 5),
       {{L"VEYRA RK460 G3:SER0001", L"CIM:Model:SerialNumber"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadTables(c.tables);
    SetApplianceFile(c.appliance);
    if (c.rom) {
      store().SetRomVariable("VRHLS2", std::vector<std::uint8_t>(c.rom->begin(), c.rom->end()));
    } else {
      store().SetRomVariable("VRHLS2", std::vector<std::uint8_t>{'R', 'A', 'C', 'K', '-', 'B', '0',
                                                                 '7', '-', 'U', '2', '1', 0});
    }
    Restart();
    auto system = Only(kSystem);
    ASSERT_TRUE(system);
    Pairs expected = common;
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(Identity(system.Get()), expected);
  }

  // Without a product id and a UUID those pairs are left out.
  LoadTables(TablesWith([](Tables& t) {
    t.product_id = "";
    t.uuid = "00000000-0000-0000-0000-000000000000";
    t.chassis_serial = "";
  }));
  SetApplianceFile(std::nullopt);
  store().SetRomVariable("VRHLS2", std::vector<std::uint8_t>{'R', 'A', 'C', 'K', '-', 'B', '0', '7',
                                                             '-', 'U', '2', '1', 0});
  Restart();
  auto system = Only(kSystem);
  ASSERT_TRUE(system);
  EXPECT_EQ(Identity(system.Get()),
            (Pairs{{L"VEYRA RK460 G3:SER0001", L"CIM:Model:SerialNumber"}, tag}));
}

TEST_F(ServedComputerSystem, OwnerDataAsTheRegistryHoldsIt) {
  SetOwnerNumber(L"PrimaryOwnerName", 7);
  SetOwnerValue(L"PrimaryOwnerContact", REG_EXPAND_SZ,
                zx::platform::RegistryStringBytes(L"%USERNAME%@example.com"));
  auto unterminated = zx::platform::RegistryStringBytes(L"pager");
  unterminated.resize(unterminated.size() - 2);
  SetOwnerValue(L"PrimaryOwnerPager", REG_SZ, unterminated);
  SetOwnerValue(L"SecondaryOwnerName", REG_SZ, std::nullopt);
  SetOwnerNumber(L"RolesCount", 3);
  SetOwnerString(L"Roles_0", L"first");
  SetOwnerValue(L"Roles_1", REG_SZ, std::nullopt);
  SetOwnerString(L"Roles_2", L"third");
  SetOwnerString(L"Roles_3", L"beyond the count");

  auto system = Only(kSystem);
  ASSERT_TRUE(system);
  EXPECT_EQ(Text(system.Get(), L"PrimaryOwnerName"), L"");
  EXPECT_EQ(Text(system.Get(), L"PrimaryOwnerContact"), L"%USERNAME%@example.com");
  EXPECT_EQ(Text(system.Get(), L"PrimaryOwnerPager"), L"");
  EXPECT_EQ(Text(system.Get(), L"SecondaryOwnerName"), L"");
  EXPECT_EQ(Text(system.Get(), L"SecondaryOwnerContact"), L"platform@example.com");
  EXPECT_EQ(Texts(system.Get(), L"Roles"), (std::vector<std::wstring>{L"first", L"third"}));
}

TEST_F(ServedComputerSystem, PathKeys) {
  const struct {
    std::wstring path;
    HRESULT result;
  } cases[] = {
      {kSystemPath, WBEM_S_NO_ERROR},
      {L"ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\",Name=\"SRV1\"",
       WBEM_S_NO_ERROR},
      {L"zx_wincomputersystem.creationclassname=\"ZX_WinComputerSystem\",name=\"srv1\"",
       WBEM_S_NO_ERROR},
      {L"ZX_WinComputerSystem.CreationClassName=\"zx_wincomputersystem\",Name=\"srv1\"",
       WBEM_E_NOT_FOUND},
      {L"ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\",Name=\"srv2\"",
       WBEM_E_NOT_FOUND},
      {L"ZX_WinComputerSystem.Name=\"srv1\"", WBEM_E_NOT_FOUND},
      {L"ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\"", WBEM_E_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.path));
    ComPtr<IWbemClassObject> system;
    EXPECT_EQ(Get(c.path, system), c.result);
    if (SUCCEEDED(c.result)) {
      ASSERT_TRUE(system);
      EXPECT_EQ(Text(system.Get(), L"Name"), kHost);
    }
  }
  EXPECT_EQ(qrt_->DeleteInstance(zx::com::Bstr(kSystemPath).Get(), 0, nullptr, nullptr),
            WBEM_E_PROVIDER_NOT_CAPABLE);
}

}  // namespace
}  // namespace zx::test
