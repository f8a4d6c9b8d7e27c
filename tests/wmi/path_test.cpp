// The object-path parser object: as the provider frame uses it (through
// CLSID_WbemDefPath), key types, the buffer protocol and bad text.
#include "compat/wmi/path.h"

#include <gtest/gtest.h>

#include <vector>

#include "compat/com/activation.h"
#include "tests/wmi/wmi_test_util.h"

namespace zx::wmi::test {
namespace {

// The frame's way: the class factory, then one parser per path.
ComPtr<IWbemPath> ParserFromFactory() {
  // Asks for the class factory first and creates the parser from it. If the factory cannot be had,
  // the guard below skips the creation and the caller gets an empty pointer.
  ComPtr<IClassFactory> factory;
  EXPECT_EQ(CoGetClassObject(CLSID_WbemDefPath, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             factory.PutVoid()),
            S_OK);
  ComPtr<IWbemPath> path;
  if (factory) {
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IWbemPath, path.PutVoid()), S_OK);
  }
  return path;
}

struct KeyExpectation {
  const wchar_t* name;
  const wchar_t* value;  // Describe() of the VARIANT
  CIMTYPE type;
};

// One path and what the parser must make of it. All required bits must be set and all absent bits
// clear; bits named in neither mask are not checked.
struct ParseCase {
  const wchar_t* text;
  const wchar_t* class_name;  // nullptr: none
  ULONGLONG required_bits;
  ULONGLONG absent_bits;
  std::vector<KeyExpectation> keys;
};

struct Key {
  std::wstring name;
  std::wstring value;
  CIMTYPE type;
};

// Copies the keys out through the interface, in their order in the path. A path without a key list
// gives the same empty result as a list without keys.
std::vector<Key> ReadKeys(IWbemPath* path) {
  std::vector<Key> out;
  ComPtr<IWbemPathKeyList> keys;
  if (FAILED(path->GetKeyList(&keys))) return out;
  ULONG count = 0;
  EXPECT_EQ(keys->GetCount(&count), S_OK);
  for (ULONG i = 0; i < count; ++i) {
    wchar_t name[64];
    // The length is the buffer's capacity on the way in and the name's length on the way out, so
    // it is set again for each key.
    ULONG length = 64;
    Variant value;
    ULONG type = 0;
    EXPECT_EQ(keys->GetKey2(i, 0, &length, name, &value, &type), S_OK);
    out.push_back({name, Describe(value), static_cast<CIMTYPE>(type)});
  }
  return out;
}

