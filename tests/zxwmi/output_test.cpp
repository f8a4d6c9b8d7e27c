// The bytes zxwmi prints, format by format, for one instance holding a value
// of every CIM type (strings with quotes, backslashes, control characters,
// non-ASCII text, a surrogate pair and a lone surrogate; numbers at the ends
// of their ranges; datetimes, references, an embedded object, arrays, NULL)
// and a second instance that is mostly NULL. Scripts read these outputs, so
// every byte is pinned here.
#include "tools/zxwmi/output.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "compat/com/com_ptr.h"
#include "compat/com/safearray.h"
#include "compat/com/variant.h"
#include "compat/wmi/class_definition.h"
#include "compat/wmi/class_object.h"

namespace zx::zxwmi::test {
namespace {

using com::ComPtr;
using com::Variant;

// Builds WMI classes and instances in memory, with no connection and no provider, sends them
// through the printing functions into string streams and compares the whole text. A class gets its
// location, then its properties, is wrapped as a class object and spawned, and the instance then
// takes its values one by one. The fixture does this once per test for a small part object, a full
// instance that embeds that part, and a sparse instance of the same class. Most tests go on to
// print the last two together, so one expected string shows how a format treats both set and NULL
// values.
std::shared_ptr<wmi::ClassDefinition> Definition(const wchar_t* name) {
  auto definition = std::make_shared<wmi::ClassDefinition>(name);
  // The fixed host and namespace give the expected paths their prefix, \\HOST\root\test:, so the
  // pinned bytes do not depend on the machine that runs the tests.
  definition->SetLocation(L"HOST", L"root\\test");
  return definition;
}

// A gtest ASSERT returns from the enclosing function, which is why this helper and Put return
// void. It ends the helper alone: the caller carries on with the next property. The key flag
// decides more than the path, since the table test shows that the keys are also the default
// columns.
void Add(wmi::ClassDefinition& definition, const wchar_t* name, CIMTYPE type, bool key = false) {
  wmi::PropertyDefinition property;
  property.name = name;
  property.type = type;
  if (key) property.qualifiers.SetFlag(L"key");
  ASSERT_EQ(definition.AddProperty(std::move(property)), S_OK) << name;
}

// Packs the items into a zero-based vector whose elements are VARIANTs, whatever element type the
// property declares, so one helper serves strings, numbers and objects. SafeArrayPutElement copies
// each item and takes the index by address, hence the LONG variable. No items gives an array of
// length zero, which is a value and not NULL.
Variant Array(std::vector<Variant> items) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i) {
    LONG index = static_cast<LONG>(i);
    SafeArrayPutElement(array, &index, &items[i]);
  }
  // The array is not destroyed here, because the returned Variant adopts it.
  return Variant::AdoptArray(array);
}

// Uses EXPECT and not ASSERT because the function returns a value, and ASSERT compiles only in
// functions that return void. The class object is released on return, while the instance lives on
// in the caller's pointer.
ComPtr<IWbemClassObject> Spawn(const std::shared_ptr<wmi::ClassDefinition>& definition) {
  ComPtr<IWbemClassObject> klass;
  ComPtr<IWbemClassObject> instance;
  EXPECT_EQ(wmi::CreateClassObject(definition, &klass), S_OK);
  EXPECT_EQ(klass->SpawnInstance(0, &instance), S_OK);
  return instance;
}

// The last argument, type 0, leaves the declared type of the property in force, so a plain int can
// fill a uint16 and a string can fill a uint64. The value is taken by value because the call needs
// the address of a VARIANT that may be modified.
void Put(IWbemClassObject* object, const wchar_t* name, Variant value) {
  ASSERT_EQ(object->Put(name, 0, &value, 0), S_OK) << name;
}

