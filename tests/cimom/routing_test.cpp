// Routing through IWbemServices: classes from the repository, instances from
// providers and from the MOF, GetObject by path, PutInstance,
// DeleteInstance and ExecMethod with their parameter checks, and failing
// providers whose codes reach the client unchanged.
#include <gtest/gtest.h>

#include "compat/wmi/class_definition.h"
#include "compat/wmi/class_object.h"
#include "tests/cimom/cimom_fixture.h"

namespace zx::cimom::test {
namespace {

std::wstring NetBios() {
  wchar_t name[64] = {};
  DWORD size = 64;
  GetComputerNameExW(ComputerNameNetBIOS, name, &size);
  return std::wstring(name, size);
}

TEST_F(CimomTest, DeepEnumerationAsksEachClassAndKeepsEveryInstanceOnce) {
  std::vector<ComPtr<IWbemClassObject>> widgets;
  ASSERT_EQ(Enum(L"ZXTest_Widget", &widgets), S_OK);
  // The provider answers the special widget for the base class too; it is
  // kept from its own class's turn only.
  EXPECT_EQ(Values(widgets, L"Name"),
            (std::vector<std::wstring>{L"alpha", L"beta", L"delta", L"gamma"}));
  EXPECT_EQ(Values(widgets, L"__CLASS"),
            (std::vector<std::wstring>{L"ZXTest_SpecialWidget", L"ZXTest_Widget", L"ZXTest_Widget",
                                       L"ZXTest_Widget"}));
  ASSERT_EQ(Enum(L"zxtest_widget", &widgets, WBEM_FLAG_SHALLOW), S_OK);
  EXPECT_EQ(Values(widgets, L"Name"), (std::vector<std::wstring>{L"alpha", L"beta", L"gamma"}));
  ASSERT_EQ(Enum(L"ZXTest_SpecialWidget", &widgets), S_OK);
  EXPECT_EQ(Values(widgets, L"Name"), (std::vector<std::wstring>{L"delta"}));
  // Answered from a thread of the provider after the call returned.
  ASSERT_EQ(Enum(L"ZXTest_Box", &widgets), S_OK);
  EXPECT_EQ(Values(widgets, L"Label"), (std::vector<std::wstring>{L"first", L"second"}));
  // Located where the repository says.
  EXPECT_EQ(Prop(widgets[0].Get(), L"__NAMESPACE"), L"root\\QRT");
  EXPECT_EQ(Prop(widgets[0].Get(), L"__SERVER"), NetBios());

  std::vector<ComPtr<IWbemClassObject>> none;
  EXPECT_EQ(Enum(L"ZXTest_Nothing", &none), WBEM_E_INVALID_CLASS);
}

TEST_F(CimomTest, StaticInstancesComeFromTheRepository) {
  std::vector<ComPtr<IWbemClassObject>> objects;
  ASSERT_EQ(Enum(L"ZXTest_Static", &objects), S_OK);
  EXPECT_EQ(Values(objects, L"Value"), (std::vector<std::wstring>{L"1", L"2"}));
  ASSERT_EQ(Enum(L"__Win32Provider", &objects), S_OK);
  EXPECT_EQ(objects.size(), 4u);
  ComPtr<IWbemClassObject> two;
  ASSERT_EQ(Get(L"ZXTest_Static.Name=\"two\"", two), S_OK);
  EXPECT_EQ(Prop(two.Get(), L"Value"), L"2");
  // Handed out as copies: changing one leaves the repository alone.
  Variant changed(77);
  ASSERT_EQ(two->Put(L"Value", 0, &changed, 0), S_OK);
  ASSERT_EQ(Get(L"ZXTest_Static.Name=\"two\"", two), S_OK);
  EXPECT_EQ(Prop(two.Get(), L"Value"), L"2");
  EXPECT_EQ(services_->PutInstance(two.Get(), 0, nullptr, nullptr), WBEM_E_NOT_SUPPORTED);
  ComPtr<IWbemClassObject> missing;
  EXPECT_EQ(Get(L"ZXTest_Static.Name=\"three\"", missing), WBEM_E_NOT_FOUND);
}

struct PathCase {
  std::wstring path;
  HRESULT expected;
  const wchar_t* found;  // __RELPATH of the object found
};

TEST_F(CimomTest, GetObjectByPath) {
  const std::wstring server = NetBios();
  const wchar_t* alpha = L"ZXTest_Widget.Name=\"alpha\"";
  const wchar_t* kRegistration =
      LR"(__InstanceProviderRegistration.Provider="__Win32Provider.Name=\"ZXTestProv\"")";
  const std::vector<PathCase> cases = {
      {L"ZXTest_Widget.Name=\"alpha\"", S_OK, alpha},
      {L"ZXTest_Widget.name=\"alpha\"", S_OK, alpha},  // key names ignore case
      {L"ZXTest_Widget=\"alpha\"", S_OK, alpha},       // the single key unnamed
      {L"\\\\.\\root\\QRT:ZXTest_Widget.Name=\"alpha\"", S_OK, alpha},
      {L"\\\\" + server + L"\\ROOT\\qrt:ZXTest_Widget.Name=\"alpha\"", S_OK, alpha},
      {L"//localhost/root/QRT:ZXTest_Widget.Name=\"alpha\"", S_OK, alpha},
      {L"ZXTest_SpecialWidget.Name=\"delta\"", S_OK, L"ZXTest_SpecialWidget.Name=\"delta\""},
      {L"ZXTest_Box.Id=2", S_OK, L"ZXTest_Box.Id=2"},
      {L"ZXTest_Stats=@", S_OK, L"ZXTest_Stats=@"},
      {L"ZXTest_Widget", S_OK, L"ZXTest_Widget"},                    // a class path gives the class
      {L"ZXTest_Widget.Name=\"ALPHA\"", WBEM_E_NOT_FOUND, nullptr},  // values compare exactly
      {L"ZXTest_Widget.Name=\"zeta\"", WBEM_E_NOT_FOUND, nullptr},
      {L"ZXTest_Widget.Name=", WBEM_E_INVALID_OBJECT_PATH, nullptr},
      {L"ZXTest_Widget.Name=\"unterminated", WBEM_E_INVALID_OBJECT_PATH, nullptr},
      {L"\\\\.\\root\\QRT", WBEM_E_INVALID_OBJECT_PATH, nullptr},
      {L"ZXTest_Nothing", WBEM_E_NOT_FOUND, nullptr},
      {L"ZXTest_Nothing.Name=\"x\"", WBEM_E_INVALID_CLASS, nullptr},
      {L"\\\\.\\root\\Nowhere:ZXTest_Widget", WBEM_E_INVALID_NAMESPACE, nullptr},
      {L"\\\\far-away-host\\root\\QRT:ZXTest_Widget", WBEM_E_TRANSPORT_FAILURE, nullptr},
      {std::wstring(40000, L'x'), WBEM_E_INVALID_OBJECT_PATH, nullptr},
      // A key that is a reference matches the path it holds, however the
      // server, the namespace, the names and the unnamed key are spelled.
      {LR"(__InstanceProviderRegistration.Provider="\\\\)" + server +
           LR"(\\ROOT\\qrt:__win32provider.NAME=\"ZXTestProv\"")",
       S_OK, kRegistration},
      {LR"(__InstanceProviderRegistration.Provider="//localhost/root/QRT:__Win32Provider=\"ZXTestProv\"")",
       S_OK, kRegistration},
      {LR"(__InstanceProviderRegistration="\\\\.\\root\\QRT:__Win32Provider.Name=\"ZXTestProv\"")",
       S_OK, kRegistration},
      {LR"(__MethodProviderRegistration.Provider="\\\\)" + server +
           LR"(\\root\\QRT:__Win32Provider.Name=\"ZXTestProv\"")",
       S_OK, LR"(__MethodProviderRegistration.Provider="__Win32Provider.Name=\"ZXTestProv\"")"},
      {LR"(__InstanceProviderRegistration.Provider="__Win32Provider.Name=\"zxtestprov\"")",
       WBEM_E_NOT_FOUND, nullptr},
      {LR"(__InstanceProviderRegistration.Provider="\\\\.\\root\\Nowhere:__Win32Provider.Name=\"ZXTestProv\"")",
       WBEM_E_NOT_FOUND, nullptr},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(Narrow(c.path.substr(0, 80)));
    ComPtr<IWbemClassObject> object;
    EXPECT_EQ(Get(c.path, object), c.expected);
    if (c.found == nullptr) {
      EXPECT_FALSE(object);
      continue;
    }
    ASSERT_TRUE(object);
    EXPECT_EQ(Prop(object.Get(), L"__RELPATH"), c.found);
  }
  ComPtr<IWbemClassObject> class_object;
  ASSERT_EQ(Get(L"zxtest_widget", class_object), S_OK);
  EXPECT_EQ(Prop(class_object.Get(), L"__GENUS"), L"1");
  EXPECT_EQ(Prop(class_object.Get(), L"__PATH"), L"\\\\" + server + L"\\root\\QRT:ZXTest_Widget");
}

