// The capabilities and the three associations of the power-management
// service through the object manager: their one instance per enumeration,
// their references, and the exact key rule of their paths.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/power/power_fixture.h"

namespace zx::test {
namespace {

constexpr wchar_t kCapabilitiesClass[] = L"ZX_PowerManagementCapabilities";
constexpr wchar_t kSystemWithoutServer[] =
    L"ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\",Name=\"srv1\"";

std::wstring Upper(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(towupper(static_cast<wint_t>(c)));
  return text;
}

// An association path with its two references quoted as object-path key
// values (DSP0004: backslashes and double quotes escaped).
std::wstring Quoted(const std::wstring& value) {
  std::wstring out = L"\"";
  for (wchar_t c : value) {
    if (c == L'\\' || c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

struct Association {
  const wchar_t* class_name;
  const wchar_t* first_key;  // compared first by the provider
  std::wstring first;
  const wchar_t* second_key;
  std::wstring second;
  bool first_is_computer_system;

  std::wstring Path(const std::wstring& first_value, const std::wstring& second_value) const {
    return std::wstring(class_name) + L"." + first_key + L"=" + Quoted(first_value) + L"," +
           second_key + L"=" + Quoted(second_value);
  }
};

const std::vector<Association>& Associations() {
  static const std::vector<Association> all = {
      {L"ZX_HostedPowerManagementService", L"Antecedent", kComputerSystemPath, L"Dependent",
       kServicePath, true},
      {L"ZX_AssociatedPowerManagementService", L"UserOfService", kComputerSystemPath,
       L"ServiceProvided", kServicePath, true},
      {L"ZX_PowerManagementElementCapabilities", L"Capabilities", kCapabilitiesPath,
       L"ManagedElement", kServicePath, false},
  };
  return all;
}

using PowerClasses = PowerTest;

TEST_F(PowerClasses, EveryEnumerationReturnsOneInstanceOfEachClass) {
  for (const wchar_t* class_name :
       {kServiceClass, kCapabilitiesClass, L"ZX_PowerManagementElementCapabilities",
        L"ZX_HostedPowerManagementService", L"ZX_AssociatedPowerManagementService"}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(zx::text::ToUtf8(class_name) + " round " + std::to_string(round));
      EXPECT_EQ(Enumerate(class_name).size(), 1u);
    }
  }
}

TEST_F(PowerClasses, Capabilities) {
  auto capabilities = Only(kCapabilitiesClass);
  ASSERT_TRUE(capabilities);
  IWbemClassObject* c = capabilities.Get();
  EXPECT_EQ(Text(c, L"InstanceID"), L"Power Capabilities 1");
  EXPECT_EQ(Text(c, L"Caption"), L"Power Management Capabilities");
  EXPECT_EQ(Text(c, L"Description"), L"Power Management Capabilities");
  EXPECT_EQ(Text(c, L"ElementName"), L"Power Capabilities 1");
  EXPECT_EQ(Numbers(c, L"PowerCapabilities"), (std::vector<WORD>{3, 4}));
  EXPECT_EQ(Numbers(c, L"PowerChangeCapabilities"), (std::vector<WORD>{3, 4}));
  EXPECT_EQ(Numbers(c, L"PowerStatesSupported"), (std::vector<WORD>{2, 5, 8}));
  EXPECT_TRUE(IsNull(c, L"OtherPowerCapabilitiesDescriptions"));
  EXPECT_TRUE(IsNull(c, L"OtherPowerChangeCapabilities"));

  struct Case {
    const wchar_t* path;
    HRESULT expected;
  };
  const Case cases[] = {
      {L"ZX_PowerManagementCapabilities.InstanceID=\"Power Capabilities 1\"", WBEM_S_NO_ERROR},
      {kCapabilitiesPath, WBEM_S_NO_ERROR},
      {L"ZX_PowerManagementCapabilities.instanceid=\"Power Capabilities 1\"", WBEM_S_NO_ERROR},
      {L"ZX_PowerManagementCapabilities.InstanceID=\"power capabilities 1\"", WBEM_E_NOT_FOUND},
      {L"ZX_PowerManagementCapabilities.InstanceID=\"Power Capabilities 2\"", WBEM_E_NOT_FOUND},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(one.path));
    EXPECT_EQ(Get(one.path), one.expected);
  }
}

TEST_F(PowerClasses, AssociationsCarryTheirTwoPaths) {
  for (const Association& a : Associations()) {
    SCOPED_TRACE(zx::text::ToUtf8(a.class_name));
    auto instance = Only(a.class_name);
    ASSERT_TRUE(instance);
    EXPECT_EQ(Text(instance.Get(), a.first_key), a.first);
    EXPECT_EQ(Text(instance.Get(), a.second_key), a.second);
  }
  auto associated = Only(L"ZX_AssociatedPowerManagementService");
  ASSERT_TRUE(associated);
  EXPECT_EQ(Number(associated.Get(), L"PowerState"), 2u);
  EXPECT_TRUE(IsNull(associated.Get(), L"RequestedPowerState"));
}

TEST_F(PowerClasses, AssociationPathsMatchExactly) {
  for (const Association& a : Associations()) {
    SCOPED_TRACE(zx::text::ToUtf8(a.class_name));
    struct Case {
      const char* what;
      std::wstring path;
      HRESULT expected;
    };
    std::vector<Case> cases = {
        {"both references as served", a.Path(a.first, a.second), WBEM_S_NO_ERROR},
        {"first reference in another case", a.Path(Upper(a.first), a.second), WBEM_E_NOT_FOUND},
        {"second reference in another case", a.Path(a.first, Upper(a.second)), WBEM_E_NOT_FOUND},
        {"service without the server part", a.Path(a.first, kServiceRelativePath),
         WBEM_E_NOT_FOUND},
        {"references swapped", a.Path(a.second, a.first), WBEM_E_NOT_FOUND},
        {"a reference missing",
         std::wstring(a.class_name) + L"." + a.first_key + L"=" + Quoted(a.first),
         WBEM_E_NOT_FOUND},
    };
    if (a.first_is_computer_system) {
      cases.push_back({"computer system without the server part",
                       a.Path(kSystemWithoutServer, a.second), WBEM_E_NOT_FOUND});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ComPtr<IWbemClassObject> found;
      EXPECT_EQ(Get(c.path, &found), c.expected);
      if (c.expected == WBEM_S_NO_ERROR && found) {
        EXPECT_EQ(Text(found.Get(), a.second_key), a.second);
      }
    }
  }
}

TEST_F(PowerClasses, TheServiceIsReachedFromTheComputerSystem) {
  std::vector<std::wstring> services;
  zx::cimom::AssociationFilter filter;
  filter.result_class = kServiceClass;
  ASSERT_EQ(
      manager_->AssociatorNames(L"root\\QRT", kComputerSystemPath, filter, nullptr, &services),
      WBEM_S_NO_ERROR);
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0], kServicePath);

  std::vector<std::wstring> references;
  ASSERT_EQ(manager_->ReferenceNames(L"root\\QRT", kServicePath, {}, nullptr, &references),
            WBEM_S_NO_ERROR);
  std::vector<std::wstring> classes;
  for (const auto& path : references)
    classes.push_back(path.substr(path.find(L':') + 1, path.find(L'.') - path.find(L':') - 1));
  std::sort(classes.begin(), classes.end());
  EXPECT_EQ(classes, (std::vector<std::wstring>{L"ZX_AssociatedPowerManagementService",
                                                L"ZX_HostedPowerManagementService",
                                                L"ZX_PowerManagementElementCapabilities"}));
}

}  // namespace
}  // namespace zx::test
