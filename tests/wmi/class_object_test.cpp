// Class objects and instances: spawning, methods, qualifiers, changes,
// copies, enumeration and text.
#include <gtest/gtest.h>

#include "tests/wmi/wmi_test_util.h"

namespace zx::wmi::test {
namespace {

// Exercises class objects and instances through IWbemClassObject, and ClassDefinition directly
// where declarations are checked. A typical test takes a fresh definition from LogClass, wraps it
// with ClassObject, spawns instances from that and reads values back as tagged text such as
// "I4:2", "BSTR:a" or "NULL". No state passes between tests, but the expected texts rely on the
// definition built here: its property order (InstanceID, MaxRecords, State), State as the one
// property with a default, and its three method shapes. Those are a method with a return value
// alone, one with an in- and an out-parameter, and a void one without parameters.
std::shared_ptr<ClassDefinition> LogClass() {
  auto definition = MakeClass(L"QRT_CommonRecordLog",
                              {{L"InstanceID", CIM_STRING, true}, {L"MaxRecords", CIM_UINT32}});
  // ObjectTextIsMof expects these two qualifiers in this order, as [dynamic,
  // provider("ZXWmiSys")], so swapping the lines would break it.
  definition->qualifiers().SetFlag(L"dynamic");
  definition->qualifiers().SetString(L"provider", L"ZXWmiSys");
  PropertyDefinition state;
  state.name = L"State";
  state.type = CIM_UINT16;
  // The uint16 default is handed over as a 32-bit integer, which is why reads give I4:2. The same
  // 2 comes back after a Delete on an instance and as "State = 2" in the object text.
  state.default_value = Variant(2);
  definition->AddProperty(std::move(state));
  // The two booleans are the in and out flags, in that order: EntryID goes to the in-signature
  // only and Count to the out-signature only.
  ParameterDefinition entry{L"EntryID", CIM_STRING, {}, true, false, {}};
  ParameterDefinition count{L"Count", CIM_UINT32, {}, false, true, {}};
  definition->AddMethod(L"ClearLog", CIM_UINT32, {});
  definition->AddMethod(L"Repair", CIM_UINT32, {entry, count});
  // CIM_EMPTY as the return type stands for void, so the method gets no ReturnValue and, having no
  // out-parameters either, no out-signature.
  definition->AddMethod(L"Ping", CIM_EMPTY, {});
  return definition;
}

TEST(WmiClassObjectTest, SpawnedInstancesStartFromTheDefaults) {
  auto klass = ClassObject(LogClass());
  auto instance = Spawn(klass.Get());
  ASSERT_TRUE(instance);
  // InstanceID has no default, so a new instance reads as null there, while State starts with the
  // class's 2.
  EXPECT_EQ(GetText(instance.Get(), L"InstanceID"), L"NULL");
  EXPECT_EQ(GetText(instance.Get(), L"State"), L"I4:2");
  EXPECT_EQ(GetText(instance.Get(), L"__CLASS"), L"BSTR:QRT_CommonRecordLog");

  ComPtr<IWbemClassObject> nested;
  // Only class objects can spawn. An instance refuses both calls, each with its own error code.
  EXPECT_EQ(instance->SpawnInstance(0, &nested), WBEM_E_INVALID_OPERATION);
  EXPECT_EQ(instance->SpawnDerivedClass(0, &nested), WBEM_E_ILLEGAL_OPERATION);
}

TEST(WmiClassObjectTest, GetMethodGivesSignaturesWithReturnValue) {
  auto klass = ClassObject(LogClass());

  ComPtr<IWbemClassObject> in;
  ComPtr<IWbemClassObject> out;
  // Method names are found whatever their case: "clearlog" finds ClearLog.
  ASSERT_EQ(klass->GetMethod(L"clearlog", 0, &in, &out), S_OK);
  EXPECT_FALSE(in);  // no in-parameters
  ASSERT_TRUE(out);
  EXPECT_EQ(GetText(out.Get(), L"__CLASS"), L"BSTR:__PARAMETERS");
  CIMTYPE type = 0;
  // With a null value pointer Get still reports the type, which is all a signature has to tell
  // here.
  ASSERT_EQ(out->Get(L"ReturnValue", 0, nullptr, &type, nullptr), S_OK);
  EXPECT_EQ(type, CIM_UINT32);
  ComPtr<IWbemQualifierSet> qualifiers;
  ASSERT_EQ(out->GetPropertyQualifierSet(L"ReturnValue", &qualifiers), S_OK);
  Variant flag;
  ASSERT_EQ(qualifiers->Get(L"out", 0, &flag, nullptr), S_OK);
  // A true VARIANT_BOOL is -1, not 1.
  EXPECT_EQ(Describe(flag), L"BOOL:-1");

  // What the provider frame does with the out-signature.
  auto result = Spawn(out.Get());
  // The out-signature is itself a class object, so it can be spawned and the instance filled with
  // the call's results.
  ASSERT_EQ(Put(result.Get(), L"ReturnValue", Variant(0)), S_OK);
  EXPECT_EQ(GetText(result.Get(), L"ReturnValue"), L"I4:0");

  ASSERT_EQ(klass->GetMethod(L"Repair", 0, &in, &out), S_OK);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Get(L"EntryID", 0, nullptr, &type, nullptr), S_OK);
  EXPECT_EQ(type, CIM_STRING);
  // An out-only parameter must not appear in the in-signature.
  EXPECT_EQ(in->Get(L"Count", 0, nullptr, nullptr, nullptr), WBEM_E_NOT_FOUND);
  ASSERT_EQ(out->GetPropertyQualifierSet(L"Count", &qualifiers), S_OK);
  ASSERT_EQ(qualifiers->Get(L"ID", 0, flag.ReleaseAndGetAddressOf(), nullptr), S_OK);
  // The ID is the position in the whole declared parameter list, not within one signature: EntryID
  // is 0 and Count is 1, although Count is the only declared parameter in the out-signature.
  EXPECT_EQ(Describe(flag), L"I4:1");
  // The two are ReturnValue and Count; system properties are not counted.
  EXPECT_EQ(GetText(out.Get(), L"__PROPERTY_COUNT"), L"I4:2");