// Two instances of ZXOut_Sample: the first with every value set, the second
// with its keys only.
class OutputTest : public ::testing::Test {
 protected:
  // The part is built first, since the full instance stores a pointer to it in both Part and
  // Parts.
  void SetUp() override {
    auto part_class = Definition(L"ZXOut_Part");
    Add(*part_class, L"Slot", CIM_UINT16, true);
    Add(*part_class, L"Label", CIM_STRING);
    part_ = Spawn(part_class);
    Put(part_.Get(), L"Slot", Variant(3));
    Put(part_.Get(), L"Label", Variant(L"fan \"A\""));

    auto sample = Definition(L"ZXOut_Sample");
    // This order is the order in which the expected text and JSON list the properties. Paths
    // follow another order: Name is declared before Id, yet the path reads Id=1,Name="first".
    // Array types are the element type with CIM_FLAG_ARRAY added.
    for (const auto& [name, type, key] : std::vector<std::tuple<const wchar_t*, CIMTYPE, bool>>{
             {L"Name", CIM_STRING, true},
             {L"Id", CIM_UINT32, true},
             {L"Text", CIM_STRING, false},
             {L"Letter", CIM_CHAR16, false},
             {L"S8", CIM_SINT8, false},
             {L"U8", CIM_UINT8, false},
             {L"S16", CIM_SINT16, false},
             {L"U16", CIM_UINT16, false},
             {L"S32", CIM_SINT32, false},
             {L"U32", CIM_UINT32, false},
             {L"S64", CIM_SINT64, false},
             {L"U64", CIM_UINT64, false},
             {L"R32", CIM_REAL32, false},
             {L"R64", CIM_REAL64, false},
             {L"Flag", CIM_BOOLEAN, false},
             {L"When", CIM_DATETIME, false},
             {L"Target", CIM_REFERENCE, false},
             {L"Part", CIM_OBJECT, false},
             {L"Missing", CIM_STRING, false},
             {L"Strings", CIM_STRING | CIM_FLAG_ARRAY, false},
             {L"Numbers", CIM_SINT32 | CIM_FLAG_ARRAY, false},
             {L"Bytes", CIM_UINT8 | CIM_FLAG_ARRAY, false},
             {L"Wide", CIM_UINT64 | CIM_FLAG_ARRAY, false},
             {L"Reals", CIM_REAL64 | CIM_FLAG_ARRAY, false},
             {L"Flags", CIM_BOOLEAN | CIM_FLAG_ARRAY, false},
             {L"Letters", CIM_CHAR16 | CIM_FLAG_ARRAY, false},
             {L"Times", CIM_DATETIME | CIM_FLAG_ARRAY, false},
             {L"Parts", CIM_OBJECT | CIM_FLAG_ARRAY, false},
             {L"None", CIM_UINT16 | CIM_FLAG_ARRAY, false},
         }) {
      Add(*sample, name, type, key);
    }
    // Both instances come from this one definition, so the sparse one has the same properties and
    // shows NULL for those it is not given.
    full_ = Spawn(sample);
    IWbemClassObject* o = full_.Get();
    Put(o, L"Name", Variant(L"first"));
    Put(o, L"Id", Variant(1));
    // Quotes, backslashes, the short escapes, other control characters,
    // DEL, two- and three-byte UTF-8, a surrogate pair (U+1F600 as two
    // units), a lone surrogate and a code point above U+FFFF in one unit.
    const std::wstring text = std::wstring(L"say \"hi\" \\ C:\\dir\ttab\nline\r\b\f") +
                              wchar_t{0x01} + wchar_t{0x1F} + wchar_t{0x7F} +
                              L" \u00e9 \u65e5\u672c " + wchar_t{0xD83D} + wchar_t{0xDE00} +
                              L" lone " + wchar_t{0xD800} + L" big " + wchar_t{0x1F4A9} + L"";
    Put(o, L"Text", Variant(std::wstring_view(text)));
    // A char16 goes in as a one-character string. The single quote tells the formats apart: text
    // delimits characters with it and must print '\'', while JSON prints "'" with no escape.
    Put(o, L"Letter", Variant(L"'"));
    Put(o, L"S8", Variant(-128));
    Put(o, L"U8", Variant(255));
    Put(o, L"S16", Variant(-32768));
    Put(o, L"U16", Variant(65535));
    // Written as a subtraction because 2147483648 does not fit an int, so -2147483648 would have a
    // wider type and could pick another Variant constructor.
    Put(o, L"S32", Variant(-2147483647 - 1));
    Put(o, L"U32", Variant(4294967295ull));
    // WMI carries 64-bit integers in a VARIANT as decimal strings. The formats must still print
    // them as bare numbers, with every digit kept, so both ends of the ranges are used here.
    Put(o, L"S64", Variant(L"-9223372036854775808"));
    Put(o, L"U64", Variant(L"18446744073709551615"));
    // The nearest float to 0.1 is not the nearest double. Text prints it with nine significant
    // digits, 0.100000001, and JSON prints the widened double, 0.10000000149011612.
    Put(o, L"R32", Variant(0.1f));
    Put(o, L"R64", Variant(-2.5e-300));
    Put(o, L"Flag", Variant(true));
    Put(o, L"When", Variant(L"20240102030405.123456+060"));
    Put(o, L"Target", Variant(L"ZXOut_Part.Slot=3"));
    Put(o, L"Part", Variant(static_cast<IUnknown*>(part_.Get())));
    Put(o, L"Strings", Array([] {
          std::vector<Variant> items;
          items.emplace_back(L"a");
          items.emplace_back(L"b\"c\\");
          items.emplace_back(L"");
          items.emplace_back(L"\u00fc");
          return items;
        }()));
    Put(o, L"Numbers", Array([] {
          std::vector<Variant> items;
          items.emplace_back(1);
          items.emplace_back(-2);
          items.emplace_back(0);
          return items;
        }()));
    Put(o, L"Bytes", Array([] {
          std::vector<Variant> items;
          items.emplace_back(0);
          items.emplace_back(255);
          return items;
        }()));
    Put(o, L"Wide", Array([] {
          std::vector<Variant> items;
          items.emplace_back(L"0");
          items.emplace_back(L"18446744073709551615");
          return items;
        }()));
    // 100.0 and -0.0 show where the formats part: text drops the fraction and prints 100 and -0,
    // while JSON keeps 100.0 and -0.0 so that a reader still sees a real number. 1e21 prints as
    // 1e+21 in both.
    Put(o, L"Reals", Array([] {
          std::vector<Variant> items;
          items.emplace_back(1.5);
          items.emplace_back(100.0);
          items.emplace_back(1e21);
          items.emplace_back(-0.0);
          return items;
        }()));
    Put(o, L"Flags", Array([] {
          std::vector<Variant> items;
          items.emplace_back(true);
          items.emplace_back(false);
          return items;
        }()));
    Put(o, L"Letters", Array([] {
          std::vector<Variant> items;
          items.emplace_back(L"a");
          items.emplace_back(L"\n");
          items.emplace_back(L"\u00e9");
          return items;
        }()));
    // The second item is an interval, marked by the colon before the last three digits: 1 day, 2
    // hours, 3 minutes and 4 seconds. Both kinds are printed as the text they came in.
    Put(o, L"Times", Array([] {
          std::vector<Variant> items;
          items.emplace_back(L"20240102030405.000000+000");
          items.emplace_back(L"00000001020304.000000:000");
          return items;
        }()));
    Put(o, L"Parts", Array([this] {
          std::vector<Variant> items;
          items.emplace_back(static_cast<IUnknown*>(part_.Get()));
          return items;
        }()));
    // An empty array prints as {} or [], whereas NULL is left out of text and is null in JSON. The
    // NULL case is Missing, which gets no value in either instance.
    Put(o, L"None", Array({}));

    sparse_ = Spawn(sample);
    Put(sparse_.Get(), L"Name", Variant(L"second"));
    Put(sparse_.Get(), L"Id", Variant(2));
  }

