// Finding properties by name: every spelling NamesEqual accepts finds the
// property, through the definition and through objects, as the class grows,
// shrinks, derives and is stored and read back.
#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>

#include "compat/wmi/class_codec.h"
#include "compat/wmi/names.h"
#include "tests/wmi/wmi_test_util.h"

namespace zx::wmi::test {
namespace {

// What an ordered walk with NamesEqual answers: the lookup must agree.
std::optional<std::size_t> ScanFor(const ClassDefinition& definition, std::wstring_view name) {
  const auto& properties = definition.properties();
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (NamesEqual(properties[i].name, name)) return i;
  }
  return std::nullopt;
}

std::wstring Upper(std::wstring name) {
  for (wchar_t& c : name) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return name;
}

std::wstring Lower(std::wstring name) {
  for (wchar_t& c : name) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return name;
}

// A class as wide as the log entries, with names that share prefixes and
// lengths, so that a lookup cannot get by on the first character or size.
std::shared_ptr<ClassDefinition> WideClass() {
  auto definition = MakeClass(L"QRT_Wide", {{L"InstanceID", CIM_STRING, true}});
  for (const wchar_t* name : {L"RecordNumber",
                              L"RecordNumbers",
                              L"RecordData",
                              L"RecordDate",
                              L"Severity",
                              L"Severities",
                              L"TimeStamp",
                              L"TimeStamps",
                              L"Caption",
                              L"Description",
                              L"ElementName",
                              L"Name",
                              L"EventCategory",
                              L"EventClass",
                              L"EventCode",
                              L"EventType",
                              L"LogInstanceID",
                              L"LogName",
                              L"MessageID",
                              L"Message",
                              L"RawData",
                              L"A",
                              L"B",
                              L"_x",
                              L"X_",
                              L"Repaired"}) {
    PropertyDefinition property;
    property.name = name;
    property.type = CIM_STRING;
    EXPECT_EQ(definition->AddProperty(std::move(property)), S_OK) << Narrow(name);
  }
  return definition;
}

TEST(WmiPropertyLookupTest, EverySpellingOfEveryPropertyFindsIt) {
  auto definition = WideClass();
  const auto& properties = definition->properties();
  auto instance = Spawn(ClassObject(definition).Get());
  for (std::size_t i = 0; i < properties.size(); ++i) {
    const std::wstring& name = properties[i].name;
    for (const std::wstring& spelling : {name, Upper(name), Lower(name)}) {
      EXPECT_EQ(definition->PropertyIndex(spelling), i) << Narrow(spelling);
      EXPECT_EQ(definition->FindProperty(spelling), &properties[i]) << Narrow(spelling);
      const std::wstring text = L"value of " + name;
      ASSERT_EQ(Put(instance.Get(), spelling.c_str(), Text(text.c_str())), S_OK)
          << Narrow(spelling);
      EXPECT_EQ(GetText(instance.Get(), Lower(name).c_str()), L"BSTR:" + text);
    }
  }
  for (const wchar_t* missing :
       {L"", L"Record", L"RecordNumberss", L"RecordNumbe", L"Severit", L"C", L"__CLASS", L"Y_"}) {
    EXPECT_EQ(definition->PropertyIndex(missing), std::nullopt) << Narrow(missing);
    EXPECT_EQ(Put(instance.Get(), missing, Text(L"v")),
              std::wstring_view(missing).starts_with(L"__") ? WBEM_E_READ_ONLY : WBEM_E_NOT_FOUND)
        << Narrow(missing);
  }
}

// Letters beyond ASCII are letters, and fold, only under a locale that
// classifies them; the process runs in "C" otherwise.
class UnicodeLocale {
 public:
  UnicodeLocale() : saved_(std::setlocale(LC_CTYPE, nullptr)) {
    EXPECT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  }
  ~UnicodeLocale() { std::setlocale(LC_CTYPE, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST(WmiPropertyLookupTest, NamesBeyondAsciiFoldAsNamesEqualFoldsThem) {
  const UnicodeLocale locale;
  auto definition = MakeClass(L"QRT_Letters", {});
  for (const wchar_t* name : {L"\u00c4rger", L"Gr\u00f6\u00dfe", L"\u0414\u0430\u0442\u0430",
                              L"\u212a", L"Stra\u00dfe", L"\u0130d"}) {
    PropertyDefinition property;
    property.name = name;
    property.type = CIM_UINT32;
    ASSERT_EQ(definition->AddProperty(std::move(property)), S_OK) << Narrow(name);
  }
  // Whether these fold depends on towlower; the lookup must answer what the
  // comparison answers, found or not.
  for (const wchar_t* probe :
       {L"\u00c4rger", L"\u00e4rger", L"\u00c4RGER", L"\u00e4RGER", L"gR\u00d6\u00dfE",
        L"Gr\u00f6\u00dfe", L"\u0434\u0430\u0442\u0430", L"\u0414\u0410\u0422\u0410", L"\u212a",
        L"k", L"K", L"STRA\u00dfE", L"strasse", L"\u0130D", L"id", L"iD", L"\u0131d"}) {
    EXPECT_EQ(definition->PropertyIndex(probe), ScanFor(*definition, probe)) << Narrow(probe);
  }
  // Under this locale the comparison folds beyond ASCII, also onto ASCII
  // letters (the Kelvin sign and "k", the dotted capital I and "i").
  EXPECT_EQ(definition->PropertyIndex(L"\u00e4RGER"), 0u);
  EXPECT_EQ(definition->PropertyIndex(L"\u0434\u0430\u0442\u0430"), 2u);
  EXPECT_EQ(definition->PropertyIndex(L"k"), 3u);
  EXPECT_EQ(definition->PropertyIndex(L"ID"), 5u);
}

TEST(WmiPropertyLookupTest, LookupFollowsTheClassAsItChanges) {
  auto klass = ClassObject(WideClass());
  auto before = Spawn(klass.Get());

  // A property added to the class object after an instance was spawned: the
  // class and new instances know it, the earlier instance keeps its class.
  ASSERT_EQ(klass->Put(L"AddedLater", 0, nullptr, CIM_UINT32), S_OK);
  EXPECT_EQ(klass->Get(L"addedlater", 0, nullptr, nullptr, nullptr), S_OK);
  auto after = Spawn(klass.Get());
  EXPECT_EQ(Put(after.Get(), L"ADDEDLATER", Variant(7)), S_OK);
  EXPECT_EQ(GetText(after.Get(), L"AddedLater"), L"I4:7");
  EXPECT_EQ(Put(before.Get(), L"AddedLater", Variant(7)), WBEM_E_NOT_FOUND);
  EXPECT_EQ(Put(before.Get(), L"repaired", Text(L"yes")), S_OK);

  // Removing one moves those after it: each still finds its own value.
  ASSERT_EQ(klass->Delete(L"recordnumber"), S_OK);
  auto removed = Spawn(klass.Get());
  EXPECT_EQ(Put(removed.Get(), L"RecordNumber", Text(L"x")), WBEM_E_NOT_FOUND);
  ASSERT_EQ(Put(removed.Get(), L"recordnumbers", Text(L"plural")), S_OK);
  ASSERT_EQ(Put(removed.Get(), L"ADDEDLATER", Variant(9)), S_OK);
  EXPECT_EQ(GetText(removed.Get(), L"RecordNumbers"), L"BSTR:plural");
  EXPECT_EQ(GetText(removed.Get(), L"AddedLater"), L"I4:9");

  // A derived class finds what it inherits and what it declares.
  ComPtr<IWbemClassObject> derived;
  ASSERT_EQ(klass->SpawnDerivedClass(0, &derived), S_OK);
  ASSERT_EQ(Put(derived.Get(), L"__CLASS", Text(L"QRT_Derived")), S_OK);
  ASSERT_EQ(derived->Put(L"OwnProperty", 0, nullptr, CIM_STRING), S_OK);
  auto child = Spawn(derived.Get());
  for (const wchar_t* name : {L"ownproperty", L"SEVERITY", L"addedLater", L"instanceid"}) {
    EXPECT_EQ(child->Get(name, 0, nullptr, nullptr, nullptr), S_OK) << Narrow(name);
  }
}

TEST(WmiPropertyLookupTest, AStoredClassReadBackFindsItsProperties) {
  const auto definition = WideClass();
  ByteWriter writer;
  ASSERT_TRUE(ClassCodec::EncodeClass(*definition, L"SERVER1", &writer));
  ByteReader reader(writer.bytes());
  std::shared_ptr<ClassDefinition> decoded;
  ASSERT_TRUE(ClassCodec::DecodeClass(&reader, L"SERVER1", &decoded));
  ASSERT_EQ(decoded->properties().size(), definition->properties().size());
  for (std::size_t i = 0; i < definition->properties().size(); ++i) {
    EXPECT_EQ(decoded->PropertyIndex(Upper(definition->properties()[i].name)), i);
  }
  EXPECT_EQ(decoded->PropertyIndex(L"Missing"), std::nullopt);
}

TEST(WmiPropertyLookupTest, APutThatIsRefusedKeepsTheValue) {
  auto definition = MakeClass(L"QRT_Kinds", {{L"Text", CIM_STRING},
                                             {L"Count", CIM_UINT32},
                                             {L"Flag", CIM_BOOLEAN},
                                             {L"When", CIM_DATETIME}});
  auto instance = Spawn(ClassObject(definition).Get());
  ASSERT_EQ(Put(instance.Get(), L"Text", Text(L"kept")), S_OK);
  ASSERT_EQ(Put(instance.Get(), L"Count", Variant(5)), S_OK);
  ASSERT_EQ(Put(instance.Get(), L"When", Text(L"20270101120000.000000+000")), S_OK);
  EXPECT_EQ(Put(instance.Get(), L"Text", Variant(1)), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(Put(instance.Get(), L"Count", Text(L"6")), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(Put(instance.Get(), L"When", Text(L"tomorrow")), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(instance->Put(L"Text", 0, nullptr, CIM_UINT8), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(GetText(instance.Get(), L"Text"), L"BSTR:kept");
  EXPECT_EQ(GetText(instance.Get(), L"Count"), L"I4:5");
  EXPECT_EQ(GetText(instance.Get(), L"When"), L"BSTR:20270101120000.000000+000");

  // A boolean given as any true VARIANT_BOOL is kept in its canonical form.
  Variant truth;
  truth.vt = VT_BOOL;
  truth.boolVal = 1;
  ASSERT_EQ(instance->Put(L"Flag", 0, &truth, 0), S_OK);
  EXPECT_EQ(GetText(instance.Get(), L"Flag"), L"BOOL:-1");
}

}  // namespace
}  // namespace zx::wmi::test
