// The repository: namespaces, system classes, classes resolved across files,
// static instances, provider registrations, and MOF faults reported with
// their file.
#include "cimom/repository.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include "cimom/system_classes.h"
#include "compat/win32/text.h"
#include "compat/wmi/class_object.h"
#include "tests/support/scratch_dir.h"

namespace zx::cimom::test {
namespace {

class TempFolder : public ::zx::test::ScratchDir {
 public:
  TempFolder() : ScratchDir("zxrepo") {}
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(path() / name) << text;
  }
};

std::unique_ptr<Repository> LoadOrFail(const std::vector<std::filesystem::path>& folders) {
  std::unique_ptr<Repository> repository;
  std::wstring error;
  EXPECT_EQ(Repository::Load(folders, L"TESTHOST", &repository, &error), S_OK)
      << zx::text::ToUtf8(error);
  return repository;
}

TEST(CimomRepository, FixedNamespacesWithSystemClassesAndChildren) {
  const TempFolder empty;
  const auto repository = LoadOrFail({empty.path()});
  ASSERT_NE(repository, nullptr);
  for (const wchar_t* name : kFixedNamespaces) {
    const NamespaceSchema* schema = repository->FindNamespace(name);
    ASSERT_NE(schema, nullptr) << zx::text::ToUtf8(name);
    for (const wchar_t* system :
         {L"__SystemClass", L"__NAMESPACE", L"__Win32Provider", L"__InstanceProviderRegistration",
          L"__MethodProviderRegistration", L"__ExtendedStatus"}) {
      EXPECT_NE(schema->FindClass(system), nullptr) << zx::text::ToUtf8(system);
    }
    EXPECT_TRUE(schema->IsA(L"__Win32Provider", L"__SystemClass"));
  }
  // Names ignore case and slash kinds; the canonical spelling is kept.
  EXPECT_EQ(repository->FindNamespace(L"ROOT/qrt/testevent")->name(), L"root\\QRT\\TestEvent");
  EXPECT_EQ(repository->FindNamespace(L"\\\\.\\root\\cimv2")->name(), L"root\\CIMv2");
  EXPECT_EQ(repository->FindNamespace(L"root\\nothing"), nullptr);
  // __NAMESPACE instances name the children.
  std::vector<std::wstring> children;
  for (const auto& instance : repository->FindNamespace(L"root")->StaticInstances(L"__NAMESPACE")) {
    wmi::ObjectPath path;
    ASSERT_EQ(wmi::GetObjectPath(instance.Get(), &path), S_OK);
    children.push_back(path.keys.at(0).text);
  }
  std::sort(children.begin(), children.end());
  EXPECT_EQ(children, (std::vector<std::wstring>{L"CIMv2", L"QRT", L"wmi"}));
}

TEST(CimomRepository, ResolvesSuperclassesAndReferencesAcrossFiles) {
  const TempFolder folder;
  // Files load in name order; the first uses what the second declares, and
  // its instance names a provider registered in the third.
  folder.Write("a.mof", R"(#pragma namespace("\\\\.\\root\\Made\\Here")
[dynamic, provider("P")] class Derived : Base { Target REF Link; string Extra = "x"; };
)");
  folder.Write("b.mof", R"(#pragma namespace("\\\\.\\root\\Made\\Here")
class Base { [key] string Name; uint32 Count = 3; uint32 Go([in] uint32 Speed, [out] string Note); };
class Target { [key] uint32 Id; };
)");
  folder.Write("c.mof", R"(#pragma namespace("\\\\.\\root\\Made\\Here")
instance of __Win32Provider as $P { Name = "P"; CLSID = "{11111111-2222-3333-4444-555555555555}"; };
instance of __InstanceProviderRegistration { Provider = $P; SupportsGet = TRUE; SupportsPut = TRUE; };
instance of __MethodProviderRegistration { Provider = $P; };
)");
  const auto repository = LoadOrFail({folder.path()});
  ASSERT_NE(repository, nullptr);
  const NamespaceSchema* schema = repository->FindNamespace(L"root\\made\\here");
  ASSERT_NE(schema, nullptr);
  ASSERT_NE(repository->FindNamespace(L"root\\Made"), nullptr) << "parents are made too";
  const wmi::ClassDefinition* derived = schema->FindClass(L"DERIVED");
  ASSERT_NE(derived, nullptr);
  EXPECT_EQ(derived->superclass(), L"Base");
  EXPECT_NE(derived->FindProperty(L"Count"), nullptr) << "inherited";
  EXPECT_NE(derived->FindMethod(L"Go"), nullptr) << "inherited";
  EXPECT_EQ(derived->FindProperty(L"Link")->class_ref, L"Target");
  EXPECT_EQ(derived->server(), L"TESTHOST");
  EXPECT_EQ(derived->name_space(), L"root\\Made\\Here");
  EXPECT_EQ(schema->Descendants(L"Base").size(), 1u);

  const ProviderRegistration* provider = nullptr;
  ASSERT_EQ(schema->InstanceProviderOf(*derived, &provider), S_OK);
  EXPECT_EQ(com::GuidToString(provider->clsid), L"{11111111-2222-3333-4444-555555555555}");
  EXPECT_TRUE(provider->instance_provider && provider->method_provider);
  EXPECT_TRUE(provider->supports_get && provider->supports_put);
  EXPECT_FALSE(provider->supports_delete || provider->supports_enumeration);
  EXPECT_EQ(schema->InstanceProviderOf(*schema->FindClass(L"Base"), &provider), S_FALSE)
      << "a class without `dynamic` is served by the repository";
}

TEST(CimomRepository, LaterInstanceWithTheSameKeysReplacesTheFirst) {
  const TempFolder folder;
  folder.Write("a.mof", R"(#pragma namespace("\\\\.\\root")
class Thing { [key] string Name; uint32 Value; };
instance of Thing { Name = "x"; Value = 1; };
instance of Thing { Name = "y"; Value = 2; };
instance of Thing { Name = "x"; Value = 3; };
)");
  const auto repository = LoadOrFail({folder.path()});
  ASSERT_NE(repository, nullptr);
  const auto& things = repository->FindNamespace(L"root")->StaticInstances(L"thing");
  ASSERT_EQ(things.size(), 2u);
  com::Variant value;
  ASSERT_EQ(things[0]->Get(L"Value", 0, &value, nullptr, nullptr), S_OK);
  EXPECT_EQ(value.lVal, 3);
}

struct FaultCase {
  const char* name;
  std::map<std::string, std::string> files;
  const char* message;  // a part of the error text
};

class CimomRepositoryFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CimomRepositoryFaults, NameTheFaultAndItsFile) {
  const TempFolder folder;
  for (const auto& [name, text] : GetParam().files) folder.Write(name, text);
  std::unique_ptr<Repository> repository;
  std::wstring error;
  EXPECT_TRUE(FAILED(Repository::Load({folder.path()}, L"H", &repository, &error)));
  EXPECT_EQ(repository, nullptr);
  EXPECT_NE(zx::text::ToUtf8(error).find(GetParam().message), std::string::npos)
      << zx::text::ToUtf8(error);
}