  // The full instance comes first. An empty property list asks for the format's default choice,
  // which differs: text gives the properties that are not NULL, JSON gives them all, and a table
  // gives the keys.
  std::string Print(Format format, const std::vector<std::wstring>& properties = {}) {
    std::ostringstream out;
    PrintObjects({full_, sparse_}, format, properties, out);
    return out.str();
  }

  // Held by the fixture because one test also prints this object by itself as an event.
  ComPtr<IWbemClassObject> part_;
  ComPtr<IWbemClassObject> full_;
  ComPtr<IWbemClassObject> sparse_;
};

TEST_F(OutputTest, TextIsMofInstanceBlocks) {
  EXPECT_EQ(Print(Format::kText),
            R"(// \\HOST\root\test:ZXOut_Sample.Id=1,Name="first"
instance of ZXOut_Sample
{
)"
            "\tName = \"first\";\n"
            "\tId = 1;\n"
            "\tText = \"say \\\"hi\\\" \\\\ C:\\\\dir\\ttab\\nline\\r\\b\\f\\x0001\\x001F\177 "
            "\u00e9 \u65e5\u672c \U0001f600 lone \ufffd big \U0001f4a9\";\n"
            "\tLetter = '\\'';\n"
            "\tS8 = -128;\n"
            "\tU8 = 255;\n"
            "\tS16 = -32768;\n"
            "\tU16 = 65535;\n"
            "\tS32 = -2147483648;\n"
            "\tU32 = 4294967295;\n"
            "\tS64 = -9223372036854775808;\n"
            "\tU64 = 18446744073709551615;\n"
            "\tR32 = 0.100000001;\n"
            "\tR64 = -2.5e-300;\n"
            "\tFlag = TRUE;\n"
            "\tWhen = \"20240102030405.123456+060\";\n"
            "\tTarget = \"ZXOut_Part.Slot=3\";\n"
            "\tPart = instance of ZXOut_Part\n"
            R"({
)"
            "\tSlot = 3;\n"
            "\tLabel = \"fan \\\"A\\\"\";\n"
            R"(};
)"
            "\tStrings = {\"a\", \"b\\\"c\\\\\", \"\", \"\u00fc\"};\n"
            "\tNumbers = {1, -2, 0};\n"
            "\tBytes = {0, 255};\n"
            "\tWide = {0, 18446744073709551615};\n"
            "\tReals = {1.5, 100, 1e+21, -0};\n"
            "\tFlags = {TRUE, FALSE};\n"
            "\tLetters = {'a', '\\n', '\u00e9'};\n"
            "\tTimes = {\"20240102030405.000000+000\", \"00000001020304.000000:000\"};\n"
            "\tParts = {instance of ZXOut_Part\n"
            R"({
)"
            "\tSlot = 3;\n"
            "\tLabel = \"fan \\\"A\\\"\";\n"
            R"(}};
)"
            "\tNone = {};\n"
            R"(};

