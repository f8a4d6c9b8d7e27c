// zxwmi run as a function over a fresh root with the test provider module:
// each output format on one fixture, put and call with VALUE text, the
// association commands, the impersonation level, the seeding of a missing
// root, and the exit status and error line of bad input.
#include "tools/zxwmi/zxwmi.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "compat/win32/identity.h"
#include "compat/win32/security.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "tests/support/scratch_dir.h"
#include "tools/zxwmi/values.h"

namespace zx::zxwmi::test {
namespace {

struct Result {
  int status;
  std::string out;
  std::string err;
};

std::string Host() {
  wchar_t name[64] = {};
  DWORD size = 64;
  GetComputerNameExW(ComputerNameNetBIOS, name, &size);
  return zx::text::ToUtf8(std::wstring_view(name, size));
}

class ZxwmiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("zxwmi");
    root_ = scratch_->path();
    zx::platform::SetStateRoot(root_);
    // Registered as the module registers itself; the registry's hives make
    // the root a root, so zxwmi does not seed it.
    void* module = dlopen(ZX_CIMOM_TEST_PROVIDER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto registrar = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
    ASSERT_NE(registrar, nullptr);
    ASSERT_EQ(registrar(), S_OK);
    dlclose(module);
    // Whoever runs the tests holds every right on the test root.
    std::filesystem::create_directories(root_ / "etc");
    std::ofstream(root_ / "etc" / "rights") << "root * all\n";
    settings_.mof_folders = {ZX_CIMOM_TEST_MOF_DIR};
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  Result Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root_.string()});
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    const int status = RunZxwmi(args, in, out, err, settings_);
    return {status, out.str(), err.str()};
  }

  std::optional<::zx::test::ScratchDir> scratch_;

  std::filesystem::path root_;
  Settings settings_;
};

TEST_F(ZxwmiTest, TextPrintsMofInstanceBlocksUnderTheirPath) {
  const Result result = Run({"get", "ZXTest_Widget.Name=\"gamma\""});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "// \\\\" + Host() +
                            "\\root\\QRT:ZXTest_Widget.Name=\"gamma\"\n"
                            "instance of ZXTest_Widget\n"
                            "{\n"
                            "\tName = \"gamma\";\n"
                            "\tSize = 30;\n"
                            "\tOffset = 7;\n"
                            "\tSerial = 42;\n"
                            "\tWeight = 2;\n"
                            "\tEnabled = TRUE;\n"
                            "\tCreated = \"20240601120000.000000-300\";\n"
                            "\tTags = {\"green\"};\n"
                            "\tLevels = {9};\n"
                            "\tOwner = \"Carl \\\"the\\\" Quoter\\\\\";\n"
                            "};\n\n");
  // NULL properties are left out; --props keeps the named ones.
  const Result beta = Run({"--props", "Owner,Size", "get", "ZXTest_Widget.Name=\"beta\""});
  ASSERT_EQ(beta.status, 0) << beta.err;
  EXPECT_EQ(beta.out, "// \\\\" + Host() +
                          "\\root\\QRT:ZXTest_Widget.Name=\"beta\"\n"
                          "instance of ZXTest_Widget\n{\n\tSize = 20;\n};\n\n");
}