constexpr char kNs[] = "#pragma namespace(\"\\\\\\\\.\\\\root\")\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, CimomRepositoryFaults,
    ::testing::Values(
        FaultCase{"Syntax", {{"bad.mof", std::string(kNs) + "class A { string x }"}}, "bad.mof:"},
        FaultCase{"DuplicateAcrossFiles",
                  {{"one.mof", std::string(kNs) + "class A { };"},
                   {"two.mof", std::string(kNs) + "class a { };"}},
                  "two.mof:2: class a is declared twice"},
        FaultCase{"SystemClassRedeclared",
                  {{"one.mof", std::string(kNs) + "class __NAMESPACE { };"}},
                  "a system class"},
        FaultCase{"UnknownSuperclass",
                  {{"one.mof", std::string(kNs) + "class A : Missing { };"}},
                  "derives from Missing"},
        FaultCase{"UnknownReferenceClass",
                  {{"one.mof", std::string(kNs) + "class A { Missing REF R; };"}},
                  "refers to the class Missing"},
        FaultCase{"InstanceOfUnknownClass",
                  {{"one.mof", std::string(kNs) + "instance of Missing { };"}},
                  "instance of Missing"},
        FaultCase{"UnknownProperty",
                  {{"one.mof", std::string(kNs) + "class A { [key] string K; };\n"
                                                  "instance of A { K = \"k\"; Nope = 1; };"}},
                  "A.Nope"},
        FaultCase{"ValueOfTheWrongType",
                  {{"one.mof", std::string(kNs) + "class A { [key] string K; uint8 N; };\n"
                                                  "instance of A { K = \"k\"; N = 300; };"}},
                  "A.N"},
        FaultCase{
            "InstanceWithoutKey",
            {{"one.mof", std::string(kNs) + "class A { [key] string K; };\ninstance of A { };"}},
            "lacks a value"},
        FaultCase{
            "BadClsid",
            {{"one.mof",
              std::string(kNs) + "instance of __Win32Provider { Name = \"P\"; CLSID = \"x\"; };"}},
            "no valid CLSID"},
        FaultCase{
            "RegistrationOfUnknownProvider",
            {{"one.mof", std::string(kNs) + "instance of __InstanceProviderRegistration "
                                            "{ Provider = \"__Win32Provider.Name=\\\"Q\\\"\"; };"}},
            "names no registered provider"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(CimomRepository, AMissingFolderIsAnError) {
  std::unique_ptr<Repository> repository;
  std::wstring error;
  EXPECT_EQ(Repository::Load({"/nonexistent/zxwmi-mof"}, L"H", &repository, &error),
            WBEM_E_NOT_FOUND);
  EXPECT_NE(error.find(L"does not exist"), std::wstring::npos);
}

// The project's own MOF files load, and every dynamic class names a
// registered provider: what the module and the host serve is reachable.
TEST(CimomRepository, ProjectMofFilesRegisterAProviderForEveryDynamicClass) {
  const auto repository = LoadOrFail({ZX_MOF_SOURCE_DIR});
  ASSERT_NE(repository, nullptr);
  std::size_t dynamic = 0;
  for (const auto& schema : repository->namespaces()) {
    for (const auto& definition : schema->classes()) {
      const ProviderRegistration* provider = nullptr;
      const HRESULT hr = schema->InstanceProviderOf(*definition, &provider);
      if (hr == S_FALSE) continue;
      ++dynamic;
      EXPECT_EQ(hr, S_OK) << zx::text::ToUtf8(definition->name());
      if (provider != nullptr) {
        EXPECT_TRUE(provider->instance_provider) << zx::text::ToUtf8(provider->name);
      }
    }
  }
  EXPECT_GE(dynamic, 18u) << "the module's eighteen classes at least";
  const NamespaceSchema* qrt = repository->FindNamespace(L"root\\QRT");
  ASSERT_NE(qrt, nullptr);
  EXPECT_TRUE(qrt->FindClass(L"QRT_CommonLogEntry") != nullptr);
  EXPECT_TRUE(qrt->FindClass(L"ZX_GroupHostedCollection")->IsAssociation());
}

}  // namespace
}  // namespace zx::cimom::test