// Each row pairs a path with its class name, info bits and typed keys. An unquoted number takes a
// type that fits it: 5 and -7 are sint32, 4294967295 exceeds 2147483647 and becomes uint32, the
// largest signed 64-bit value is sint64, and 18446744073709551615 needs uint64. A quoted key is
// unescaped once, so a path stored inside a key comes out as a plain path. A single dot as the
// server counts as the local machine and not as a machine name.
TEST(WmiPathTest, ParsesWhatProvidersAreAskedFor) {
  const ParseCase cases[] = {
      {L"QRT_CommonLogEntry.InstanceID=\"QRT:1\"",
       L"QRT_CommonLogEntry",
       WBEMPATH_INFO_IS_INST_REF | WBEMPATH_INFO_ANON_LOCAL_MACHINE,
       WBEMPATH_INFO_IS_COMPOUND | WBEMPATH_INFO_IS_CLASS_REF | WBEMPATH_INFO_HAS_MACHINE_NAME,
       {{L"InstanceID", L"BSTR:QRT:1", CIM_STRING}}},
      {L"\\\\HOST1\\root\\QRT:ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\","
       L"Name=\"host1\"",
       L"ZX_WinComputerSystem",
       WBEMPATH_INFO_IS_INST_REF | WBEMPATH_INFO_IS_COMPOUND | WBEMPATH_INFO_HAS_MACHINE_NAME,
       WBEMPATH_INFO_ANON_LOCAL_MACHINE,
       {{L"CreationClassName", L"BSTR:ZX_WinComputerSystem", CIM_STRING},
        {L"Name", L"BSTR:host1", CIM_STRING}}},
      {L"ZX_Numbers.A=5,B=-7,C=4294967295,D=9223372036854775807,E=18446744073709551615,F=TRUE",
       L"ZX_Numbers",
       WBEMPATH_INFO_IS_INST_REF | WBEMPATH_INFO_IS_COMPOUND,
       0,
       {{L"A", L"I4:5", CIM_SINT32},
        {L"B", L"I4:-7", CIM_SINT32},
        {L"C", L"UI4:4294967295", CIM_UINT32},
        {L"D", L"I8:9223372036854775807", CIM_SINT64},
        {L"E", L"UI8:18446744073709551615", CIM_UINT64},
        {L"F", L"BOOL:-1", CIM_BOOLEAN}}},
      {L"QRT_UseOfLog.Antecedent=\"\\\\\\\\H\\\\root\\\\QRT:QRT_Log.InstanceID=\\\"x\\\"\"",
       L"QRT_UseOfLog",
       WBEMPATH_INFO_IS_INST_REF,
       WBEMPATH_INFO_IS_COMPOUND,
       {{L"Antecedent", L"BSTR:\\\\H\\root\\QRT:QRT_Log.InstanceID=\"x\"", CIM_STRING}}},
      {L"ZX_PowerManagementService=@",
       L"ZX_PowerManagementService",
       WBEMPATH_INFO_IS_INST_REF | WBEMPATH_INFO_IS_SINGLETON,
       WBEMPATH_INFO_IS_CLASS_REF,
       {}},
      {L"ZX_OperatingSystem",
       L"ZX_OperatingSystem",
       WBEMPATH_INFO_IS_CLASS_REF,
       WBEMPATH_INFO_IS_INST_REF,
       {}},
      {L"root\\QRT:ZX_OperatingSystem",
       L"ZX_OperatingSystem",
       WBEMPATH_INFO_IS_CLASS_REF,
       WBEMPATH_INFO_IS_INST_REF | WBEMPATH_INFO_HAS_MACHINE_NAME,
       {}},
      {L"\\\\.\\root\\QRT",
       nullptr,
       WBEMPATH_INFO_SERVER_NAMESPACE_ONLY | WBEMPATH_INFO_ANON_LOCAL_MACHINE,
       WBEMPATH_INFO_IS_CLASS_REF | WBEMPATH_INFO_IS_INST_REF | WBEMPATH_INFO_HAS_MACHINE_NAME,
       {}},
  };
  for (const ParseCase& c : cases) {
    // Adds the path to the message of any failure in this pass; otherwise the rows could not be
    // told apart.
    SCOPED_TRACE(Narrow(c.text));
    auto path = ParserFromFactory();
    ASSERT_TRUE(path);
    ASSERT_EQ(path->SetText(WBEMPATH_CREATE_ACCEPT_ALL, c.text), S_OK);
    ULONGLONG bits = 0;
    ASSERT_EQ(path->GetInfo(0, &bits), S_OK);
    EXPECT_EQ(bits & c.required_bits, c.required_bits);
    EXPECT_EQ(bits & c.absent_bits, 0u);

    wchar_t name[64];
    ULONG length = 64;
    if (c.class_name == nullptr) {
      EXPECT_EQ(path->GetClassName(&length, name), WBEM_E_NOT_AVAILABLE);
      // A path of server and namespace alone has no class, so its keys are not looked at.
      continue;
    }
    ASSERT_EQ(path->GetClassName(&length, name), S_OK);
    EXPECT_STREQ(name, c.class_name);
    const auto keys = ReadKeys(path.Get());
    // Stops the test on a mismatch, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(keys.size(), c.keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(keys[i].name, c.keys[i].name);
      EXPECT_EQ(keys[i].value, c.keys[i].value);
      EXPECT_EQ(keys[i].type, c.keys[i].type) << Narrow(c.keys[i].name);
    }
  }
}

