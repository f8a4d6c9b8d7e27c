// The chassis and the package association as a client sees them: the
// demo's chassis, chassis types and the rack-mount rule, the trusted
// module, the asset-tracking text read from and written to the ROM, and
// the association's references.
#include <string>
#include <vector>

#include "sim/demo_platform.h"
#include "tests/system/served_fixture.h"

namespace zx::test {
namespace {

constexpr wchar_t kChassis[] = L"ZX_ComputerSystemChassis";

std::vector<std::uint8_t> Bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

class ServedChassis : public ServedSystemTest {
 protected:
  std::vector<std::uint8_t> Rom() {
    return store().RomVariable("VRHLS2").value_or(Bytes("<none>"));
  }

  // Changes UserTracking on the chassis as a client does: fetch, change,
  // put.
  HRESULT PutTracking(const std::wstring& text, LONG flags = 0, const std::wstring* tag = nullptr) {
    auto chassis = Only(kChassis);
    if (!chassis) return E_FAIL;
    EXPECT_EQ(zx::framework::PutString(chassis.Get(), L"UserTracking", text), WBEM_S_NO_ERROR);
    if (tag != nullptr) {
      EXPECT_EQ(zx::framework::PutString(chassis.Get(), L"Tag", *tag), WBEM_S_NO_ERROR);
    }
    return Put(chassis.Get(), flags);
  }
};

TEST_F(ServedChassis, DemoChassis) {
  using D = zx::sim::DemoIdentity;
  auto chassis = Only(kChassis);
  ASSERT_TRUE(chassis);
  IWbemClassObject* c = chassis.Get();
  EXPECT_EQ(Text(c, L"CreationClassName"), kChassis);
  // The system serial number is the physical one (type 226); the type-1
  // serial number shows as the virtual one.
  EXPECT_EQ(Text(c, L"SerialNumber"), zx::text::FromUtf8(D::kPhysicalSerial));
  EXPECT_EQ(Text(c, L"ProductID"), zx::text::FromUtf8(D::kProductId));
  EXPECT_EQ(Text(c, L"Tag"), zx::text::FromUtf8(std::string(D::kPhysicalSerial) + D::kProductId));
  EXPECT_EQ(Text(c, L"Model"), zx::text::FromUtf8(D::kProductName));
  EXPECT_EQ(Text(c, L"ElementName"), zx::text::FromUtf8(D::kProductName));
  EXPECT_EQ(Text(c, L"Manufacturer"), zx::text::FromUtf8(D::kManufacturer));
  EXPECT_EQ(Text(c, L"UserTracking"), zx::text::FromUtf8(D::kAssetTag));
  EXPECT_EQ(Texts(c, L"VirtualSerialNumber"),
            std::vector<std::wstring>{zx::text::FromUtf8(D::kVirtualSerial)});
  EXPECT_EQ(Texts(c, L"VirtualUUID"),
            std::vector<std::wstring>{zx::text::FromUtf8(D::kVirtualUuid)});
  // An "Unknown" enclosure of a VEYRA RK made by ZX is a rack mount chassis.
  EXPECT_EQ(Number(c, L"ChassisPackageType"), 23u);
  EXPECT_EQ(Number(c, L"RackMountable"), 1u);
  EXPECT_EQ(Number(c, L"PackageType"), 3u);
  EXPECT_EQ(Number(c, L"TPMModule"), 3u);

  // Fetched by its own path; the path is the one the association gives.
  ComPtr<IWbemClassObject> by_path;
  ASSERT_EQ(Get(Text(c, L"__RELPATH"), by_path), WBEM_S_NO_ERROR);
  EXPECT_EQ(Text(by_path.Get(), L"Tag"), Text(c, L"Tag"));
}

TEST_F(ServedChassis, ChassisTypesRackRuleAndTrustedModule) {
  struct Case {
    const char* what;
    Tables tables;
    DWORD package_type;
    DWORD rack_mountable;
    std::optional<DWORD> tpm;
  };
  const Case cases[] = {
      {"marvic in lower case, rack model in mixed case", TablesWith([](Tables& t) {
         t.product = "Veyra Rk200";
         t.chassis_manufacturer = "marvic";
         t.chassis_type = 0x02;
       }),
       23, 1, 3},
      {"the same with the chassis lock bit", TablesWith([](Tables& t) {
         t.product = "Veyra Rk200";
         t.chassis_manufacturer = "marvic";
         t.chassis_type = 0x82;
       }),
       23, 1, 3},
      {"ZX tower model: unknown", TablesWith([](Tables& t) {
         t.product = "VEYRA TW100";
         t.chassis_type = 0x02;
         t.tpm = 0x00;
       }),
       0, 0, 2},
      {"another maker's rack model: unknown", TablesWith([](Tables& t) {
         t.chassis_manufacturer = "Corvane";
         t.chassis_type = 0x02;
         t.tpm = 0x02;
       }),
       0, 0, 4},
      {"main system chassis", TablesWith([](Tables& t) {
         t.chassis_type = 17;
         t.tpm = 0x03;
       }),
       17, 2, 1},
      {"main system chassis, locked", TablesWith([](Tables& t) {
         t.chassis_type = 0x91;
         t.tpm = 0xFD;
       }),
       17, 2, 3},
      {"other", TablesWith([](Tables& t) {
         t.chassis_type = 1;
         t.tpm.reset();
       }),
       1, 0, std::nullopt},
      {"rack mount chassis", TablesWith([](Tables& t) { t.chassis_type = 23; }), 23, 1, 3},
      {"a type SMBIOS does not define", TablesWith([](Tables& t) { t.chassis_type = 30; }), 1, 0,
       3},
      {"no enclosure structure", TablesWith([](Tables& t) { t.enclosure = false; }), 0, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadTables(c.tables);
    Restart();
    auto chassis = Only(kChassis);
    ASSERT_TRUE(chassis);
    EXPECT_EQ(Number(chassis.Get(), L"ChassisPackageType"), c.package_type);
    EXPECT_EQ(Number(chassis.Get(), L"RackMountable"), c.rack_mountable);
    EXPECT_EQ(Number(chassis.Get(), L"PackageType"), 3u);
    if (c.tpm) {
      EXPECT_EQ(Number(chassis.Get(), L"TPMModule"), *c.tpm);
    } else {
      EXPECT_TRUE(IsNull(chassis.Get(), L"TPMModule"));
    }
  }
}

TEST_F(ServedChassis, TrackingTextFromTheRomOrTheTables) {
  struct Case {
    const char* what;
    std::optional<std::string> rom;  // nullopt: the device is absent
    const char* fault;
    std::wstring expected;
  };
  const Case cases[] = {
      {"two strings", std::string("ABCDEFGHIJKLMNOP\0QRST\0", 22), nullptr,
       L"ABCDEFGHIJKLMNOPQRST"},
      {"one string, blanks trimmed", std::string("  RACK 7  \0", 11), nullptr, L"RACK 7"},
      {"an empty first string", std::string("\0LOST\0", 6), nullptr, L""},
      {"an empty second string ends the text", std::string("ONE\0\0TWO\0", 9), nullptr, L"ONE"},
      {"a third string is not read", std::string("A\0B\0C\0", 6), nullptr, L"AB"},
      {"the read fails", std::string("ROM\0", 4), zx::sim::kFaultRomRead, L""},
      {"no device: the enclosure's asset tag", std::nullopt, nullptr, L"ASSET-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadTables({});
    store().ClearFaults();
    store().SetDevicePresent(c.rom.has_value());
    if (c.rom) store().SetRomVariable("VRHLS2", Bytes(*c.rom));
    if (c.fault != nullptr)
      store().SetFault(c.fault, zx::sim::FindFaultSwitch(c.fault)->default_value);
    Restart();
    auto chassis = Only(kChassis);
    ASSERT_TRUE(chassis);
    EXPECT_EQ(Text(chassis.Get(), L"UserTracking"), c.expected);
  }
}

TEST_F(ServedChassis, WritesTheTrackingTextAsOneOrTwoStrings) {
  struct Case {
    std::wstring text;
    HRESULT result;
    std::string stored;  // the variable's bytes afterwards
  };
  const std::string before = zx::sim::DemoIdentity::kAssetTag + std::string(1, '\0');
  const Case cases[] = {
      {L"ABCDEFGHIJKLMNOP", WBEM_S_NO_ERROR, std::string("ABCDEFGHIJKLMNOP\0", 17)},
      {L"ABCDEFGHIJKLMNOPQ", WBEM_S_NO_ERROR, std::string("ABCDEFGHIJKLMNOP\0Q\0", 19)},
      {L"ABCDEFGHIJKLMNOPQRST", WBEM_S_NO_ERROR, std::string("ABCDEFGHIJKLMNOP\0QRST\0", 22)},
      {std::wstring(32, L'x'), WBEM_S_NO_ERROR,
       std::string(16, 'x') + '\0' + std::string(16, 'x') + '\0'},
      {L"", WBEM_S_NO_ERROR, std::string("\0", 1)},
      {L"Caf\u00e9", WBEM_S_NO_ERROR, std::string("Caf\xe9\0", 5)},
      {std::wstring(33, L'x'), WBEM_E_NOT_SUPPORTED, before},
      // Would not read back: refused, the ROM keeps its text.
      {L"Rack \u20ac1", WBEM_E_INVALID_PARAMETER, before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.text));
    store().SetRomVariable("VRHLS2", Bytes(before));
    EXPECT_EQ(PutTracking(c.text), c.result);
    EXPECT_EQ(Rom(), Bytes(c.stored));
    // The next request reads the chassis again.
    auto chassis = Only(kChassis);
    ASSERT_TRUE(chassis);
    EXPECT_EQ(Text(chassis.Get(), L"UserTracking"),
              SUCCEEDED(c.result) ? c.text : zx::text::FromUtf8(zx::sim::DemoIdentity::kAssetTag));
  }
}

TEST_F(ServedChassis, TagComparedExactlyByGetButIgnoringCaseByPut) {
  auto chassis = Only(kChassis);
  ASSERT_TRUE(chassis);
  const std::wstring lower = zx::text::ToLower(Text(chassis.Get(), L"Tag"));
  ComPtr<IWbemClassObject> found;
  EXPECT_EQ(Get(L"ZX_ComputerSystemChassis.CreationClassName=\"ZX_ComputerSystemChassis\",Tag=" +
                    zx::wmi::QuotePathValue(lower),
                found),
            WBEM_E_NOT_FOUND);
  EXPECT_EQ(PutTracking(L"BY LOWER TAG", 0, &lower), WBEM_S_NO_ERROR);
  EXPECT_EQ(Rom(), Bytes(std::string("BY LOWER TAG\0", 13)));

  const std::wstring other = L"OTHER";
  EXPECT_EQ(PutTracking(L"NOT WRITTEN", 0, &other), WBEM_E_NOT_SUPPORTED);
  EXPECT_EQ(Rom(), Bytes(std::string("BY LOWER TAG\0", 13)));
}

TEST_F(ServedChassis, RefusedPutsWriteNothing) {
  const auto before = Rom();
  EXPECT_EQ(PutTracking(L"CREATE", WBEM_FLAG_CREATE_ONLY), WBEM_E_NOT_SUPPORTED);
  EXPECT_EQ(Rom(), before);
  EXPECT_EQ(PutTracking(L"UPDATE", WBEM_FLAG_UPDATE_ONLY), WBEM_S_NO_ERROR);
  EXPECT_EQ(Rom(), Bytes(std::string("UPDATE\0", 7)));

  store().SetFault(zx::sim::kFaultRomWrite, 0x86);
  EXPECT_EQ(PutTracking(L"REFUSED"), WBEM_E_NOT_SUPPORTED);
  store().ClearFaults();
  store().SetDevicePresent(false);
  EXPECT_EQ(PutTracking(L"NO DEVICE"), WBEM_E_NOT_SUPPORTED);
  store().SetDevicePresent(true);
  EXPECT_EQ(Rom(), Bytes(std::string("UPDATE\0", 7)));
}

TEST_F(ServedChassis, WithoutTablesTheChassisIsStillListed) {
  store().SetDevicePresent(false);
  std::error_code ec;
  std::filesystem::remove(zx::sim::SmbiosImagePath(root_), ec);
  auto chassis = Only(kChassis);
  ASSERT_TRUE(chassis);
  EXPECT_EQ(Text(chassis.Get(), L"Tag"), L"");
  EXPECT_EQ(Text(chassis.Get(), L"SerialNumber"), L"");
  EXPECT_EQ(Number(chassis.Get(), L"ChassisPackageType"), 0u);
  EXPECT_EQ(Number(chassis.Get(), L"RackMountable"), 0u);
  EXPECT_EQ(Number(chassis.Get(), L"PackageType"), 3u);
  EXPECT_TRUE(IsNull(chassis.Get(), L"TPMModule"));
  EXPECT_FALSE(Text(chassis.Get(), L"__PATH").empty());
}

// The Tag carries the serial number the identity getter has, whichever
// structure it comes from; SerialNumber is shown only with the system
// structure.
TEST_F(ServedChassis, TagWithoutTheSystemStructure) {
  LoadTables(TablesWith([](Tables& t) {
    t.system = false;
    t.physical = {{"ZXC4401PLT", "5D1B7C20-3E4F-4A6B-8C9D-0E1F2A3B4C5D"}};
  }));
  Restart();
  auto chassis = Only(kChassis);
  ASSERT_TRUE(chassis);
  EXPECT_EQ(Text(chassis.Get(), L"Tag"), L"ZXC4401PLTP100-B21");
  EXPECT_EQ(Text(chassis.Get(), L"SerialNumber"), L"");
  ComPtr<IWbemClassObject> by_path;
  EXPECT_EQ(Get(Text(chassis.Get(), L"__RELPATH"), by_path), WBEM_S_NO_ERROR);
}

// The package follows the chassis: after a put makes the chassis read its
// tables again, the association names the chassis as it is served now.
TEST_F(ServedChassis, PackageFollowsTheChassisAfterAPut) {
  store().SetFault(zx::sim::kFaultPhysicalMemory, 0);
  Restart();
  auto before = Only(L"ZX_ComputerSystemPackage");
  ASSERT_TRUE(before);
  EXPECT_EQ(Text(before.Get(), L"PlatformGUID"), L"");
  store().ClearFault(zx::sim::kFaultPhysicalMemory);

  ASSERT_EQ(PutTracking(L"AFTER"), WBEM_S_NO_ERROR);
  auto chassis = Only(kChassis);
  ASSERT_TRUE(chassis);
  ASSERT_NE(Text(chassis.Get(), L"Tag"), L"");
  auto after = Only(L"ZX_ComputerSystemPackage");
  ASSERT_TRUE(after);
  EXPECT_EQ(Text(after.Get(), L"PlatformGUID"),
            zx::text::FromUtf8(zx::sim::DemoIdentity::kPhysicalUuid));
  ComPtr<IWbemClassObject> named;
  ASSERT_EQ(Get(Text(after.Get(), L"Antecedent"), named), WBEM_S_NO_ERROR);
  EXPECT_EQ(Text(named.Get(), L"Tag"), Text(chassis.Get(), L"Tag"));
}

TEST_F(ServedChassis, PackageTiesTheChassisToTheComputerSystem) {
  auto package = Only(L"ZX_ComputerSystemPackage");
  ASSERT_TRUE(package);
  const std::wstring antecedent = Text(package.Get(), L"Antecedent");
  const std::wstring dependent = Text(package.Get(), L"Dependent");
  EXPECT_EQ(Text(package.Get(), L"PlatformGUID"),
            zx::text::FromUtf8(zx::sim::DemoIdentity::kPhysicalUuid));
  EXPECT_EQ(dependent, L"\\\\SRV1\\root\\QRT:" + std::wstring(kSystemPath));

  // Both references lead to their objects.
  ComPtr<IWbemClassObject> chassis;
  ASSERT_EQ(Get(antecedent, chassis), WBEM_S_NO_ERROR);
  EXPECT_EQ(Text(chassis.Get(), L"__CLASS"), kChassis);
  ComPtr<IWbemClassObject> system;
  ASSERT_EQ(Get(dependent, system), WBEM_S_NO_ERROR);
  EXPECT_EQ(Text(system.Get(), L"Name"), kHost);

  const auto path = [](const std::wstring& a, const std::wstring& d) {
    return L"ZX_ComputerSystemPackage.Antecedent=" + zx::wmi::QuotePathValue(a) + L",Dependent=" +
           zx::wmi::QuotePathValue(d);
  };
  ComPtr<IWbemClassObject> found;
  EXPECT_EQ(Get(path(antecedent, dependent), found), WBEM_S_NO_ERROR);
  EXPECT_EQ(Get(path(zx::text::ToLower(antecedent), dependent), found), WBEM_E_NOT_FOUND);
}

}  // namespace
}  // namespace zx::test