// \\HOST\root\test:ZXOut_Sample.Id=2,Name="second"
instance of ZXOut_Sample
{
)"
            "\tName = \"second\";\n"
            "\tId = 2;\n"
            R"(};

)");
}

TEST_F(OutputTest, JsonIsAnIndentedArrayOfTypedValues) {
  EXPECT_EQ(Print(Format::kJson),
            R"([
  {
    "__CLASS": "ZXOut_Sample",
    "__RELPATH": "ZXOut_Sample.Id=1,Name=\"first\"",
    "__PATH": "\\\\HOST\\root\\test:ZXOut_Sample.Id=1,Name=\"first\"",
    "Name": "first",
    "Id": 1,
)"
            "    \"Text\": \"say \\\"hi\\\" \\\\ C:\\\\dir\\ttab\\nline\\r\\b\\f\\u0001\\u001f\177 "
            "\u00e9 \u65e5\u672c \U0001f600 lone \ufffd big \U0001f4a9\",\n"
            R"(    "Letter": "'",
    "S8": -128,
    "U8": 255,
    "S16": -32768,
    "U16": 65535,
    "S32": -2147483648,
    "U32": 4294967295,
    "S64": -9223372036854775808,
    "U64": 18446744073709551615,
    "R32": 0.10000000149011612,
    "R64": -2.5e-300,
    "Flag": true,
    "When": "20240102030405.123456+060",
    "Target": "ZXOut_Part.Slot=3",
    "Part": {
      "__CLASS": "ZXOut_Part",
      "__RELPATH": "ZXOut_Part.Slot=3",
      "__PATH": "\\\\HOST\\root\\test:ZXOut_Part.Slot=3",
      "Slot": 3,
      "Label": "fan \"A\""
    },
    "Missing": null,
    "Strings": [
      "a",
      "b\"c\\",
      "",
)"
            "      \"\u00fc\"\n"
            R"(    ],
    "Numbers": [
      1,
      -2,
      0
    ],
    "Bytes": [
      0,
      255
    ],
    "Wide": [
      0,
      18446744073709551615
    ],
    "Reals": [
      1.5,
      100.0,
      1e+21,
      -0.0
    ],
    "Flags": [
      true,
      false
    ],
    "Letters": [
      "a",
      "\n",
)"
            "      \"\u00e9\"\n"
            R"(    ],
    "Times": [
      "20240102030405.000000+000",
      "00000001020304.000000:000"
    ],
    "Parts": [
      {
        "__CLASS": "ZXOut_Part",
        "__RELPATH": "ZXOut_Part.Slot=3",
        "__PATH": "\\\\HOST\\root\\test:ZXOut_Part.Slot=3",
        "Slot": 3,
        "Label": "fan \"A\""
      }
    ],
    "None": []
  },
  {
    "__CLASS": "ZXOut_Sample",
    "__RELPATH": "ZXOut_Sample.Id=2,Name=\"second\"",
    "__PATH": "\\\\HOST\\root\\test:ZXOut_Sample.Id=2,Name=\"second\"",
    "Name": "second",
    "Id": 2,
    "Text": null,
    "Letter": null,
    "S8": null,
    "U8": null,
    "S16": null,
    "U16": null,
    "S32": null,
    "U32": null,
    "S64": null,
    "U64": null,
    "R32": null,
    "R64": null,
    "Flag": null,
    "When": null,
    "Target": null,
    "Part": null,
    "Missing": null,
    "Strings": null,
    "Numbers": null,
    "Bytes": null,
    "Wide": null,
    "Reals": null,
    "Flags": null,
    "Letters": null,
    "Times": null,
    "Parts": null,
    "None": null
  }
]
)");
}