TEST_F(CimomTest, PutAndDeleteInstanceAreRouted) {
  ComPtr<IWbemClassObject> alpha;
  ASSERT_EQ(Get(L"ZXTest_Widget.Name=\"alpha\"", alpha), S_OK);
  Variant owner(L"bob");
  Variant size(99);
  ASSERT_EQ(alpha->Put(L"Owner", 0, &owner, 0), S_OK);
  ASSERT_EQ(alpha->Put(L"Size", 0, &size, 0), S_OK);
  ComPtr<IWbemCallResult> result;
  ASSERT_EQ(services_->PutInstance(alpha.Get(), WBEM_FLAG_UPDATE_ONLY, nullptr, &result), S_OK);
  Bstr written;
  ASSERT_EQ(result->GetResultString(0, written.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(written.View(), L"ZXTest_Widget.Name=\"alpha\"");
  ComPtr<IWbemClassObject> again;
  ASSERT_EQ(Get(L"ZXTest_Widget.Name=\"alpha\"", again), S_OK);
  EXPECT_EQ(Prop(again.Get(), L"Owner"), L"bob");
  EXPECT_EQ(Prop(again.Get(), L"Size"), L"99");
  // The provider's own answers travel unchanged.
  EXPECT_EQ(services_->PutInstance(alpha.Get(), WBEM_FLAG_CREATE_ONLY, nullptr, nullptr),
            WBEM_E_ALREADY_EXISTS);

  // A new widget, then gone again.
  ComPtr<IWbemClassObject> widget_class;
  ComPtr<IWbemClassObject> fresh;
  ASSERT_EQ(Get(L"ZXTest_Widget", widget_class), S_OK);
  ASSERT_EQ(widget_class->SpawnInstance(0, &fresh), S_OK);
  Variant name(L"omega");
  ASSERT_EQ(fresh->Put(L"Name", 0, &name, 0), S_OK);
  ASSERT_EQ(services_->PutInstance(fresh.Get(), WBEM_FLAG_CREATE_ONLY, nullptr, nullptr), S_OK);
  std::vector<ComPtr<IWbemClassObject>> widgets;
  ASSERT_EQ(Enum(L"ZXTest_Widget", &widgets, WBEM_FLAG_SHALLOW), S_OK);
  EXPECT_EQ(widgets.size(), 4u);
  Bstr path(L"ZXTest_Widget.Name=\"omega\"");
  EXPECT_EQ(services_->DeleteInstance(path.Get(), 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(services_->DeleteInstance(path.Get(), 0, nullptr, nullptr), WBEM_E_NOT_FOUND);
  Bstr class_path(L"ZXTest_Widget");
  EXPECT_EQ(services_->DeleteInstance(class_path.Get(), 0, nullptr, nullptr),
            WBEM_E_INVALID_PARAMETER);

  // A class is no instance to put; a read-only class's provider refuses.
  EXPECT_EQ(services_->PutInstance(widget_class.Get(), 0, nullptr, nullptr),
            WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(services_->PutInstance(nullptr, 0, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
  ComPtr<IWbemClassObject> box;
  ASSERT_EQ(Get(L"ZXTest_Box.Id=1", box), S_OK);
  EXPECT_EQ(services_->PutInstance(box.Get(), 0, nullptr, nullptr), WBEM_E_PROVIDER_NOT_CAPABLE);
}

// In-parameters made the way a client makes them: from the method's
// in-signature.
ComPtr<IWbemClassObject> InParameters(IWbemClassObject* class_object, const wchar_t* method) {
  ComPtr<IWbemClassObject> signature;
  ComPtr<IWbemClassObject> parameters;
  EXPECT_EQ(class_object->GetMethod(method, 0, &signature, nullptr), S_OK);
  if (signature) {
    EXPECT_EQ(signature->SpawnInstance(0, &parameters), S_OK);
  }
  return parameters;
}

TEST_F(CimomTest, ExecMethodRoutesCheckedParametersAndReturnsTheOutParameters) {
  ComPtr<IWbemClassObject> widget_class;
  ASSERT_EQ(Get(L"ZXTest_Widget", widget_class), S_OK);
  auto in = InParameters(widget_class.Get(), L"Resize");
  ASSERT_TRUE(in);
  Variant size(55);
  ASSERT_EQ(in->Put(L"NewSize", 0, &size, 0), S_OK);
  Bstr path(L"ZXTest_Widget.Name=\"beta\"");
  Bstr resize(L"resize");  // method names ignore case
  ComPtr<IWbemClassObject> out;
  ASSERT_EQ(services_->ExecMethod(path.Get(), resize.Get(), 0, nullptr, in.Get(), &out, nullptr),
            S_OK);
  ASSERT_TRUE(out);
  EXPECT_EQ(Prop(out.Get(), L"ReturnValue"), L"0");
  EXPECT_EQ(Prop(out.Get(), L"OldSize"), L"20");
  ComPtr<IWbemClassObject> beta;
  ASSERT_EQ(Get(L"ZXTest_Widget.Name=\"beta\"", beta), S_OK);
  EXPECT_EQ(Prop(beta.Get(), L"Size"), L"55");
  // No in-parameters: the provider decides (ReturnValue 1 here).
  ASSERT_EQ(services_->ExecMethod(path.Get(), resize.Get(), 0, nullptr, nullptr, &out, nullptr),
            S_OK);
  EXPECT_EQ(Prop(out.Get(), L"ReturnValue"), L"1");
  // A static method on the class path.
  Bstr class_path(L"ZXTest_Widget");
  Bstr count(L"Count");
  ASSERT_EQ(
      services_->ExecMethod(class_path.Get(), count.Get(), 0, nullptr, nullptr, &out, nullptr),
      S_OK);
  EXPECT_EQ(Prop(out.Get(), L"Total"), L"4");

  // Parameters the method does not have, or values that do not fit, in
  // objects of other classes.
  EXPECT_FALSE(InParameters(widget_class.Get(), L"Count")) << "Count takes no parameters";
  auto made = [](CIMTYPE size_type, const VARIANT& size_value, const wchar_t* colour) {
    auto definition = std::make_shared<wmi::ClassDefinition>(L"__PARAMETERS");
    for (const auto& [name, type] : {std::pair{L"NewSize", size_type}, {L"Colour", CIM_STRING}}) {
      wmi::PropertyDefinition property;
      property.name = name;
      property.type = type;
      EXPECT_EQ(definition->AddProperty(std::move(property)), S_OK);
    }
    ComPtr<IWbemClassObject> made_class;
    ComPtr<IWbemClassObject> object;
    EXPECT_EQ(wmi::CreateClassObject(definition, &made_class), S_OK);
    EXPECT_EQ(made_class->SpawnInstance(0, &object), S_OK);
    Variant value(size_value);
    EXPECT_EQ(object->Put(L"NewSize", 0, &value, 0), S_OK);
    if (colour != nullptr) {
      Variant text(colour);
      EXPECT_EQ(object->Put(L"Colour", 0, &text, 0), S_OK);
    }
    return object;
  };
  EXPECT_EQ(services_->ExecMethod(path.Get(), resize.Get(), 0, nullptr,
                                  made(CIM_STRING, Variant(L"big"), nullptr).Get(), &out, nullptr),
            WBEM_E_INVALID_METHOD_PARAMETERS)
      << "\"big\" is no uint32";
  EXPECT_EQ(services_->ExecMethod(path.Get(), resize.Get(), 0, nullptr,
                                  made(CIM_SINT16, Variant(12), L"red").Get(), &out, nullptr),
            WBEM_E_INVALID_METHOD_PARAMETERS)
      << "Resize has no Colour";
  ASSERT_EQ(services_->ExecMethod(path.Get(), resize.Get(), 0, nullptr,
                                  made(CIM_SINT16, Variant(12), nullptr).Get(), &out, nullptr),
            S_OK)
      << "a sint16 12 converts to the parameter's uint32";
  EXPECT_EQ(Prop(out.Get(), L"OldSize"), L"55");

  Bstr unknown(L"Explode");
  EXPECT_EQ(services_->ExecMethod(path.Get(), unknown.Get(), 0, nullptr, nullptr, &out, nullptr),
            WBEM_E_INVALID_METHOD);
  Bstr bad_path(L"ZXTest_Widget.Name=");
  EXPECT_EQ(services_->ExecMethod(bad_path.Get(), resize.Get(), 0, nullptr, nullptr, &out, nullptr),
            WBEM_E_INVALID_OBJECT_PATH);
}

struct FailureCase {
  const char* what;
  std::function<HRESULT(IWbemServices*)> call;
  HRESULT expected;
};

TEST_F(CimomTest, AFailingProvidersCodeReachesTheClientUnchanged) {
  const std::vector<FailureCase> cases = {
      {"enumeration refused",
       [](IWbemServices* s) {
         Bstr name(L"ZXTest_Failing");
         ComPtr<IEnumWbemClassObject> e;
         return s->CreateInstanceEnum(name.Get(), 0, nullptr, &e);
       },
       kEnumRefusal},
      {"enumeration refused, read semisynchronously",
       [](IWbemServices* s) {
         Bstr name(L"ZXTest_Failing");
         ComPtr<IEnumWbemClassObject> e;
         HRESULT hr = s->CreateInstanceEnum(
             name.Get(), WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr, &e);
         if (FAILED(hr)) return hr;
         ReadAll(e.Get(), &hr);
         return hr;
       },
       kEnumRefusal},
      {"query falls back on the refused enumeration",
       [](IWbemServices* s) {
         Bstr language(L"WQL");
         Bstr query(L"SELECT * FROM ZXTest_Failing");
         ComPtr<IEnumWbemClassObject> e;
         return s->ExecQuery(language.Get(), query.Get(), 0, nullptr, &e);
       },
       kEnumRefusal},
      {"get failed through the sink",
       [](IWbemServices* s) {
         Bstr path(L"ZXTest_Failing.Name=\"x\"");
         ComPtr<IWbemClassObject> o;
         return s->GetObject(path.Get(), 0, nullptr, &o, nullptr);
       },
       kGetFailure},
      {"delete refused",
       [](IWbemServices* s) {
         Bstr path(L"ZXTest_Failing.Name=\"x\"");
         return s->DeleteInstance(path.Get(), 0, nullptr, nullptr);
       },
       kDeleteRefusal},
      {"method whose sink was dropped",
       [](IWbemServices* s) {
         Bstr path(L"ZXTest_Failing.Name=\"x\"");
         Bstr method(L"Explode");
         ComPtr<IWbemClassObject> o;
         return s->ExecMethod(path.Get(), method.Get(), 0, nullptr, nullptr, &o, nullptr);
       },
       WBEM_E_PROVIDER_FAILURE},
  };
  for (const FailureCase& c : cases) {
    EXPECT_EQ(c.call(services_.Get()), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace zx::cimom::test
