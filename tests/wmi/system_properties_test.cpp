// System properties of classes and instances: genus, class chain, paths.
#include <gtest/gtest.h>

#include "compat/wmi/path.h"
#include "tests/wmi/wmi_test_util.h"

namespace zx::wmi::test {
namespace {

// Checks the system properties that objects work out from their class, their key values and their
// location, rather than store as ordinary values. Classes made with MakeClass are expected on
// SERVER1 in root\QRT, while a ClassDefinition built directly from a name alone has no location
// until SetObjectLocation gives an object one. Here a row holds a class, the values to put into an
// instance of it in order, and the two paths expected afterwards, with the "BSTR:" tag or as
// "NULL". Later tests change qualifiers between spawns, read a path back through the parser, and
// follow the class chain and the name filters.
struct PathCase {
  const char* title;
  std::shared_ptr<ClassDefinition> definition;
  std::vector<std::pair<const wchar_t*, Variant>> values;
  const wchar_t* relpath;  // the Get rendering of __RELPATH
  const wchar_t* path;     // and of __PATH
};

// The class has no key at all: the singleton flag alone is enough to give its instance the path
// "ZX_Service=@".
std::shared_ptr<ClassDefinition> Singleton() {
  auto definition = MakeClass(L"ZX_Service", {{L"Name", CIM_STRING}});
  definition->qualifiers().SetFlag(L"singleton");
  return definition;
}

TEST(WmiSystemPropertiesTest, InstancePathsComeFromTheKeys) {
  // Strings and references are quoted, numbers and booleans are bare. A uint32 put as -2 is
  // written unsigned, 4294967296 - 2 = 4294967294. Inside quotes each backslash is doubled and
  // each quote gets a backslash, so \\S\root becomes \\\\S\\root, and the already doubled pair in
  // x\\y becomes four. Properties that are not keys, such as Size, stay out of the path.
  const PathCase cases[] = {
      {"string key",
       MakeClass(L"QRT_Log", {{L"InstanceID", CIM_STRING, true}, {L"Size", CIM_UINT32}}),
       {{L"InstanceID", Text(L"Log:1")}, {L"Size", Variant(7)}},
       L"BSTR:QRT_Log.InstanceID=\"Log:1\"",
       L"BSTR:\\\\SERVER1\\root\\QRT:QRT_Log.InstanceID=\"Log:1\""},
      {"integer key, uint32 beyond INT32_MAX",
       MakeClass(L"QRT_Entry", {{L"RecordNumber", CIM_UINT32, true}}),
       {{L"RecordNumber", Variant(-2)}},
       L"BSTR:QRT_Entry.RecordNumber=4294967294",
       L"BSTR:\\\\SERVER1\\root\\QRT:QRT_Entry.RecordNumber=4294967294"},
      {"compound key in alphabetical order, whatever the declaration order",
       MakeClass(L"ZX_System",
                 {{L"Name", CIM_STRING, true}, {L"CreationClassName", CIM_STRING, true}}),
       {{L"Name", Text(L"host")}, {L"CreationClassName", Text(L"ZX_System")}},
       L"BSTR:ZX_System.CreationClassName=\"ZX_System\",Name=\"host\"",
       L"BSTR:\\\\SERVER1\\root\\QRT:ZX_System.CreationClassName=\"ZX_System\",Name=\"host\""},
      {"reference key with quotes and backslashes escaped",
       MakeClass(L"ZX_Use", {{L"Antecedent", CIM_REFERENCE, true}, {L"On", CIM_BOOLEAN, true}}),
       {{L"Antecedent", Text(L"\\\\S\\root:A.Name=\"x\\\\y\"")}, {L"On", Variant(true)}},
       L"BSTR:ZX_Use.Antecedent=\"\\\\\\\\S\\\\root:A.Name=\\\"x\\\\\\\\y\\\"\",On=TRUE",
       L"BSTR:\\\\SERVER1\\root\\QRT:ZX_Use.Antecedent=\"\\\\\\\\S\\\\root:A.Name="
       L"\\\"x\\\\\\\\y\\\"\","
       L"On=TRUE"},
      {"singleton",
       Singleton(),
       {},
       L"BSTR:ZX_Service=@",
       L"BSTR:\\\\SERVER1\\root\\QRT:ZX_Service=@"},
      {"key without value",
       MakeClass(L"QRT_Log", {{L"InstanceID", CIM_STRING, true}}),
       {},
       L"NULL",
       L"NULL"},
      {"class without keys",
       MakeClass(L"ZX_Plain", {{L"Name", CIM_STRING}}),
       {{L"Name", Text(L"x")}},
       L"NULL",
       L"NULL"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.title);
    auto instance = Spawn(ClassObject(c.definition).Get());
    for (const auto& [name, value] : c.values) ASSERT_EQ(Put(instance.Get(), name, value), S_OK);
    EXPECT_EQ(GetText(instance.Get(), L"__RELPATH"), c.relpath);
    EXPECT_EQ(GetText(instance.Get(), L"__PATH"), c.path);
    // Genus 2 marks an instance; a class object gives 1. This and the two location checks below
    // hold in the rows without a path as well.
    EXPECT_EQ(GetText(instance.Get(), L"__GENUS"), L"I4:2");
    EXPECT_EQ(GetText(instance.Get(), L"__SERVER"), L"BSTR:SERVER1");
    EXPECT_EQ(GetText(instance.Get(), L"__NAMESPACE"), L"BSTR:root\\QRT");
  }
}

// An instance's path follows the key and singleton qualifiers its class
// had when the instance was made: instances made before a change (and
// their clones) keep theirs, those made after take the new ones.
TEST(WmiSystemPropertiesTest, PathsFollowTheQualifiersOfTheClassTheyWereMadeFrom) {
  auto klass =
      ClassObject(MakeClass(L"ZX_Part", {{L"Id", CIM_UINT32, true}, {L"Slot", CIM_STRING}}));
  auto before = Spawn(klass.Get());
  ASSERT_EQ(Put(before.Get(), L"Id", Variant(1)), S_OK);
  ASSERT_EQ(Put(before.Get(), L"Slot", Text(L"a")), S_OK);
  // Slot has a value but is not a key yet, so it does not appear.
  EXPECT_EQ(GetText(before.Get(), L"__RELPATH"), L"BSTR:ZX_Part.Id=1");

  Variant yes(true);
  ComPtr<IWbemQualifierSet> slot;
  ASSERT_EQ(klass->GetPropertyQualifierSet(L"Slot", &slot), S_OK);
  // The set is live: putting the qualifier changes the class object itself, and instances spawned
  // from now on have two keys.
  ASSERT_EQ(slot->Put(L"key", &yes, kDefaultQualifierFlavor), S_OK);
  auto after = Spawn(klass.Get());
  ASSERT_EQ(Put(after.Get(), L"Id", Variant(2)), S_OK);
  ASSERT_EQ(Put(after.Get(), L"Slot", Text(L"b")), S_OK);
  // The copy is made after the class has changed, so it shows that a clone takes its keys from the
  // instance and not from the class as it is now.
  ComPtr<IWbemClassObject> before_copy;
  ASSERT_EQ(before->Clone(&before_copy), S_OK);
  ComPtr<IWbemClassObject> after_copy;
  ASSERT_EQ(after->Clone(&after_copy), S_OK);
  EXPECT_EQ(GetText(before.Get(), L"__RELPATH"), L"BSTR:ZX_Part.Id=1");
  EXPECT_EQ(GetText(before_copy.Get(), L"__RELPATH"), L"BSTR:ZX_Part.Id=1");
  EXPECT_EQ(GetText(after.Get(), L"__RELPATH"), L"BSTR:ZX_Part.Id=2,Slot=\"b\"");
  EXPECT_EQ(GetText(after_copy.Get(), L"__RELPATH"), L"BSTR:ZX_Part.Id=2,Slot=\"b\"");

  ComPtr<IWbemQualifierSet> class_qualifiers;
  ASSERT_EQ(klass->GetQualifierSet(&class_qualifiers), S_OK);
  ASSERT_EQ(class_qualifiers->Put(L"singleton", &yes, kDefaultQualifierFlavor), S_OK);
  // This instance has no key values at all and still has a path, because singleton takes
  // precedence over the two keys.
  EXPECT_EQ(GetText(Spawn(klass.Get()).Get(), L"__RELPATH"), L"BSTR:ZX_Part=@");
  EXPECT_EQ(GetText(after_copy.Get(), L"__RELPATH"), L"BSTR:ZX_Part.Id=2,Slot=\"b\"");
}

TEST(WmiSystemPropertiesTest, RelativePathReadsBackThroughThePathParser) {
  auto instance = Spawn(ClassObject(MakeClass(L"ZX_Use", {{L"Antecedent", CIM_REFERENCE, true},
                                                          {L"Dependent", CIM_STRING, true}}))
                            .Get());
  // The text holds quotes and backslashes that are already escaped once, and ends in an escaped
  // backslash right before the closing quote. The path escapes all of it a second time, and the
  // parser has to undo exactly that one layer.
  const wchar_t* reference = L"\\\\S\\root\\QRT:A.Name=\"say \\\"hi\\\" to C:\\\\\"";
  ASSERT_EQ(Put(instance.Get(), L"Antecedent", Text(reference)), S_OK);
  // A key without a value can leave the instance without a path, so this one is filled as well.
  ASSERT_EQ(Put(instance.Get(), L"Dependent", Text(L"plain")), S_OK);
  Variant relpath;
  ASSERT_EQ(instance->Get(L"__RELPATH", 0, &relpath, nullptr, nullptr), S_OK);

  ComPtr<IWbemPath> parser;
  ASSERT_EQ(CreatePathParser(&parser), S_OK);
  ASSERT_EQ(parser->SetText(WBEMPATH_CREATE_ACCEPT_ALL, relpath.bstrVal), S_OK);
  ComPtr<IWbemPathKeyList> keys;
  ASSERT_EQ(parser->GetKeyList(&keys), S_OK);
  wchar_t name[32];
  // The length goes in as the room in the buffer, counted in characters, not bytes.
  ULONG length = 32;
  Variant value;
  ULONG type = 0;
  // Key 0 is Antecedent, which comes before Dependent in the alphabetical order of the path.
  ASSERT_EQ(keys->GetKey2(0, 0, &length, name, &value, &type), S_OK);
  EXPECT_STREQ(name, L"Antecedent");
  EXPECT_EQ(Describe(value), std::wstring(L"BSTR:") + reference);
  // The parser sees only quoted text, so the key comes back as a string although the property was
  // declared as a reference.
  EXPECT_EQ(type, static_cast<ULONG>(CIM_STRING));
}

TEST(WmiSystemPropertiesTest, ClassObjectsDescribeTheirClass) {
  auto base = MakeClass(L"CIM_Element", {{L"Caption", CIM_STRING}});
  // The derived class takes its location from the base along with the properties: the path of the
  // leaf class below still names SERVER1 and root\QRT.
  auto middle = std::make_shared<ClassDefinition>(L"CIM_System", *base);
  middle->AddProperty(Property({L"Name", CIM_STRING, true}));
  auto leaf = std::make_shared<ClassDefinition>(L"ZX_WinComputerSystem", *middle);
  leaf->AddProperty(Property({L"Owner", CIM_STRING}));
  auto klass = ClassObject(leaf);

  EXPECT_EQ(GetText(klass.Get(), L"__GENUS"), L"I4:1");
  EXPECT_EQ(GetText(klass.Get(), L"__CLASS"), L"BSTR:ZX_WinComputerSystem");
  EXPECT_EQ(GetText(klass.Get(), L"__SUPERCLASS"), L"BSTR:CIM_System");
  EXPECT_EQ(GetText(klass.Get(), L"__DYNASTY"), L"BSTR:CIM_Element");
  // The list runs from the direct parent up to the root and leaves out the class itself. Its first
  // entry equals __SUPERCLASS and its last __DYNASTY.
  EXPECT_EQ(GetText(klass.Get(), L"__DERIVATION"), L"ARRAY(BSTR):[CIM_System,CIM_Element]");
  // The count covers the whole chain: Caption, Name and Owner, one from each class.
  EXPECT_EQ(GetText(klass.Get(), L"__PROPERTY_COUNT"), L"I4:3");
  // The relative path of a class is its bare name, even though it inherits a key.
  EXPECT_EQ(GetText(klass.Get(), L"__RELPATH"), L"BSTR:ZX_WinComputerSystem");
  EXPECT_EQ(GetText(klass.Get(), L"__PATH"), L"BSTR:\\\\SERVER1\\root\\QRT:ZX_WinComputerSystem");

  auto root = ClassObject(base);
  EXPECT_EQ(GetText(root.Get(), L"__SUPERCLASS"), L"NULL");
  // A class without a parent has an empty list, not null, and is its own dynasty.
  EXPECT_EQ(GetText(root.Get(), L"__DERIVATION"), L"ARRAY(BSTR):[]");
  EXPECT_EQ(GetText(root.Get(), L"__DYNASTY"), L"BSTR:CIM_Element");

  EXPECT_EQ(klass->InheritsFrom(L"cim_element"), S_OK);
  // A class does not inherit from itself. The negative answer is a success code, so it has to be
  // compared and cannot be found with FAILED.
  EXPECT_EQ(klass->InheritsFrom(L"ZX_WinComputerSystem"), WBEM_S_FALSE);
  com::Bstr origin;
  ASSERT_EQ(klass->GetPropertyOrigin(L"Caption", origin.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(origin, L"CIM_Element");
}

TEST(WmiSystemPropertiesTest, UnlocatedObjectsHaveNoPathAndSystemPropertiesAreReadOnly) {
  auto definition = std::make_shared<ClassDefinition>(L"ZX_Loose");
  definition->AddProperty(Property({L"Id", CIM_UINT32, true}));
  auto instance = Spawn(ClassObject(definition).Get());
  ASSERT_EQ(Put(instance.Get(), L"Id", Variant(5)), S_OK);
  // The relative path needs only the class and the keys; the full path also needs a server and
  // namespace, and is null without them.
  EXPECT_EQ(GetText(instance.Get(), L"__RELPATH"), L"BSTR:ZX_Loose.Id=5");
  EXPECT_EQ(GetText(instance.Get(), L"__PATH"), L"NULL");
  EXPECT_EQ(GetText(instance.Get(), L"__SERVER"), L"NULL");

  // The location is set on this instance after it was spawned, and the next read of __PATH already
  // uses it.
  ASSERT_EQ(SetObjectLocation(instance.Get(), L"HOST", L"root\\cimv2"), S_OK);
  EXPECT_EQ(GetText(instance.Get(), L"__PATH"), L"BSTR:\\\\HOST\\root\\cimv2:ZX_Loose.Id=5");
  ObjectPath path;
  ASSERT_EQ(GetObjectPath(instance.Get(), &path), S_OK);
  // Formatting the parsed-out path gives the same text that __PATH gives.
  EXPECT_EQ(FormatObjectPath(path), L"\\\\HOST\\root\\cimv2:ZX_Loose.Id=5");

  for (const wchar_t* name : {L"__CLASS", L"__PATH", L"__GENUS"}) {
    SCOPED_TRACE(Narrow(name));
    EXPECT_EQ(Put(instance.Get(), name, Text(L"x")), WBEM_E_READ_ONLY);
  }
}

TEST(WmiSystemPropertiesTest, GetNamesListsSystemPropertiesFirstAndFilters) {
  auto base = MakeClass(L"ZX_Base", {{L"Id", CIM_STRING, true}, {L"Peer", CIM_REFERENCE}});
  auto derived = std::make_shared<ClassDefinition>(L"ZX_Derived", *base);
  derived->AddProperty(Property({L"Extra", CIM_UINT8}));
  auto klass = ClassObject(derived);

  // Runs one GetNames call and turns its result into comparable text, with "error" for any failure
  // code.
  const auto names = [&](LONG flags, const wchar_t* qualifier = nullptr) {
    com::SafeArray array;
    SAFEARRAY* raw = nullptr;
    const HRESULT hr = klass->GetNames(qualifier, flags, nullptr, &raw);
    // The array gets an owner before the result is checked, so it is released on the early return
    // too. Detach below then hands it over to the variant, which leaves a single owner.
    array.Reset(raw);
    if (FAILED(hr)) return std::wstring(L"error");
    return Describe(Variant::AdoptArray(array.Detach()));
  };
  EXPECT_EQ(names(WBEM_FLAG_NONSYSTEM_ONLY), L"ARRAY(BSTR):[Id,Peer,Extra]");
  // Local means declared by ZX_Derived itself, so only Extra remains; the propagated names below
  // are the other two.
  EXPECT_EQ(names(WBEM_FLAG_LOCAL_ONLY), L"ARRAY(BSTR):[Extra]");
  EXPECT_EQ(names(WBEM_FLAG_PROPAGATED_ONLY), L"ARRAY(BSTR):[Id,Peer]");
  EXPECT_EQ(names(WBEM_FLAG_KEYS_ONLY), L"ARRAY(BSTR):[Id]");
  EXPECT_EQ(names(WBEM_FLAG_REFS_ONLY), L"ARRAY(BSTR):[Peer]");
  EXPECT_EQ(names(WBEM_FLAG_ONLY_IF_TRUE | WBEM_FLAG_NONSYSTEM_ONLY, L"key"), L"ARRAY(BSTR):[Id]");
  // The qualifier name matches whatever its case, and a property that lacks the qualifier counts
  // as false.
  EXPECT_EQ(names(WBEM_FLAG_ONLY_IF_FALSE | WBEM_FLAG_NONSYSTEM_ONLY, L"KEY"),
            L"ARRAY(BSTR):[Peer,Extra]");
  // Filtering by a qualifier needs its name; the default argument passes null.
  EXPECT_EQ(names(WBEM_FLAG_ONLY_IF_TRUE), L"error");  // no qualifier name
  EXPECT_EQ(names(0x50), L"error");
  const std::wstring all = names(WBEM_FLAG_ALWAYS);
  // The two checks fix the start of the list and its end, where the inherited properties follow
  // __PATH and come before the class's own. The system names in between are left open.
  EXPECT_EQ(all.rfind(L"ARRAY(BSTR):[__GENUS,__CLASS,", 0), 0u) << Narrow(all);
  EXPECT_NE(all.find(L"__PATH,Id,Peer,Extra]"), std::wstring::npos) << Narrow(all);
}

}  // namespace
}  // namespace zx::wmi::test