TEST_F(OutputTest, TablePadsColumnsAndLeavesNullCellsEmpty) {
  // Each column is as wide as its widest cell plus two spaces: "second" has 6 characters, so Id
  // starts at column 8, counting from zero.
  EXPECT_EQ(Print(Format::kTable), R"(Name    Id
first   1
second  2
)");
  EXPECT_EQ(
      Print(Format::kTable, {L"Name", L"Letter", L"Strings", L"Missing", L"U32", L"R32", L"Reals"}),
      R"(Name    Letter  Strings         Missing  U32         R32          Reals
)"
      "first   '       {a, b\"c\\, , \u00fc}           4294967295  0.100000001  {1.5, 100, 1e+21, "
      "-0}\n"
      R"(second
)");
}

TEST_F(OutputTest, NamedPropertiesComeInTheOrderNamed) {
  // The list mixes a name in the wrong case, a repeated name, a NULL property and system
  // properties, out of their usual order.
  const std::vector<std::wstring> names = {L"id",     L"__CLASS", L"Missing",  L"id",
                                           L"__PATH", L"__GENUS", L"__RELPATH"};
  std::ostringstream one;
  PrintObject(sparse_.Get(), Format::kJson, names, one);
  // In JSON the class and the two paths lead wherever they were named, and a repeated name appears
  // once. The rest keep the order given. The key is spelled as asked for, "id", though the class
  // declares Id.
  EXPECT_EQ(one.str(), R"({
  "__CLASS": "ZXOut_Sample",
  "__RELPATH": "ZXOut_Sample.Id=2,Name=\"second\"",
  "__PATH": "\\\\HOST\\root\\test:ZXOut_Sample.Id=2,Name=\"second\"",
  "id": 2,
  "Missing": null,
  "__GENUS": 2
}
)");
  // Text follows the list literally: id is printed twice and __CLASS stays in second place.
  // Missing is NULL and is left out even though it was named.
  EXPECT_EQ(Print(Format::kText, names),
            R"(// \\HOST\root\test:ZXOut_Sample.Id=1,Name="first"
instance of ZXOut_Sample
{
)"
            "\tid = 1;\n"
            "\t__CLASS = \"ZXOut_Sample\";\n"
            "\tid = 1;\n"
            "\t__PATH = \"\\\\\\\\HOST\\\\root\\\\test:ZXOut_Sample.Id=1,Name=\\\"first\\\"\";\n"
            "\t__GENUS = 2;\n"
            "\t__RELPATH = \"ZXOut_Sample.Id=1,Name=\\\"first\\\"\";\n"
            R"(};

// \\HOST\root\test:ZXOut_Sample.Id=2,Name="second"
instance of ZXOut_Sample
{
)"
            "\tid = 2;\n"
            "\t__CLASS = \"ZXOut_Sample\";\n"
            "\tid = 2;\n"
            "\t__PATH = \"\\\\\\\\HOST\\\\root\\\\test:ZXOut_Sample.Id=2,Name=\\\"second\\\"\";\n"
            "\t__GENUS = 2;\n"
            "\t__RELPATH = \"ZXOut_Sample.Id=2,Name=\\\"second\\\"\";\n"
            R"(};

)");
  std::ostringstream parameters;
  // Out-parameters print without the three leading system properties. A null object, as from a
  // method that returns nothing, still gives a valid empty JSON object.
  PrintOutParameters(sparse_.Get(), Format::kJson, {L"Id", L"Bytes"}, parameters);
  std::ostringstream none;
  PrintOutParameters(nullptr, Format::kJson, {}, none);
  EXPECT_EQ(parameters.str() + none.str(), R"({
  "Id": 2,
  "Bytes": null
}
{}
)");
}