// Lengths count characters including the terminating NUL and are both input and output. A null
// buffer asks for the size, and a short buffer is refused but still learns the size, so a caller
// can enlarge it and call again.
TEST(WmiPathTest, TextComesOutByTheBufferProtocol) {
  auto path = ParserFromFactory();
  ASSERT_EQ(path->SetText(WBEMPATH_CREATE_ACCEPT_ALL, L"ZX_Chassis.Tag=\"abc\""), S_OK);

  // Class name: null buffer asks, a short one is refused untouched, an exact one fits.
  ULONG length = 0;
  ASSERT_EQ(path->GetClassName(&length, nullptr), S_OK);
  EXPECT_EQ(length, 11u);  // "ZX_Chassis" and the NUL
  wchar_t buffer[16] = L"untouched";
  // One less than needed: the ten letters would fit but not the NUL. The length, not the array's
  // real size of 16, is what counts.
  length = 10;
  EXPECT_EQ(path->GetClassName(&length, buffer), WBEM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 11u);
  EXPECT_STREQ(buffer, L"untouched");
  // The refused call left 11 in the length, so the repeat passes exactly the size needed.
  ASSERT_EQ(path->GetClassName(&length, buffer), S_OK);
  EXPECT_STREQ(buffer, L"ZX_Chassis");
  EXPECT_EQ(path->GetClassName(nullptr, buffer), WBEM_E_INVALID_PARAMETER);

  // Key names, as the frame reads them: a length query leaves value and type.
  ComPtr<IWbemPathKeyList> keys;
  ASSERT_EQ(path->GetKeyList(&keys), S_OK);
  Variant value;
  // An arbitrary marker that shows whether the call wrote to the type.
  ULONG type = 12345;
  length = 0;
  ASSERT_EQ(keys->GetKey2(0, 0, &length, nullptr, &value, &type), S_OK);
  EXPECT_EQ(length, 4u);  // "Tag" and the NUL
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(type, 12345u);
  // Room for the three letters but not for the NUL. The refused call must leave the value empty
  // too, not only the name.
  length = 3;
  EXPECT_EQ(keys->GetKey2(0, 0, &length, buffer, &value, &type), WBEM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(value.vt, VT_EMPTY);
  ASSERT_EQ(keys->GetKey2(0, 0, &length, buffer, &value, &type), S_OK);
  EXPECT_STREQ(buffer, L"Tag");
  EXPECT_EQ(Describe(value), L"BSTR:abc");
  // The path has one key, so index 1 is already past the end.
  EXPECT_EQ(keys->GetKey2(1, 0, &length, buffer, value.ReleaseAndGetAddressOf(), &type),
            WBEM_E_INVALID_PARAMETER);
}

// A failed SetText must leave the parser as it was, so each round checks that the class name of
// the first, valid path is still there.
TEST(WmiPathTest, BadTextIsRefusedAndChangesNothing) {
  auto path = ParserFromFactory();
  ASSERT_EQ(path->SetText(WBEMPATH_CREATE_ACCEPT_ALL, L"ZX_Good.Id=1"), S_OK);
  std::wstring long_text(40000, L'a');
  // An open quote followed by 20000 backslashes, which read as 10000 escaped pairs, with no
  // closing quote.
  const std::wstring deep = L"A.B=\"" + std::wstring(20000, L'\\');
  // The last two entries point into the strings above, which must stay alive and unchanged while
  // the loop runs.
  const wchar_t* bad[] = {
      L"",
      L"ZX_X.",
      L"ZX_X.Id=",
      L"ZX_X.Id=\"open",
      L"ZX_X.Id=1,",
      L"ZX_X.=1",
      L"ZX_X.Id=abc",
      L"\\\\",
      L"ZX_X.Id=1 garbage",
      L"ZX_X=@.Id=1",
      long_text.c_str(),
      deep.c_str(),
  };
  for (const wchar_t* text : bad) {
    // Cut to 40 characters so that the very long entries do not flood the output.
    SCOPED_TRACE(Narrow(std::wstring(text).substr(0, 40)));
    EXPECT_EQ(path->SetText(WBEMPATH_CREATE_ACCEPT_ALL, text), WBEM_E_INVALID_OBJECT_PATH);
    wchar_t name[16];
    ULONG length = 16;
    ASSERT_EQ(path->GetClassName(&length, name), S_OK);
    EXPECT_STREQ(name, L"ZX_Good");
  }
  EXPECT_EQ(path->SetText(WBEMPATH_CREATE_ACCEPT_ALL, nullptr), WBEM_E_INVALID_PARAMETER);
  // The text is valid, but without an accept flag the parser has not been told which forms to
  // allow.
  EXPECT_EQ(path->SetText(0, L"ZX_X"), WBEM_E_INVALID_PARAMETER);
  // Each flag narrows the accepted form: relative refuses a path with a namespace, and absolute
  // refuses one without.
  EXPECT_EQ(path->SetText(WBEMPATH_CREATE_ACCEPT_RELATIVE, L"root:ZX_X"),
            WBEM_E_INVALID_OBJECT_PATH);
  EXPECT_EQ(path->SetText(WBEMPATH_CREATE_ACCEPT_ABSOLUTE, L"ZX_X"), WBEM_E_INVALID_OBJECT_PATH);
}

// One parsed path is read back in its different text forms, split into parts and then edited. The
// expected texts depend on the edits before them, so the order of the steps matters.
TEST(WmiPathTest, PartsAndTextForms) {
  auto path = ParserFromFactory();
  const wchar_t* text = L"\\\\HOST\\root\\QRT:ZX_Chassis.Tag=\"a\\\"b\"";
  ASSERT_EQ(path->SetText(WBEMPATH_CREATE_ACCEPT_ALL, text), S_OK);

  // Asks for the length, allocates that much and fetches the text. The length includes the NUL,
  // which the final resize cuts off.
  const auto text_of = [&](LONG flags) {
    ULONG length = 0;
    if (FAILED(path->GetText(flags, &length, nullptr))) return std::wstring(L"error");
    std::wstring out(length, L'\0');
    if (FAILED(path->GetText(flags, &length, out.data()))) return std::wstring(L"error");
    out.resize(length - 1);
    return out;
  };
  EXPECT_EQ(text_of(WBEMPATH_GET_SERVER_TOO), text);
  EXPECT_EQ(text_of(0), L"root\\QRT:ZX_Chassis.Tag=\"a\\\"b\"");
  EXPECT_EQ(text_of(WBEMPATH_GET_RELATIVE_ONLY), L"ZX_Chassis.Tag=\"a\\\"b\"");
  EXPECT_EQ(text_of(WBEMPATH_GET_SERVER_AND_NAMESPACE_ONLY), L"\\\\HOST\\root\\QRT");
  EXPECT_EQ(text_of(WBEMPATH_GET_NAMESPACE_ONLY), L"root\\QRT");
  EXPECT_EQ(text_of(WBEMPATH_GET_ORIGINAL), text);

  ULONG count = 0;
  ASSERT_EQ(path->GetNamespaceCount(&count), S_OK);
  EXPECT_EQ(count, 2u);
  wchar_t part[16];
  ULONG length = 16;
  ASSERT_EQ(path->GetNamespaceAt(1, &length, part), S_OK);
  EXPECT_STREQ(part, L"QRT");
  length = 16;
  // Indexes start at 0, so with two namespaces 2 is the first one out of range.
  EXPECT_EQ(path->GetNamespaceAt(2, &length, part), WBEM_E_INVALID_PARAMETER);
  length = 16;
  ASSERT_EQ(path->GetServer(&length, part), S_OK);
  EXPECT_STREQ(part, L"HOST");
  // The machine name given by the caller is compared with the path's server, ignoring case.
  EXPECT_TRUE(path->IsLocal(L"host"));
  EXPECT_FALSE(path->IsLocal(L"other"));
  EXPECT_TRUE(path->IsRelative(const_cast<wchar_t*>(L"HOST"), const_cast<wchar_t*>(L"ROOT\\qrt")));
  // The whole namespace must match; "root" is only the first part of root\QRT.
  EXPECT_FALSE(path->IsRelative(const_cast<wchar_t*>(L"HOST"), const_cast<wchar_t*>(L"root")));
  EXPECT_TRUE(path->IsSameClassName(L"zx_chassis"));

  // Building a path: keys set through the list show in the text.
  ComPtr<IWbemPathKeyList> keys;
  ASSERT_EQ(path->GetKeyList(&keys), S_OK);
  Variant number(42);
  // There is no key of that name yet, so it goes to the end of the list.
  ASSERT_EQ(keys->SetKey2(L"Slot", 0, CIM_UINT32, &number), S_OK);
  Variant replaced = Text(L"c:\\x");
  // TAG matches the existing Tag, so the value is replaced in its old place, but the new spelling
  // is taken over. The single backslash in the value is doubled when the text is written.
  ASSERT_EQ(keys->SetKey2(L"TAG", 0, CIM_STRING, &replaced), S_OK);
  EXPECT_EQ(text_of(WBEMPATH_GET_RELATIVE_ONLY), L"ZX_Chassis.TAG=\"c:\\\\x\",Slot=42");
  ASSERT_EQ(path->SetServer(nullptr), S_OK);
  // The remaining namespace moves up, leaving QRT alone in front of the class.
  ASSERT_EQ(path->RemoveNamespaceAt(0), S_OK);
  EXPECT_EQ(text_of(WBEMPATH_GET_SERVER_TOO), L"QRT:ZX_Chassis.TAG=\"c:\\\\x\",Slot=42");
  // A singleton's path has "=@" in place of its keys, so Tag and Slot disappear from the text.
  ASSERT_EQ(keys->MakeSingleton(true), S_OK);
  EXPECT_EQ(text_of(WBEMPATH_GET_RELATIVE_ONLY), L"ZX_Chassis=@");
  Variant wrong = Text(L"x");
  // The given CIM type and the variant must agree: the string "x" cannot be stored as a uint32.
  EXPECT_EQ(keys->SetKey2(L"Slot", 0, CIM_UINT32, &wrong), WBEM_E_TYPE_MISMATCH);
}

}  // namespace
}  // namespace zx::wmi::test