  // Both pointers still hold Repair's signatures before this call, so the checks below also show
  // that a missing signature comes back as null and not as the previous one.
  ASSERT_EQ(klass->GetMethod(L"Ping", 0, &in, &out), S_OK);
  EXPECT_FALSE(in);
  EXPECT_FALSE(out);  // void and no out-parameters

  EXPECT_EQ(klass->GetMethod(L"NoSuchMethod", 0, &in, &out), WBEM_E_NOT_FOUND);
  auto instance = Spawn(klass.Get());
  // Signatures belong to the class, so an instance refuses even a method its class does have.
  EXPECT_EQ(instance->GetMethod(L"ClearLog", 0, nullptr, &out), WBEM_E_ILLEGAL_OPERATION);
}

TEST(WmiClassObjectTest, MethodDeclarationsAreChecked) {
  ClassDefinition definition(L"ZX_Methods");
  ParameterDefinition neither{L"Arg", CIM_STRING, {}, false, false, {}};
  // A parameter has to be in, out or both; one with neither flag is invalid.
  EXPECT_EQ(definition.AddMethod(L"M", CIM_UINT32, {neither}), WBEM_E_INVALID_PARAMETER);
  ParameterDefinition arg{L"Arg", CIM_STRING, {}, true, false, {}};
  EXPECT_EQ(definition.AddMethod(L"M", CIM_UINT32, {arg, arg}), WBEM_E_ALREADY_EXISTS);
  ParameterDefinition result{L"ReturnValue", CIM_UINT32, {}, false, true, {}};
  // The uint32 result already takes the name ReturnValue in the out-signature, so a parameter of
  // that name is treated as a duplicate.
  EXPECT_EQ(definition.AddMethod(L"M", CIM_UINT32, {result}), WBEM_E_ALREADY_EXISTS);
  // A method name cannot begin with a digit.
  EXPECT_EQ(definition.AddMethod(L"1M", CIM_UINT32, {}), WBEM_E_INVALID_PARAMETER);
  // A refused declaration leaves nothing behind, not even the method name with part of its
  // parameters.
  EXPECT_TRUE(definition.methods().empty());
}

TEST(WmiClassObjectTest, QualifiersOfClassesAndProperties) {
  auto klass = ClassObject(LogClass());
  ComPtr<IWbemQualifierSet> qualifiers;
  ASSERT_EQ(klass->GetQualifierSet(&qualifiers), S_OK);
  Variant value;
  LONG flavor = 0;
  ASSERT_EQ(qualifiers->Get(L"Provider", 0, value.ReleaseAndGetAddressOf(), &flavor), S_OK);
  EXPECT_EQ(Describe(value), L"BSTR:ZXWmiSys");
  // The flavor is a set of bits, so the origin is masked out before it is compared. The class
  // declares this qualifier itself, hence LOCAL.
  EXPECT_EQ(flavor & WBEM_FLAVOR_MASK_ORIGIN, WBEM_FLAVOR_ORIGIN_LOCAL);
  EXPECT_EQ(qualifiers->Get(L"Association", 0, value.ReleaseAndGetAddressOf(), nullptr),
            WBEM_E_NOT_FOUND);

  // A change through the set shows in the object at once.
  Variant yes(true);
  ASSERT_EQ(qualifiers->Put(L"singleton", &yes, kDefaultQualifierFlavor), S_OK);
  auto singleton = Spawn(klass.Get());
  // Singleton wins over the key: InstanceID is a key without a value, yet the path is "=@" and not
  // null.
  EXPECT_EQ(GetText(singleton.Get(), L"__RELPATH"), L"BSTR:QRT_CommonRecordLog=@");
  ASSERT_EQ(qualifiers->Delete(L"singleton"), S_OK);
  EXPECT_EQ(qualifiers->Delete(L"singleton"), WBEM_E_NOT_FOUND);
  Variant bad = Variant::Null();
  // A qualifier takes its type from its value, and null offers none.
  EXPECT_EQ(qualifiers->Put(L"Broken", &bad, 0), WBEM_E_TYPE_MISMATCH);

  // Instances see their class's qualifiers and cannot change them.
  auto instance = Spawn(klass.Get());
  ComPtr<IWbemQualifierSet> instance_qualifiers;
  ASSERT_EQ(instance->GetPropertyQualifierSet(L"InstanceID", &instance_qualifiers), S_OK);
  ASSERT_EQ(instance_qualifiers->Get(L"key", 0, value.ReleaseAndGetAddressOf(), &flavor), S_OK);
  // Seen from an instance, the qualifier comes from the class and so counts as propagated, not
  // local.
  EXPECT_EQ(flavor & WBEM_FLAVOR_MASK_ORIGIN, WBEM_FLAVOR_ORIGIN_PROPAGATED);
  EXPECT_EQ(instance_qualifiers->Put(L"key", &yes, 0), WBEM_E_NOT_SUPPORTED);
  EXPECT_EQ(instance->GetPropertyQualifierSet(L"Missing", &instance_qualifiers), WBEM_E_NOT_FOUND);
  // A system property has no qualifier set, and the error differs from the one for a name that
  // does not exist.
  EXPECT_EQ(instance->GetPropertyQualifierSet(L"__PATH", &instance_qualifiers),
            WBEM_E_SYSTEM_PROPERTY);
}

TEST(WmiClassObjectTest, SubclassesInheritAndMayOverride) {
  auto base = LogClass();
  ClassDefinition derived(L"ZX_SpecialLog", *base);
  // The derived definition starts with the class qualifiers of its base, not only with its
  // properties and methods.
  EXPECT_TRUE(derived.qualifiers().IsTrue(L"dynamic"));
  PropertyDefinition state;
  state.name = L"State";
  state.type = CIM_UINT16;
  state.default_value = Variant(5);
  ASSERT_EQ(derived.AddProperty(state), S_OK);  // an override
  // Overriding an inherited property again is allowed, whereas a property the class itself
  // introduced, such as Extra below, can be added once only.
  EXPECT_EQ(derived.AddProperty(state), S_OK);  // still the inherited property
  state.type = CIM_STRING;
  // An override may change the default but has to keep the inherited type.
  EXPECT_EQ(derived.AddProperty(state), WBEM_E_TYPE_MISMATCH);
  ASSERT_EQ(derived.AddProperty(Property({L"Extra", CIM_STRING})), S_OK);
  EXPECT_EQ(derived.AddProperty(Property({L"Extra", CIM_STRING})), WBEM_E_ALREADY_EXISTS);
  // Inherited members cannot be removed in the derived class; properties and methods report this
  // with separate codes.
  EXPECT_EQ(derived.RemoveProperty(L"InstanceID"), WBEM_E_PROPAGATED_PROPERTY);
  EXPECT_EQ(derived.RemoveMethod(L"ClearLog"), WBEM_E_PROPAGATED_METHOD);
  ASSERT_NE(derived.FindProperty(L"State"), nullptr);
  // The override changes the default to 5 but leaves the origin with the class that first declared
  // the property.
  EXPECT_EQ(derived.FindProperty(L"State")->origin, L"QRT_CommonRecordLog");
  EXPECT_EQ(Describe(derived.FindProperty(L"State")->default_value), L"I4:5");
  ASSERT_NE(derived.FindMethod(L"Repair"), nullptr);
  // Three inherited properties plus Extra make four: overriding State replaced its entry and did
  // not add a second one.
  EXPECT_EQ(derived.properties().size(), 4u);
}

TEST(WmiClassObjectTest, ClassChangesDoNotReachInstancesSpawnedBefore) {
  auto klass = ClassObject(LogClass());
  auto before = Spawn(klass.Get());
  // Put on a class object with an unknown name declares a property. No type is given, so it
  // follows from the value: text makes a string property.
  ASSERT_EQ(Put(klass.Get(), L"Added", Text(L"default")), S_OK);  // a new string property
  ASSERT_EQ(Put(klass.Get(), L"State", Variant(9)), S_OK);        // a new default
  auto after = Spawn(klass.Get());
  EXPECT_EQ(GetText(after.Get(), L"Added"), L"BSTR:default");
  EXPECT_EQ(GetText(after.Get(), L"State"), L"I4:9");
  // GetText reports a failed Get as text beginning with "error"; rfind from position 0 giving 0 is
  // a starts-with test.
  EXPECT_EQ(GetText(before.Get(), L"Added").rfind(L"error", 0), 0u);
  EXPECT_EQ(GetText(before.Get(), L"State"), L"I4:2");
  // The definition the class object was built from stays as it was.
  auto original = LogClass();
  EXPECT_EQ(original->FindProperty(L"Added"), nullptr);

  Variant null = Variant::Null();
  // A new property needs a type from somewhere. A null value carries none and the type argument is
  // 0, so the put fails; the next line names CIM_UINT64 and succeeds with the same null.
  EXPECT_EQ(klass->Put(L"Untyped", 0, &null, 0), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(klass->Put(L"Typed", 0, &null, CIM_UINT64), S_OK);
  EXPECT_EQ(klass->Delete(L"Typed"), S_OK);
  EXPECT_EQ(klass->Delete(L"Typed"), WBEM_E_NOT_FOUND);
  EXPECT_EQ(klass->Delete(L"__CLASS"), WBEM_E_SYSTEM_PROPERTY);
}

TEST(WmiClassObjectTest, DeleteOnAnInstanceRestoresTheDefault) {
  auto instance = Spawn(ClassObject(LogClass()).Get());
  ASSERT_EQ(Put(instance.Get(), L"State", Variant(7)), S_OK);
  // The property itself stays, since it belongs to the class; only the 7 is dropped and the
  // default 2 shows again. The result is a success code other than S_OK, so a comparison with S_OK
  // alone would take it for a failure.
  EXPECT_EQ(instance->Delete(L"State"), WBEM_S_RESET_TO_DEFAULT);
  EXPECT_EQ(GetText(instance.Get(), L"State"), L"I4:2");
  EXPECT_EQ(instance->Delete(L"Missing"), WBEM_E_NOT_FOUND);
}

TEST(WmiClassObjectTest, DerivedClassesAreNamedThroughClass) {
  auto klass = ClassObject(LogClass());
  ComPtr<IWbemClassObject> derived;
  ASSERT_EQ(klass->SpawnDerivedClass(0, &derived), S_OK);
  // A derived class starts without a name and cannot spawn instances until one is put into
  // __CLASS, which is writable here though read-only on an instance.
  EXPECT_EQ(GetText(derived.Get(), L"__CLASS"), L"NULL");
  ComPtr<IWbemClassObject> unnamed_instance;
  EXPECT_EQ(derived->SpawnInstance(0, &unnamed_instance), WBEM_E_INVALID_OPERATION);
  ASSERT_EQ(Put(derived.Get(), L"__CLASS", Text(L"ZX_Derived")), S_OK);
  ASSERT_EQ(Put(derived.Get(), L"Local", Variant(1)), S_OK);
  EXPECT_EQ(GetText(derived.Get(), L"__SUPERCLASS"), L"BSTR:QRT_CommonRecordLog");
  com::Bstr origin;
  ASSERT_EQ(derived->GetPropertyOrigin(L"Local", origin.ReleaseAndGetAddressOf()), S_OK);
  // The origin of a property added here is the new name, not the superclass.
  EXPECT_EQ(origin, L"ZX_Derived");
  // The name is checked even when the class already has one; spaces are not allowed.
  EXPECT_EQ(Put(derived.Get(), L"__CLASS", Text(L"not a name")), WBEM_E_INVALID_PARAMETER);
}

TEST(WmiClassObjectTest, CloneIsIndependentAndCompareToSeesValues) {
  auto instance = Spawn(ClassObject(LogClass()).Get());
  ASSERT_EQ(Put(instance.Get(), L"InstanceID", Text(L"a")), S_OK);
  ComPtr<IWbemClassObject> copy;
  ASSERT_EQ(instance->Clone(&copy), S_OK);
  EXPECT_EQ(instance->CompareTo(0, copy.Get()), WBEM_S_SAME);
  // The values now differ in case only, which is a difference unless WBEM_FLAG_IGNORE_CASE is
  // given.
  ASSERT_EQ(Put(copy.Get(), L"InstanceID", Text(L"A")), S_OK);
  EXPECT_EQ(GetText(instance.Get(), L"InstanceID"), L"BSTR:a");
  EXPECT_EQ(instance->CompareTo(0, copy.Get()), WBEM_S_DIFFERENT);
  EXPECT_EQ(instance->CompareTo(WBEM_FLAG_IGNORE_CASE, copy.Get()), WBEM_S_SAME);
  // This changes where the copy claims to come from and none of its values. The comparison still
  // sees it, until WBEM_FLAG_IGNORE_OBJECT_SOURCE is added.
  ASSERT_EQ(SetObjectLocation(copy.Get(), L"OTHER", L"root\\QRT"), S_OK);
  EXPECT_EQ(instance->CompareTo(WBEM_FLAG_IGNORE_CASE, copy.Get()), WBEM_S_DIFFERENT);
  EXPECT_EQ(instance->CompareTo(WBEM_FLAG_IGNORE_CASE | WBEM_FLAG_IGNORE_OBJECT_SOURCE, copy.Get()),
            WBEM_S_SAME);
  EXPECT_EQ(instance->CompareTo(0, nullptr), WBEM_E_INVALID_PARAMETER);
}

// PutAndClear gives what Put gives (outcome, value, whether the instance
// holds a value of its own) and always leaves the value it was handed empty,
// for the texts it moves into the instance and for every other put.
TEST(WmiClassObjectTest, PutAndClearActsAsPutAndEmptiesTheValue) {
  struct Case {
    const char* title;
    // True puts into the class object, which changes a default; false puts into an instance
    // spawned from it.
    bool on_class;
    const wchar_t* name;
    Variant value;
  };
  const Case cases[] = {
      {"text into a string key", false, L"InstanceID", Text(L"Log:1")},
      {"empty text", false, L"InstanceID", Text(L"")},
      {"null text", false, L"InstanceID", Variant([] {
         VARIANT v;
         // VariantInit sets only the type tag, so the string pointer has to be set to null by
         // hand. The result differs from VT_NULL: it is still a string variant.
         VariantInit(&v);
         v.vt = VT_BSTR;
         v.bstrVal = nullptr;
         return v;
       }())},
      {"text converted to uint32", false, L"MaxRecords", Text(L"42")},
      {"text that is no uint32", false, L"MaxRecords", Text(L"many")},
      {"integer into a string", false, L"InstanceID", Variant(7)},
      {"unknown property", false, L"Colour", Text(L"red")},
      {"system property", false, L"__CLASS", Text(L"Other")},
      {"class default", true, L"InstanceID", Text(L"Default")},
  };
  auto definition = LogClass();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Each side gets its own class object, because a class default put on a shared one would show
    // on both sides and hide a difference.
    auto put_class = ClassObject(definition);
    auto moved_class = ClassObject(definition);
    auto put = c.on_class ? put_class : Spawn(put_class.Get());
    auto moved = c.on_class ? moved_class : Spawn(moved_class.Get());
    Variant copy = c.value;
    Variant value = c.value;
    // The table holds no expected results. Put on the twin object supplies them, so rows that are
    // refused are checked just like rows that succeed.
    const HRESULT expected = put->Put(c.name, 0, &copy, 0);
    EXPECT_EQ(PutAndClear(moved.Get(), c.name, &value), expected);
    // The value is emptied on failure too, so a caller cannot try again with the same variant.
    EXPECT_EQ(value.vt, VT_EMPTY);
    EXPECT_EQ(GetText(moved.Get(), c.name), GetText(put.Get(), c.name));
    ObjectSnapshot a;
    ObjectSnapshot b;
    ASSERT_EQ(SnapshotObject(put.Get(), &a), S_OK);
    ASSERT_EQ(SnapshotObject(moved.Get(), &b), S_OK);
    // Equal texts do not settle this: a value put equal to the default reads the same as one never
    // put.
    EXPECT_EQ(b.assigned, a.assigned);
    if (c.on_class) {
      // A default put on the class has to reach instances spawned afterwards, so both classes are
      // spawned once more.
      EXPECT_EQ(GetText(Spawn(moved.Get()).Get(), c.name), GetText(Spawn(put.Get()).Get(), c.name));
    }
  }
}

// Clones share the texts of the instance they come from until one side puts
// or deletes a value: every change stays on its own side, a refused put
// keeps the shared text, and the texts outlive whichever instance goes
// first.
TEST(WmiClassObjectTest, ClonesShareTextsUntilEitherSideChangesThem) {
  auto klass = ClassObject(LogClass());
  auto source = Spawn(klass.Get());
  ASSERT_EQ(Put(source.Get(), L"InstanceID", Text(L"shared")), S_OK);
  ComPtr<IWbemClassObject> first;
  ComPtr<IWbemClassObject> second;
  ASSERT_EQ(source->Clone(&first), S_OK);
  ASSERT_EQ(source->Clone(&second), S_OK);

  // The source, the first clone and the second change in turn, the last by PutAndClear. After each
  // of the first two changes, a clone not yet touched must still read "shared".
  ASSERT_EQ(Put(source.Get(), L"InstanceID", Text(L"source's")), S_OK);
  EXPECT_EQ(GetText(first.Get(), L"InstanceID"), L"BSTR:shared");
  ASSERT_EQ(Put(first.Get(), L"InstanceID", Text(L"first's")), S_OK);
  EXPECT_EQ(GetText(second.Get(), L"InstanceID"), L"BSTR:shared");
  Variant values[] = {Text(L"moved")};
  ASSERT_EQ(PutAndClear(second.Get(), L"InstanceID", &values[0]), S_OK);
  EXPECT_EQ(GetText(second.Get(), L"InstanceID"), L"BSTR:moved");

  // A clone of a clone holds the texts of both generations.
  ComPtr<IWbemClassObject> third;
  ASSERT_EQ(second->Clone(&third), S_OK);
  ComPtr<IWbemClassObject> fourth;
  ASSERT_EQ(third->Clone(&fourth), S_OK);
  // An integer array cannot become a string, so the put is refused.
  EXPECT_EQ(Put(fourth.Get(), L"InstanceID", MakeArray(VT_I4, {Variant(1)})), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(GetText(fourth.Get(), L"InstanceID"), L"BSTR:moved");
  // The fourth instance goes back to the class default, null, while the third, which it was cloned
  // from, keeps "moved".
  EXPECT_EQ(fourth->Delete(L"InstanceID"), WBEM_S_RESET_TO_DEFAULT);
  EXPECT_EQ(GetText(fourth.Get(), L"InstanceID"), L"NULL");
  EXPECT_EQ(GetText(third.Get(), L"InstanceID"), L"BSTR:moved");

  // These are the instances that "shared" and "moved" were first put into; the clones left must
  // not depend on them.
  source.Reset();
  second.Reset();
  EXPECT_EQ(GetText(first.Get(), L"InstanceID"), L"BSTR:first's");
  EXPECT_EQ(GetText(third.Get(), L"InstanceID"), L"BSTR:moved");
  ObjectSnapshot snapshot;
  ASSERT_EQ(SnapshotObject(third.Get(), &snapshot), S_OK);
  // The fourth instance has already dropped the text, so from here the snapshot alone keeps it.
  // Index 0 is InstanceID, the first property declared.
  third.Reset();
  EXPECT_EQ(Describe(snapshot.values[0]), L"BSTR:moved");
}

TEST(WmiClassObjectTest, EnumerationVisitsPropertiesInOrder) {
  auto instance = Spawn(ClassObject(LogClass()).Get());
  ASSERT_EQ(Put(instance.Get(), L"MaxRecords", Variant(100)), S_OK);
  BSTR name = nullptr;
  // Next works only between BeginEnumeration and EndEnumeration; the same call fails again at the
  // end of this test.
  EXPECT_EQ(instance->Next(0, &name, nullptr, nullptr, nullptr), WBEM_E_UNEXPECTED);
  EXPECT_EQ(instance->BeginEnumeration(0x1), WBEM_E_INVALID_PARAMETER);
  ASSERT_EQ(instance->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY), S_OK);
  std::wstring seen;
  for (;;) {
    com::Bstr current;
    Variant value;
    CIMTYPE type = 0;
    const HRESULT hr = instance->Next(0, current.ReleaseAndGetAddressOf(), &value, &type, nullptr);
    // The end is a success code, so a test with FAILED would never leave the loop, and it has to
    // be caught before the S_OK check below.
    if (hr == WBEM_S_NO_MORE_DATA) break;
    ASSERT_EQ(hr, S_OK);
    seen += current.Str() + L"=" + Describe(value) + L";";
  }
  // Null values and untouched defaults are visited too, in declaration order.
  EXPECT_EQ(seen, L"InstanceID=NULL;MaxRecords=I4:100;State=I4:2;");
  EXPECT_EQ(instance->EndEnumeration(), S_OK);
  EXPECT_EQ(instance->Next(0, &name, nullptr, nullptr, nullptr), WBEM_E_UNEXPECTED);
}

TEST(WmiClassObjectTest, ObjectTextIsMof) {
  auto instance = Spawn(ClassObject(LogClass()).Get());
  ASSERT_EQ(Put(instance.Get(), L"InstanceID", Text(L"say \"hi\"\n")), S_OK);
  // The integer -1 is kept as its 32-bit pattern and written as the unsigned value the property
  // type calls for: 4294967295.
  ASSERT_EQ(Put(instance.Get(), L"MaxRecords", Variant(-1)), S_OK);
  com::Bstr text;
  ASSERT_EQ(instance->GetObjectText(0, text.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(text.Str(),
            L"\ninstance of QRT_CommonRecordLog\n{\n"
            L"\tInstanceID = \"say \\\"hi\\\"\\n\";\n"
            L"\tMaxRecords = 4294967295;\n"
            L"\tState = 2;\n"
            L"};\n");

  auto klass = ClassObject(LogClass());
  ASSERT_EQ(klass->GetObjectText(0, text.ReleaseAndGetAddressOf()), S_OK);
  const std::wstring class_text = text.Str();
  for (const wchar_t* expected :
       {L"[dynamic, provider(\"ZXWmiSys\")]\nclass QRT_CommonRecordLog\n{\n",
        L"\t[key] string InstanceID;\n", L"\tuint16 State = 2;\n",
        L"\tuint32 Repair([in] string EntryID, [out] uint32 Count);\n", L"\tvoid Ping();\n"}) {
    // Only these pieces are checked, so the rest of the class text may change without failing the
    // test.
    EXPECT_NE(class_text.find(expected), std::wstring::npos) << Narrow(class_text);
  }
}

}  // namespace
}  // namespace zx::wmi::test