TEST_F(OutputTest, EventsPrintAsTheyCome) {
  std::ostringstream json;
  // Each event is one line of compact JSON, so a reader of the stream can take it line by line.
  // The class and paths are there even when the list does not name them.
  PrintEvent(full_.Get(), Format::kJson, {}, true, json);
  PrintEvent(sparse_.Get(), Format::kJson, {L"Id", L"Strings"}, false, json);
  EXPECT_EQ(
      json.str(),
      "{\"__CLASS\":\"ZXOut_Sample\",\"__RELPATH\":\"ZXOut_Sample.Id=1,Name=\\\"first\\\"\",\"__"
      "PATH\":\"\\\\\\\\HOST\\\\root\\\\test:ZXOut_Sample.Id=1,Name=\\\"first\\\"\",\"Name\":"
      "\"first\",\"Id\":1,\"Text\":\"say \\\"hi\\\" \\\\ "
      "C:\\\\dir\\ttab\\nline\\r\\b\\f\\u0001\\u001f\177 \u00e9 \u65e5\u672c \U0001f600 lone "
      "\ufffd big "
      "\U0001f4a9\",\"Letter\":\"'\",\"S8\":-128,\"U8\":255,\"S16\":-32768,\"U16\":65535,\"S32\":-"
      "2147483648,\"U32\":4294967295,\"S64\":-9223372036854775808,\"U64\":18446744073709551615,"
      "\"R32\":0.10000000149011612,\"R64\":-2.5e-300,\"Flag\":true,\"When\":\"20240102030405."
      "123456+060\",\"Target\":\"ZXOut_Part.Slot=3\",\"Part\":{\"__CLASS\":\"ZXOut_Part\",\"__"
      "RELPATH\":\"ZXOut_Part.Slot=3\",\"__PATH\":\"\\\\\\\\HOST\\\\root\\\\test:ZXOut_Part.Slot="
      "3\",\"Slot\":3,\"Label\":\"fan "
      "\\\"A\\\"\"},\"Missing\":null,\"Strings\":[\"a\",\"b\\\"c\\\\\",\"\",\"\u00fc\"],"
      "\"Numbers\":[1,-2,0],\"Bytes\":[0,255],\"Wide\":[0,18446744073709551615],\"Reals\":[1.5,100."
      "0,1e+21,-0.0],\"Flags\":[true,false],\"Letters\":[\"a\",\"\\n\",\"\u00e9\"],\"Times\":["
      "\"20240102030405.000000+000\",\"00000001020304.000000:000\"],\"Parts\":[{\"__CLASS\":"
      "\"ZXOut_Part\",\"__RELPATH\":\"ZXOut_Part.Slot=3\",\"__PATH\":"
      "\"\\\\\\\\HOST\\\\root\\\\test:ZXOut_Part.Slot=3\",\"Slot\":3,\"Label\":\"fan "
      "\\\"A\\\"\"}],\"None\":[]}\n"
      R"({"__CLASS":"ZXOut_Sample","__RELPATH":"ZXOut_Sample.Id=2,Name=\"second\"","__PATH":"\\\\HOST\\root\\test:ZXOut_Sample.Id=2,Name=\"second\"","Id":2,"Strings":null}
)");
  std::ostringstream table;
  // Later rows are unknown when an event arrives, so cells are joined by two spaces and not padded
  // to a width. The flag decides whether a header line comes first. The sparse row ends in four
  // spaces: two separators around two empty cells.
  PrintEvent(full_.Get(), Format::kTable, {L"Name", L"Strings", L"Bytes"}, true, table);
  PrintEvent(sparse_.Get(), Format::kTable, {L"Name", L"Strings", L"Bytes"}, false, table);
  // With no names given, an event's table shows the class and then all the part's properties, not
  // just the key columns that PrintObjects would choose.
  PrintEvent(part_.Get(), Format::kTable, {}, true, table);
  EXPECT_EQ(table.str(), R"(Name  Strings  Bytes
)"
                         "first  {a, b\"c\\, , \u00fc}  {0, 255}\n"
                         "second    \n"
                         R"(__CLASS  Slot  Label