TEST_F(ZxwmiTest, JsonGivesTypedValuesAndTheSystemProperties) {
  const Result result = Run({"-o", "json", "enum", "ZXTest_Widget"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto json = nlohmann::json::parse(result.out);
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(json.size(), 4u);
  const auto& alpha = json[0];
  EXPECT_EQ(alpha["__CLASS"], "ZXTest_Widget");
  EXPECT_EQ(alpha["__RELPATH"], "ZXTest_Widget.Name=\"alpha\"");
  EXPECT_EQ(alpha["__PATH"], "\\\\" + Host() + "\\root\\QRT:ZXTest_Widget.Name=\"alpha\"");
  EXPECT_TRUE(alpha["Serial"].is_number_unsigned());
  EXPECT_EQ(alpha["Serial"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(alpha["Size"], 10);
  EXPECT_EQ(alpha["Offset"], -3);
  EXPECT_EQ(alpha["Weight"], 1.5);
  EXPECT_EQ(alpha["Enabled"], true);
  EXPECT_EQ(alpha["Created"], "20240102030405.000000+060");
  EXPECT_EQ(alpha["Tags"], nlohmann::json({"red", "blue"}));
  EXPECT_EQ(alpha["Levels"], nlohmann::json({1, 2}));
  EXPECT_TRUE(json[1]["Owner"].is_null());
  EXPECT_EQ(json[1]["Tags"], nlohmann::json::array());
  EXPECT_EQ(json[3]["__CLASS"], "ZXTest_SpecialWidget");
  EXPECT_EQ(json[3]["Special"], "yes");
  // get prints the object itself.
  const Result one = Run({"-o", "json", "get", "ZXTest_Box.Id=2"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(nlohmann::json::parse(one.out)["Label"], "second");
}

TEST_F(ZxwmiTest, TableHasOneRowPerInstance) {
  const Result result = Run({"-o", "table", "--props", "Name,Size,Tags", "enum", "ZXTest_Widget"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "Name   Size  Tags\n"
            "alpha  10    {red, blue}\n"
            "beta   20    {}\n"
            "gamma  30    {green}\n"
            "delta  40    {}\n");
  const Result keys = Run({"-o", "table", "query", "SELECT Label FROM ZXTest_Box"});
  ASSERT_EQ(keys.status, 0) << keys.err;
  EXPECT_EQ(keys.out, "Id\n1\n2\n") << "the keys by default";
}

TEST_F(ZxwmiTest, PutConvertsValuesByTheirPropertysType) {
  const Result put = Run({"put", "ZXTest_Widget.Name=\"beta\"", "Owner=zed", "Size=0x20",
                          "Tags=a, b ,c", "Levels=[3,4]", "Enabled=TRUE", "Offset=-32768",
                          "Serial=18446744073709551615", "Created=20250101000000.000000+000"});
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(put.out, "");
  const Result read = Run({"-o", "json", "get", "ZXTest_Widget.Name=\"beta\""});
  ASSERT_EQ(read.status, 0) << read.err;
  const auto beta = nlohmann::json::parse(read.out);
  EXPECT_EQ(beta["Owner"], "zed");
  EXPECT_EQ(beta["Size"], 32);
  EXPECT_EQ(beta["Tags"], nlohmann::json({"a", "b", "c"}));
  EXPECT_EQ(beta["Levels"], nlohmann::json({3, 4}));
  EXPECT_EQ(beta["Enabled"], true);
  EXPECT_EQ(beta["Offset"], -32768);
  EXPECT_EQ(beta["Serial"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(beta["Created"], "20250101000000.000000+000");
  // null, and a JSON string for text that would read otherwise.
  ASSERT_EQ(Run({"put", "ZXTest_Widget.Name=\"beta\"", "Owner=null"}).status, 0);
  EXPECT_TRUE(
      nlohmann::json::parse(Run({"-o", "json", "get", "ZXTest_Widget.Name=\"beta\""}).out)["Owner"]
          .is_null());
  ASSERT_EQ(Run({"put", "ZXTest_Widget.Name=\"beta\"", "Owner=\"null\""}).status, 0);
  EXPECT_EQ(
      nlohmann::json::parse(Run({"-o", "json", "get", "ZXTest_Widget.Name=\"beta\""}).out)["Owner"],
      "null");
}

TEST_F(ZxwmiTest, CallPrintsTheOutParameters) {
  const Result text = Run({"call", "ZXTest_Widget.Name=\"alpha\"", "Resize", "NewSize=12"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "instance of __PARAMETERS\n{\n\tOldSize = 10;\n\tReturnValue = 0;\n};\n\n");
  const Result json = Run({"-o", "json", "call", "ZXTest_Widget", "Count"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json({{"Total", 4}, {"ReturnValue", 0}}));
  const Result table =
      Run({"-o", "table", "call", "ZXTest_Widget.Name=\"alpha\"", "Resize", "NewSize=0"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out, "OldSize  ReturnValue\n         2\n");
}

TEST_F(ZxwmiTest, QueriesClassesAndAssociations) {
  const Result query = Run({"-o", "table", "query",
                            "select * from zxtest_widget where size >= 30 and not enabled = true"});
  ASSERT_EQ(query.status, 0) << query.err;
  EXPECT_EQ(query.out, "Name\ndelta\n");
  const Result classes = Run({"classes"});
  ASSERT_EQ(classes.status, 0) << classes.err;
  EXPECT_NE(classes.out.find("ZXTest_Widget\n"), std::string::npos);
  EXPECT_LT(classes.out.find("ZXTest_Widget\n"), classes.out.find("__Win32Provider\n"))
      << "system classes come last";
  const Result assoc =
      Run({"-o", "table", "--props", "__RELPATH", "assoc", "ZXTest_Widget.Name=\"beta\"",
           "--assoc-class", "ZXTest_WidgetNeighbour", "--result-role", "Right"});
  ASSERT_EQ(assoc.status, 0) << assoc.err;
  EXPECT_EQ(assoc.out, "__RELPATH\nZXTest_Widget.Name=\"gamma\"\n");
  const Result refs =
      Run({"-o", "json", "refs", "ZXTest_Box.Id=1", "--result-class", "ZXTest_BoxHoldsWidget"});
  ASSERT_EQ(refs.status, 0) << refs.err;
  EXPECT_EQ(nlohmann::json::parse(refs.out).size(), 2u);
}

TEST_F(ZxwmiTest, RequestsCarryTheChosenImpersonationLevel) {
  const auto level = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"-o", "json", "get", "ZXTest_Stats=@"});
    const Result result = Run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    const auto stats = nlohmann::json::parse(result.out);
    EXPECT_EQ(stats["LastUser"], zx::text::ToUtf8(zx::platform::ProcessUser()));
    return stats["LastLevel"].get<int>();
  };
  EXPECT_EQ(level({}), 3);
  EXPECT_EQ(level({"--impersonation", "identify"}), 2);
  EXPECT_EQ(level({"--impersonation", "anonymous"}), 1);
  EXPECT_EQ(level({"--impersonation", "delegate"}), 4);
}

struct ErrorCase {
  std::vector<std::string> args;
  int status;
  std::string err;  // the whole error output, or a part of it for usage errors
};

TEST_F(ZxwmiTest, BadInputGivesAClearErrorAndItsExitStatus) {
  const std::vector<ErrorCase> cases = {
      {{"get", "ZXTest_Widget.Name=\"zeta\""},
       1,
       "zxwmi: WBEM_E_NOT_FOUND (0x80041002) getting ZXTest_Widget.Name=\"zeta\"\n"},
      {{"get", "ZXTest_Widget.Name="},
       1,
       "zxwmi: WBEM_E_INVALID_OBJECT_PATH (0x8004103A) getting ZXTest_Widget.Name=\n"},
      {{"enum", "ZXTest_Nothing"},
       1,
       "zxwmi: WBEM_E_INVALID_CLASS (0x80041010) enumerating ZXTest_Nothing\n"},
      {{"enum", "ZXTest_Failing"}, 1, "zxwmi: 0x8004A001 enumerating ZXTest_Failing\n"},
      {{"query", "SELECT nonsense"},
       1,
       "zxwmi: WBEM_E_INVALID_QUERY (0x80041017) running query SELECT nonsense\n"},
      {{"-n", "root\\Nowhere", "classes"},
       1,
       "zxwmi: WBEM_E_INVALID_NAMESPACE (0x8004100E) connecting to root\\Nowhere\n"},
      {{"put", "ZXTest_Widget.Name=\"alpha\"", "Size=abc"},
       1,
       "zxwmi: WBEM_E_TYPE_MISMATCH (0x80041005) setting Size of ZXTest_Widget.Name=\"alpha\": "
       "\"abc\" (uint32): not an integer\n"},
      {{"put", "ZXTest_Widget.Name=\"alpha\"", "Levels=1,300"},
       1,
       "zxwmi: WBEM_E_TYPE_MISMATCH (0x80041005) setting Levels of ZXTest_Widget.Name=\"alpha\": "
       "\"1,300\" (uint8[]): element 2: out of the range of uint8\n"},
      {{"put", "ZXTest_Widget.Name=\"alpha\"", "Colour=red"},
       1,
       "zxwmi: WBEM_E_NOT_FOUND (0x80041002) setting Colour of ZXTest_Widget.Name=\"alpha\"\n"},
      {{"put", "ZXTest_Box.Id=1", "Label=x"},
       1,
       "zxwmi: WBEM_E_PROVIDER_NOT_CAPABLE (0x80041024) putting ZXTest_Box.Id=1\n"},
      {{"call", "ZXTest_Widget.Name=\"alpha\"", "Fly"},
       1,
       "zxwmi: WBEM_E_INVALID_METHOD (0x8004102E) calling Fly of ZXTest_Widget.Name=\"alpha\"\n"},
      {{"call", "ZXTest_Widget.Name=\"alpha\"", "Resize", "Speed=1"},
       1,
       "zxwmi: WBEM_E_NOT_FOUND (0x80041002) setting Speed of Resize\n"},
      {{"get", ""},
       1,
       "zxwmi: WBEM_E_INVALID_OBJECT_PATH (0x8004103A) reading the object path \"\"\n"},
      {{"assoc", "ZXTest_Nothing.Id=1"},
       1,
       "zxwmi: WBEM_E_INVALID_CLASS (0x80041010) finding the associators of ZXTest_Nothing.Id=1\n"},
      {{}, 2, "A subcommand is required"},
      {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{"get"}, 2, "OBJECT-PATH is required"},
      {{"-o", "xml", "enum", "ZXTest_Widget"}, 2, "xml"},
      {{"--impersonation", "sideways", "classes"}, 2, "sideways"},
      {{"put", "ZXTest_Widget.Name=\"alpha\"", "Owner"}, 2, "expected NAME=VALUE, got \"Owner\""},
      {{"--props", "Colour", "enum", "ZXTest_Widget"}, 2, "ZXTest_Widget has no property Colour"},
      {{"--url", "http://elsewhere:5988", "classes"}, 2, "--url needs the CIM-XML client"},
      {{"--url", "http://elsewhere:5988", "--impersonation", "identify", "classes"},
       2,
       "--impersonation is not carried over --url"},
      {{"assoc", "ZXTest_Widget.Name=\"a\"", "--role", "no spaces"}, 2, "is not a class or"},
  };
  for (const ErrorCase& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    const Result result = Run(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, "") << "nothing is printed on failure";
    if (c.status == 1) {
      EXPECT_EQ(result.err, c.err);
    } else {
      EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
  }
}

// The definition of the command line is cut to the one command a line
// names; what zxwmi says about a line must not depend on that: the whole
// help still lists every command, a command's help and checks are its own,
// and a second command word or another command's option is refused as
// before.
TEST_F(ZxwmiTest, UsageTextIsTheSameWhicheverCommandIsNamed) {
  const std::string kRunHelp = "Run with --help for more information.\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--help"},
       0,
       "zxwmi: the management instrumentation of this server, from the command line\n"
       "Usage: zxwmi [OPTIONS] SUBCOMMAND\n"
       "\n"
       "Options:\n"
       "  -h,--help                   Print this help message and exit\n"
       "  --root TEXT                 Platform state root (default: $ZXWMI_ROOT, else "
       "~/.local/state/zxwmi)\n"
       "  --url TEXT Excludes: --embedded\n"
       "                              A CIM-XML server instead of the root's object manager\n"
       "  --embedded Excludes: --url  Run the object manager in this process even when the "
       "root's service answers\n"
       "  -n,--namespace TEXT         Namespace (default root\\QRT)\n"
       "  -o,--format TEXT:{text,json,table}\n"
       "                              Output format\n"
       "  --props TEXT ...            Properties to print, separated by commas\n"
       "  --impersonation TEXT:{anonymous,identify,impersonate,delegate}\n"
       "                              Impersonation level the requests carry (default "
       "impersonate)\n"
       "\n"
       "Subcommands:\n"
       "  enum                        Every instance of CLASS\n"
       "  get                         One instance\n"
       "  put                         Fetch the instance, change those properties, PutInstance "
       "it\n"
       "  call                        Run a method, print its out-parameters\n"
       "  query                       A WQL query\n"
       "  classes                     The classes of the namespace\n"
       "  assoc                       The objects associated with an object\n"
       "  refs                        The association instances that refer to an object\n"
       "  watch                       Print the events of an event query as they arrive\n"
       "  listen                      A CIM-XML indication listener: print what arrives\n"
       "  describe                    The description of an event: CLASS CODE [HEX]\n"
       "\n",
       ""},
      {{"enum", "--help"},
       0,
       "Every instance of CLASS\n"
       "Usage: zxwmi enum [OPTIONS] CLASS\n"
       "\n"
       "Positionals:\n"
       "  CLASS TEXT REQUIRED         \n"
       "\n"
       "Options:\n"
       "  -h,--help                   Print this help message and exit\n"
       "\n",
       ""},
      {{"enum", "ZXTest_Widget", "get"},
       2,
       "",
       "The following argument was not expected: get\n" + kRunHelp},
      {{"query", "SELECT * FROM ZXTest_Widget", "--lease", "5"},
       2,
       "",
       "The following arguments were not expected: 5 --lease\n" + kRunHelp},
      {{"watch", "SELECT * FROM __InstanceCreationEvent", "--lease", "0"},
       2,
       "",
       "--lease: Value 0 not in range 1 to 86400\n" + kRunHelp},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    const Result result = Run(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

// A char16 value must be one the class object takes: one character of the
// 16-bit range (a character beyond it parsed, then failed at the put with
// no reason given).
TEST(ZxwmiValues, Char16TakesOneCharacterOfTheSixteenBitRange) {
  struct Case {
    std::wstring text;
    CIMTYPE type;
    bool parses;
  };
  const std::vector<Case> cases = {
      {L"x", CIM_CHAR16, true},
      {L"\u00E9", CIM_CHAR16, true},
      {L"\uFFFF", CIM_CHAR16, true},
      {L"ab", CIM_CHAR16, false},
      {std::wstring(1, static_cast<wchar_t>(0x1F600)), CIM_CHAR16, false},
      {std::wstring(1, static_cast<wchar_t>(0x0D78FE2C)), CIM_CHAR16, false},
      {L"x," + std::wstring(1, static_cast<wchar_t>(0x10000)), CIM_CHAR16 | CIM_FLAG_ARRAY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.text));
    com::Variant value;
    std::wstring why;
    const HRESULT hr = ParseValue(c.text, c.type, &value, &why);
    if (c.parses) {
      EXPECT_EQ(hr, S_OK);
    } else {
      EXPECT_EQ(hr, WBEM_E_TYPE_MISMATCH);
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST_F(ZxwmiTest, DescribeIsWiredIn) {
  const Result described = Run({"describe", "1", "2"});
  EXPECT_EQ(described.status, 0) << described.err;
  EXPECT_FALSE(described.out.empty());
  EXPECT_EQ(Run({"describe"}).status, 2);
}

#ifdef ZX_ZXSIM
TEST_F(ZxwmiTest, AMissingRootIsCreatedAndSeededByTheSimulator) {
  const auto fresh = root_ / "fresh";
  settings_.zxsim = ZX_ZXSIM;
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  const int status = RunZxwmi({"--root", fresh.string(), "classes"}, in, out, err, settings_);
  ASSERT_EQ(status, 0) << err.str();
  EXPECT_TRUE(std::filesystem::exists(fresh / ".zxwmi-root")) << "made by zxsim init";
  EXPECT_TRUE(std::filesystem::is_directory(fresh / "registry"));
  EXPECT_NE(out.str().find("ZXTest_Widget"), std::string::npos);

  settings_.zxsim = root_ / "no-such-zxsim";
  std::ostringstream err2;
  EXPECT_EQ(RunZxwmi({"--root", (root_ / "other").string(), "classes"}, in, out, err2, settings_),
            1);
  EXPECT_NE(err2.str().find("cannot create the state root"), std::string::npos) << err2.str();
}
#endif

}  // namespace
}  // namespace zx::zxwmi::test
