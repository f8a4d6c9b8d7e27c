/*
 * These tests pin down how WMI object path text is parsed into an ObjectPath, written back and
 * compared. Most are table driven: a row of input text goes through MustParse or ParseObjectPath,
 * and the resulting fields, the rewritten text or the error code are checked against the row.
 * SCOPED_TRACE prints the text of the failing row in the table loops. Other tests build paths and
 * keys in code and check that they agree with what the parser yields. No state is shared between
 * tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "compat/com/hresult.h"
#include "compat/wmi/object_path_text.h"

namespace {

using zx::wmi::FormatObjectPath;
using zx::wmi::FormatRelativePath;
using zx::wmi::ObjectPath;
using zx::wmi::ParseObjectPath;
using zx::wmi::PathKey;
using zx::wmi::PathKeyKind;

// Uses EXPECT_EQ because gtest's ASSERT macros can return only from a void function. After a
// failed parse the caller therefore still gets a path and carries on, so callers that index into
// keys must check the size first or use at().
ObjectPath MustParse(const std::wstring& text) {
  ObjectPath path;
  std::wstring error;
  EXPECT_EQ(ParseObjectPath(text, &path, &error), S_OK)
      << "text: " << testing::PrintToString(text) << " error: " << testing::PrintToString(error);
  return path;
}

// An empty server or class_name means that the text has no such part. The values expected from the
// path's predicates are derived from these fields, so a new row needs no extra flags.
struct ShapeCase {
  std::wstring text;
  std::wstring server;
  std::vector<std::wstring> namespaces;
  std::wstring class_name;
  std::size_t key_count;
  bool singleton;
  std::wstring formatted;  // FormatObjectPath of the result
};

// The formatted column shows the normal form, which may differ from the input: slashes become
// backslashes, single quotes become double quotes, spaces around tokens go, and true becomes TRUE.
// A lone name such as Class reads as a class, while root\QRT reads as a namespace because of its
// separator. The colon in Disk="C:" is inside quotes and so does not end a namespace.
TEST(ObjectPathParse, ReadsEveryShape) {
  const std::vector<ShapeCase> cases = {
      {L"\\\\SERVER\\root\\QRT:Class.Key1=\"text\",Key2=5",
       L"SERVER",
       {L"root", L"QRT"},
       L"Class",
       2,
       false,
       L"\\\\SERVER\\root\\QRT:Class.Key1=\"text\",Key2=5"},
      {L"//SERVER/root/QRT:Class.K=\"v\"",
       L"SERVER",
       {L"root", L"QRT"},
       L"Class",
       1,
       false,
       L"\\\\SERVER\\root\\QRT:Class.K=\"v\""},
      {L"\\\\.\\root\\QRT", L".", {L"root", L"QRT"}, L"", 0, false, L"\\\\.\\root\\QRT"},
      {L"root\\QRT", L"", {L"root", L"QRT"}, L"", 0, false, L"root\\QRT"},
      {L"root:__Namespace", L"", {L"root"}, L"__Namespace", 0, false, L"root:__Namespace"},
      {L"root\\QRT:ZX_Chassis=@",
       L"",
       {L"root", L"QRT"},
       L"ZX_Chassis",
       0,
       true,
       L"root\\QRT:ZX_Chassis=@"},
      {L"Class", L"", {}, L"Class", 0, false, L"Class"},
      {L"Class=@", L"", {}, L"Class", 0, true, L"Class=@"},
      {L"Disk=\"C:\"", L"", {}, L"Disk", 1, false, L"Disk=\"C:\""},
      {L"Disk='C:'", L"", {}, L"Disk", 1, false, L"Disk=\"C:\""},
      {L"  Class.A = 1 , B = 'x'  ", L"", {}, L"Class", 2, false, L"Class.A=1,B=\"x\""},
      {L"\\\\srv.example.com\\root:C.Id=true",
       L"srv.example.com",
       {L"root"},
       L"C",
       1,
       false,
       L"\\\\srv.example.com\\root:C.Id=TRUE"},
      {L"\\\\[fe80::1]\\root:C", L"[fe80::1]", {L"root"}, L"C", 0, false, L"\\\\[fe80::1]\\root:C"},
      {L"\\\\SERVER/root\\QRT:C",
       L"SERVER",
       {L"root", L"QRT"},
       L"C",
       0,
       false,
       L"\\\\SERVER\\root\\QRT:C"},
      {L"C.Name=\"a\",Name=\"b\"", L"", {}, L"C", 2, false, L"C.Name=\"a\",Name=\"b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    ObjectPath path = MustParse(c.text);
    EXPECT_EQ(path.server, c.server);
    EXPECT_EQ(path.namespaces, c.namespaces);
    EXPECT_EQ(path.class_name, c.class_name);
    EXPECT_EQ(path.keys.size(), c.key_count);
    EXPECT_EQ(path.singleton, c.singleton);
    EXPECT_EQ(FormatObjectPath(path), c.formatted);
    // Namespace, class and instance paths exclude each other. Class=@ has no keys but is a
    // singleton, so it counts as an instance path and not as a class path.
    EXPECT_EQ(path.IsNamespaceOnly(), c.class_name.empty());
    EXPECT_EQ(path.IsClassPath(), !c.class_name.empty() && c.key_count == 0 && !c.singleton);
    EXPECT_EQ(path.IsInstancePath(), c.key_count > 0 || c.singleton);
    EXPECT_EQ(path.HasServer(), !c.server.empty());
  }
}

// sint and uint are compared only for the two integer kinds; in string and boolean rows their
// zeros are filler.
struct KeyCase {
  std::wstring value_text;
  PathKeyKind kind;
  int cim_type;
  std::wstring text;
  std::int64_t sint;
  std::uint64_t uint;
};

// An integer's cim_type follows from its value: 3 up to 2147483647, 19 up to 4294967295, 20 up to
// the int64 maximum and 21 above it. Negative values get 3 down to -2147483648 and 20 below that.
// Both sint and uint are filled when the value fits both; otherwise the one that cannot hold it is
// 0, as uint is for -1 and sint is for 9223372036854775808. Minus zero becomes a plain unsigned 0.
TEST(ObjectPathParse, KeyValuesAndTheirCimTypes) {
  const std::vector<KeyCase> cases = {
      {L"\"plain\"", PathKeyKind::String, 8, L"plain", 0, 0},
      {L"\"\"", PathKeyKind::String, 8, L"", 0, 0},
      {L"\"say \\\"hi\\\" \\\\ end\"", PathKeyKind::String, 8, L"say \"hi\" \\ end", 0, 0},
      {L"\"\\q\"", PathKeyKind::String, 8, L"q", 0, 0},
      {L"'single \\' quoted'", PathKeyKind::String, 8, L"single ' quoted", 0, 0},
      {L"\"a,b=c.d:e\"", PathKeyKind::String, 8, L"a,b=c.d:e", 0, 0},
      {L"0", PathKeyKind::UnsignedInt, 3, L"0", 0, 0},
      {L"-0", PathKeyKind::UnsignedInt, 3, L"0", 0, 0},
      {L"2147483647", PathKeyKind::UnsignedInt, 3, L"2147483647", 2147483647, 2147483647},
      {L"2147483648", PathKeyKind::UnsignedInt, 19, L"2147483648", 2147483648, 2147483648},
      {L"4294967295", PathKeyKind::UnsignedInt, 19, L"4294967295", 4294967295, 4294967295},
      {L"4294967296", PathKeyKind::UnsignedInt, 20, L"4294967296", 4294967296, 4294967296},
      {L"9223372036854775807", PathKeyKind::UnsignedInt, 20, L"9223372036854775807",
       std::numeric_limits<std::int64_t>::max(), 9223372036854775807u},
      {L"9223372036854775808", PathKeyKind::UnsignedInt, 21, L"9223372036854775808", 0,
       9223372036854775808u},
      {L"18446744073709551615", PathKeyKind::UnsignedInt, 21, L"18446744073709551615", 0,
       std::numeric_limits<std::uint64_t>::max()},
      {L"-1", PathKeyKind::SignedInt, 3, L"-1", -1, 0},
      {L"-2147483648", PathKeyKind::SignedInt, 3, L"-2147483648", -2147483648LL, 0},
      {L"-2147483649", PathKeyKind::SignedInt, 20, L"-2147483649", -2147483649LL, 0},
      {L"-9223372036854775808", PathKeyKind::SignedInt, 20, L"-9223372036854775808",
       std::numeric_limits<std::int64_t>::min(), 0},
      {L"TRUE", PathKeyKind::Boolean, 11, L"TRUE", 0, 0},
      {L"false", PathKeyKind::Boolean, 11, L"FALSE", 0, 0},
  };
  for (const auto& c : cases) {
    std::wstring text = L"C.K=" + c.value_text;
    SCOPED_TRACE(testing::PrintToString(text));
    ObjectPath path = MustParse(text);
    // Stops the test before keys[0] could index an empty vector.
    ASSERT_EQ(path.keys.size(), 1u);
    const PathKey& key = path.keys[0];
    EXPECT_EQ(key.name, L"K");
    EXPECT_EQ(key.kind, c.kind);
    EXPECT_EQ(key.cim_type, c.cim_type);
    EXPECT_EQ(key.text, c.text);
    if (c.kind == PathKeyKind::SignedInt || c.kind == PathKeyKind::UnsignedInt) {
      EXPECT_EQ(key.sint, c.sint);
      EXPECT_EQ(key.uint, c.uint);
    }
    if (c.kind == PathKeyKind::Boolean) {
      // The parser stores boolean text in upper case, so the expected text also gives the expected
      // flag, even for the input false.
      EXPECT_EQ(key.boolean, c.text == L"TRUE");
    }
    // What the writer gives reads back as the same key.
    ObjectPath again = MustParse(FormatObjectPath(path));
    // The paths are compared, not the texts, since the input need not come back unchanged: -0 is
    // stored, and so written, as 0.
    EXPECT_EQ(again, path);
  }
}

TEST(ObjectPathParse, RejectsMalformedText) {
  // The last two rows pass an explicit length because a wstring built from a bare pointer stops at
  // the first NUL. Without it, the final row would shrink to C, which is a valid path.
  const std::vector<std::wstring> cases = {
      L"",
      L"   ",
      L"C.K=\"unterminated",
      L"C.K=\"ends in escape\\",
      L"C.K='mixed\"",
      L"root\\QRT:",          // missing class
      L":Class",              // missing namespace
      L"\\\\SERVER",          // server without namespace
      L"\\\\SERVER\\",        // server without namespace
      L"\\\\\\root:C",        // empty server
      L"\\\\[fe80::1\\root",  // unterminated IPv6 server
      L"root\\\\QRT:C",       // empty namespace component
      L"root\\QRT\\:C",
      L"C.K=1,",  // trailing comma
      L"C.",      // no key after '.'
      L"C.K",     // no '=' after key name
      L"C.K=",    // no value
      L"C.=1",
      L"C.K=1 L=2",  // missing comma
      L"C.K=1,,L=2",
      L"C.K=\"a\"\"b\"",  // two quoted values
      L"C.K=12abc",
      L"C.K=1.5",  // real values are no key values
      L"C.K=0x10",
      L"C.K=+1",
      L"C.K=-",
      L"C.K=yes",
      L"C.K=18446744073709551616",  // above UINT64_MAX
      L"C.K=-9223372036854775809",  // below INT64_MIN
      L"C=",
      L"C=@x",
      L"C=@,K=1",
      L"C=\"v\",K=1",
      L"1Class",  // class names cannot start with a digit
      L"C.1K=1",
      L"Cl ass",  // stray characters
      L"C#",
      L"C.K=1)",
      L"root:C:D",
      L"C.K=\"v\" trailing",
      std::wstring(L"C.K=\"a\0b\"", 9),  // NUL inside the text
      std::wstring(L"C\0", 2),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    ObjectPath path;
    // A marker value that would be lost if the parser wrote to its output before the whole text
    // had been accepted.
    path.class_name = L"untouched";
    std::wstring error;
    EXPECT_EQ(ParseObjectPath(text, &path, &error), WBEM_E_INVALID_OBJECT_PATH);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(path.class_name, L"untouched");  // a failed parse leaves the output alone
  }
  // The text is valid here, so the null output pointer alone causes the error. The error string
  // argument may be left out.
  EXPECT_EQ(ParseObjectPath(L"C", nullptr), E_POINTER);
}

// Positions count from 1. C.K=1, has six characters, so the missing key name is reported at 7, one
// past the end. An unterminated value is reported where its quote opens, at 5, and not where the
// text runs out. The second call reuses error, so the message must be replaced and not appended
// to.
TEST(ObjectPathParse, ErrorNamesThePosition) {
  ObjectPath path;
  std::wstring error;
  ASSERT_EQ(ParseObjectPath(L"C.K=1,", &path, &error), WBEM_E_INVALID_OBJECT_PATH);
  EXPECT_EQ(error, L"expected a key name at character 7");
  ASSERT_EQ(ParseObjectPath(L"C.K=\"open", &path, &error), WBEM_E_INVALID_OBJECT_PATH);
  EXPECT_EQ(error, L"unterminated quoted value at character 5");
}

TEST(ObjectPathParse, LimitsBoundTheWork) {
  ObjectPath path;
  // Longest accepted text, then one character more.
  std::wstring value(zx::wmi::kMaxObjectPathLength - 6, L'x');
  EXPECT_EQ(ParseObjectPath(L"C.K=\"" + value + L"\"", &path), S_OK);
  EXPECT_EQ(path.keys.at(0).text.size(), value.size());
  EXPECT_EQ(ParseObjectPath(L"C.K=\"" + value + L"x\"", &path), WBEM_E_INVALID_OBJECT_PATH);
  EXPECT_EQ(ParseObjectPath(std::wstring(1 << 20, L'\\'), &path), WBEM_E_INVALID_OBJECT_PATH);

  // Builds n keys with distinct names; keys(3) gives C.K0=1,K1=1,K2=1. The text for kMaxPathKeys
  // must also stay within kMaxObjectPathLength, or the accepted case below would fail on length
  // instead.
  auto keys = [](std::size_t n) {
    std::wstring text = L"C.";
    for (std::size_t i = 0; i < n; ++i) text += (i ? L",K" : L"K") + std::to_wstring(i) + L"=1";
    return text;
  };
  EXPECT_EQ(ParseObjectPath(keys(zx::wmi::kMaxPathKeys), &path), S_OK);
  EXPECT_EQ(path.keys.size(), zx::wmi::kMaxPathKeys);
  EXPECT_EQ(ParseObjectPath(keys(zx::wmi::kMaxPathKeys + 1), &path), WBEM_E_INVALID_OBJECT_PATH);

  // The loop starts at 1 because root is already the first component, so nested(3) gives
  // root\n\n:C. Here \n is a backslash and the letter n, not a line break.
  auto nested = [](std::size_t n) {
    std::wstring text = L"root";
    for (std::size_t i = 1; i < n; ++i) text += L"\\n";
    return text + L":C";
  };
  EXPECT_EQ(ParseObjectPath(nested(zx::wmi::kMaxPathNamespaces), &path), S_OK);
  EXPECT_EQ(ParseObjectPath(nested(zx::wmi::kMaxPathNamespaces + 1), &path),
            WBEM_E_INVALID_OBJECT_PATH);
}

// Each level of nesting quotes the whole inner text again, so escapes double each time. One
// backslash in the innermost Name is two in inner's text, four in middle's and eight in outer's.
// Each parse must remove exactly one level for the next text to be readable.
TEST(ObjectPathFormat, ReferencesAsKeyValuesRoundTrip) {
  // A reference to a path whose own key holds quotes and backslashes,
  // nested once more inside an association's key.
  ObjectPath inner;
  inner.server = L"SRV";
  inner.namespaces = {L"root", L"QRT"};
  inner.class_name = L"ZX_WinComputerSystem";
  inner.keys = {PathKey::String(L"CreationClassName", L"ZX_WinComputerSystem"),
                PathKey::String(L"Name", L"odd \"name\" with \\ and \\\\")};
  ObjectPath middle;
  middle.class_name = L"ZX_Package";
  middle.keys = {PathKey::Reference(L"Dependent", FormatObjectPath(inner)),
                 PathKey::Unsigned(L"Index", 7)};
  ObjectPath outer;
  outer.namespaces = {L"root", L"QRT"};
  outer.class_name = L"ZX_Holder";
  outer.keys = {PathKey::Reference(L"Ref", FormatObjectPath(middle)), PathKey::Signed(L"N", -3),
                PathKey::Boolean(L"B", true)};

  ObjectPath outer_read = MustParse(FormatObjectPath(outer));
  ASSERT_EQ(outer_read.keys.size(), 3u);
  // Parsed references read as strings, as the platform reports them.
  EXPECT_EQ(outer_read.keys[0].kind, PathKeyKind::String);
  EXPECT_EQ(outer_read.keys[0].cim_type, zx::wmi::kPathCimString);
  // The Ref key was built with PathKey::Reference but reads back as a string, so SameObjectPath
  // has to accept the two as equal when their text matches.
  EXPECT_TRUE(zx::wmi::SameObjectPath(outer_read, outer));

  ObjectPath middle_read = MustParse(outer_read.keys[0].text);
  EXPECT_TRUE(zx::wmi::SameObjectPath(middle_read, middle));
  ObjectPath inner_read = MustParse(middle_read.keys[0].text);
  EXPECT_EQ(inner_read.keys[1].text, L"odd \"name\" with \\ and \\\\");
  EXPECT_TRUE(zx::wmi::SameObjectPath(inner_read, inner));

  // The relative form leaves out the server and namespaces that inner has set. The two adjacent
  // backslashes at the end of Name come out as four.
  EXPECT_EQ(FormatRelativePath(inner),
            L"ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\","
            L"Name=\"odd \\\"name\\\" with \\\\ and \\\\\\\\\"");
  EXPECT_EQ(zx::wmi::QuotePathValue(L"a\"b\\c"), L"\"a\\\"b\\\\c\"");

  // A server without a namespace is not written: the text would not parse.
  ObjectPath server_only;
  server_only.server = L"SRV";
  server_only.class_name = L"C";
  EXPECT_EQ(FormatObjectPath(server_only), L"C");
}

// Server, namespace, class and key names ignore case, while string values do not. Integers compare
// by value, so 01 equals 1, but -1 differs from 18446744073709551615 although both have the same
// 64-bit pattern. With repeated names each key may be matched only once: A=1,A=1 must not pair
// both of its keys with the single A=1 on the other side.
TEST(ObjectPathCompare, SameObjectPathRules) {
  struct Case {
    std::wstring a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {L"\\\\SRV\\root\\QRT:C.K=\"v\"", L"\\\\srv\\ROOT\\qrt:c.k=\"v\"", true},
      {L"C.K=\"v\"", L"C.K=\"V\"", false},         // values exactly
      {L"C.A=1,B=\"x\"", L"C.B=\"x\",A=1", true},  // key order is not significant
      {L"C.A=1", L"C.A=\"1\"", false},
      {L"C.A=1", L"C.A=01", true},
      {L"C.A=-1", L"C.A=18446744073709551615", false},
      {L"C.A=TRUE", L"C.A=true", true},
      {L"C.A=TRUE", L"C.A=1", false},
      {L"C.A=1", L"C.A=1,B=2", false},
      {L"C.A=1,A=2", L"C.A=2,A=1", true},
      {L"C.A=1,A=1", L"C.A=1,B=1", false},
      {L"C=@", L"C", false},
      {L"root:C", L"C", false},
      {L"\\\\.\\root:C", L"root:C", false},  // "." is not resolved here
      {L"C=\"v\"", L"C.K=\"v\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
    ObjectPath a = MustParse(c.a);
    ObjectPath b = MustParse(c.b);
    EXPECT_EQ(zx::wmi::SameObjectPath(a, b), c.same);
    // The swapped call catches a one-sided search. Every key of A=1,A=1 can be found in A=1,B=1,
    // but not the other way round.
    EXPECT_EQ(zx::wmi::SameObjectPath(b, a), c.same);
  }
}

TEST(ObjectPathKeys, BuildersNormaliseLikeTheParser) {
  // A key built in code compares equal to the same key read from text.
  EXPECT_EQ(PathKey::Signed(L"K", 5), MustParse(L"C.K=5").keys.at(0));
  EXPECT_EQ(PathKey::Signed(L"K", -5), MustParse(L"C.K=-5").keys.at(0));
  // 1 << 40 is 1099511627776, beyond 32 bits, so this also checks that the builder picks the wider
  // type as the parser does.
  EXPECT_EQ(PathKey::Unsigned(L"K", 1ull << 40), MustParse(L"C.K=1099511627776").keys.at(0));
  EXPECT_EQ(PathKey::Boolean(L"K", false), MustParse(L"C.K=False").keys.at(0));
  EXPECT_EQ(PathKey::String(L"K", L"x"), MustParse(L"C.K='x'").keys.at(0));
  // Only cim_type is checked, because no parsed key could match: quoted text always reads as a
  // string.
  EXPECT_EQ(PathKey::Reference(L"K", L"C.K=1").cim_type, zx::wmi::kPathCimReference);
}

// A server prefix is accepted but dropped from the parts. The same vector is passed each time, so
// a successful call must replace its contents.
TEST(ObjectPathNamespace, SplitNamespace) {
  std::vector<std::wstring> parts;
  EXPECT_TRUE(zx::wmi::SplitNamespace(L"root\\QRT", &parts));
  EXPECT_EQ(parts, (std::vector<std::wstring>{L"root", L"QRT"}));
  EXPECT_TRUE(zx::wmi::SplitNamespace(L"//./root/QRT/TestEvent", &parts));
  EXPECT_EQ(parts, (std::vector<std::wstring>{L"root", L"QRT", L"TestEvent"}));
  // A lone name counts as a namespace here, whereas ParseObjectPath reads a lone name as a class.
  EXPECT_TRUE(zx::wmi::SplitNamespace(L"root", &parts));
  EXPECT_EQ(parts, (std::vector<std::wstring>{L"root"}));
  // Rejected are empty text, an empty last component, a server with no namespace, and anything
  // that names a class or an instance.
  for (const wchar_t* bad : {L"", L"root\\", L"root:C", L"root\\QRT:C.K=1", L"C=@", L"\\\\srv"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(bad)));
    EXPECT_FALSE(zx::wmi::SplitNamespace(bad, &parts));
  }
}

}  // namespace