ZXOut_Part  3  fan "A"
)");
}

TEST_F(OutputTest, AClassPrintsAsItsClassText) {
  ComPtr<IWbemClassObject> klass;
  auto part_class = Definition(L"ZXOut_Part");
  Add(*part_class, L"Slot", CIM_UINT16, true);
  Add(*part_class, L"Label", CIM_STRING);
  part_class->qualifiers().SetString(L"Description", L"A \"part\"");
  // This must stop the test on failure, because the class object is dereferenced below.
  ASSERT_EQ(wmi::CreateClassObject(part_class, &klass), S_OK);
  std::ostringstream text;
  PrintObjects({klass}, Format::kText, {}, text);
  // Naming a property turns the class declaration into an instance block. Slot has no value on the
  // class, so the block is empty.
  PrintObjects({klass}, Format::kText, {L"Slot"}, text);
  std::ostringstream json;
  PrintObject(klass.Get(), Format::kJson, {}, json);
  EXPECT_EQ(text.str() + json.str(), R"(// \\HOST\root\test:ZXOut_Part
[Description("A \"part\"")]
class ZXOut_Part
{
)"
                                     "\t[key] uint16 Slot;\n"
                                     "\tstring Label;\n"
                                     R"(};

// \\HOST\root\test:ZXOut_Part
instance of ZXOut_Part
{
};

{
  "__CLASS": "ZXOut_Part",
  "__RELPATH": "ZXOut_Part",
  "__PATH": "\\\\HOST\\root\\test:ZXOut_Part",
  "Slot": null,
  "Label": null
}
)");
}

TEST_F(OutputTest, AMissingPropertyIsAFormatError) {
  // Nope is declared nowhere, which is an error, unlike Missing, which is declared and merely
  // NULL. It follows a valid name, so finding the first property is not enough to pass.
  for (const Format format : {Format::kText, Format::kJson, Format::kTable}) {
    std::ostringstream out;
    EXPECT_THROW(PrintObjects({full_, sparse_}, format, {L"Id", L"Nope"}, out), FormatError);
  }
}

TEST(OutputClassNames, OneNameALine) {
  const std::vector<std::wstring> names = {L"A_One", L"B_\u00c4"};
  std::string printed;
  for (const Format format : {Format::kText, Format::kJson, Format::kTable}) {
    std::ostringstream out;
    PrintClassNames(names, format, out);
    std::ostringstream empty;
    PrintClassNames({}, format, empty);
    // The bars mark where each output ends, so that an empty one still shows. For no names text
    // prints nothing, JSON prints [] and a table prints its header alone.
    printed += out.str() + "|" + empty.str() + "|";
  }
  EXPECT_EQ(printed, R"(A_One
)"
                     "B_\u00c4\n"
                     R"(||[
  "A_One",
)"
                     "  \"B_\u00c4\"\n"
                     R"(]
|[]
|Class
A_One
)"
                     "B_\u00c4\n"
                     R"(|Class
)"
                     "|");
}

}  // namespace
}  // namespace zx::zxwmi::test
