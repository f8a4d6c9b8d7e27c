// The zxsim tool, run as a program on a fresh state root.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "compat/win32/clock.h"
#include "compat/win32/registry.h"
#include "tests/win32/child_process.h"
#include "tests/win32/temp_root.h"

namespace {

// Outcome of one finished run; status is 0 on success, 1 for an operation that failed and 2 for a
// command line that was not accepted, as the tests below expect.
struct Result {
  int status;
  std::string output;  // standard output and standard error together
};

// Each test gets its own temporary root. The tool runs as a separate process on it, while some
// tests also call the registry functions directly, so they check that both sides see the same
// data.
class ZxsimTest : public ::testing::Test {
 protected:
  // Puts --root before the command and runs the tool to its end. Output is read completely before
  // waiting, since a child blocked on a full pipe would never exit.
  Result Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root_.path().string()});
    zx::test::Child child(ZX_ZXSIM, std::move(args), true);
    Result result;
    result.output = child.ReadAll();
    result.status = child.Wait();
    return result;
  }

  // A failed ASSERT returns from Init only; the calling test continues.
  void Init() { ASSERT_EQ(Run({"init"}).status, 0); }

  zx::test::TempRoot root_;
};

TEST_F(ZxsimTest, SetGetDeleteRoundTrip) {
  Init();
  const std::string key = "HKLM\\Software\\Tessaline\\WBEM";
  struct Case {
    // The first element is the value's name, used again for reading it back.
    std::vector<std::string> set;  // VALUE TYPE DATA...
    std::string shown;             // what reg get VALUE prints
  };
  // Covers the forms that printing changes or must leave alone: %windir% stays unexpanded, hex
  // input comes back in decimal (0xFFFFFFFF as 4294967295), and bytes lose their separators and
  // become lowercase. An empty list prints nothing, while empty binary data still prints a
  // newline. An empty name addresses the default value, and the last row passes UTF-8 through both
  // name and data.
  const std::vector<Case> cases = {
      {{"LogFolder", "sz", "D:\\logs"}, "D:\\logs\n"},
      {{"Path", "expand_sz", "%windir%\\x"}, "%windir%\\x\n"},
      {{"Roles", "multi_sz", "Web server", "Mail"}, "Web server\nMail\n"},
      {{"Empty", "multi_sz"}, ""},
      {{"LogLevel", "dword", "2"}, "2\n"},
      {{"Hex", "dword", "0xFFFFFFFF"}, "4294967295\n"},
      {{"Big", "qword", "18446744073709551615"}, "18446744073709551615\n"},
      {{"Blob", "binary", "00,01:fF"}, "0001ff\n"},
      {{"NoBytes", "binary", ""}, "\n"},
      {{"", "sz", "default"}, "default\n"},
      {{"Caf\xC3\xA9", "sz", "\xE6\x97\xA5\xE6\x9C\xAC"}, "\xE6\x97\xA5\xE6\x9C\xAC\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"reg", "set", key};
    args.insert(args.end(), c.set.begin(), c.set.end());
    const Result set = Run(args);
    ASSERT_EQ(set.status, 0) << set.output;
    // Reads through the long root name and different letter case, so a hit also proves that key
    // lookup ignores case.
    const Result get =
        Run({"reg", "get", "hkey_local_machine\\SOFTWARE\\tessaline\\wbem", c.set[0]});
    EXPECT_EQ(get.status, 0) << get.output;
    EXPECT_EQ(get.output, c.shown) << c.set[0];
  }
  // The registry holds what the platform calls read: UTF-16LE with the NUL.
  BYTE data[64];
  DWORD size = sizeof(data);
  DWORD type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Tessaline\\WBEM", L"LogFolder",
                         RRF_RT_ANY | RRF_NOEXPAND, &type, data, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // Seven characters and the NUL at two bytes each make 16 bytes.
  EXPECT_EQ(std::vector<BYTE>(data, data + size), zx::platform::RegistryStringBytes(L"D:\\logs"));

  // Without a value name the whole key is listed: list items are joined by a literal \0 on one
  // line, and subkeys end in a backslash. Server_NV is not written here; it comes from the keys
  // that init seeds.
  const Result listing = Run({"reg", "get", key});
  EXPECT_EQ(listing.status, 0);
  EXPECT_NE(listing.output.find("    LogLevel    REG_DWORD    2\n"), std::string::npos)
      << listing.output;
  EXPECT_NE(listing.output.find("    Roles    REG_MULTI_SZ    Web server\\0Mail\n"),
            std::string::npos);
  EXPECT_NE(listing.output.find("    (Default)    REG_SZ    default\n"), std::string::npos);
  EXPECT_NE(listing.output.find("    Server_NV\\\n"), std::string::npos);

  EXPECT_EQ(Run({"reg", "delete", key, "LogLevel"}).status, 0);
  EXPECT_EQ(Run({"reg", "get", key, "LogLevel"}).status, 1);
  // WBEM and Server_NV still lie below this key, so deleting it must remove the whole subtree.
  EXPECT_EQ(Run({"reg", "delete", "HKLM\\Software\\Tessaline"}).status, 0);
  EXPECT_EQ(Run({"reg", "get", key}).status, 1);
}

TEST_F(ZxsimTest, MalformedDataIsShownInHex) {
  Init();
  HKEY key = nullptr;
  // Written through the API because it stores a type with bytes that do not fit it, which the
  // tool's typed arguments cannot express.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Odd", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Three bytes cannot be whole UTF-16 units, and the REG_DWORD below is one byte short of four.
  // Both must appear as raw bytes, so 'a', 0, 'b' becomes 610062.
  const BYTE odd[] = {'a', 0, 'b'};
  const BYTE three[] = {1, 2, 3};
  RegSetValueExW(key, L"odd", 0, REG_SZ, odd, sizeof(odd));
  RegSetValueExW(key, L"three", 0, REG_DWORD, three, sizeof(three));
  RegCloseKey(key);
  EXPECT_EQ(Run({"reg", "get", "HKLM\\Software\\Odd", "odd"}).output, "hex:610062\n");
  EXPECT_EQ(Run({"reg", "get", "HKLM\\Software\\Odd", "three"}).output, "hex:010203\n");
}

TEST_F(ZxsimTest, Errors) {
  Init();
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 is for arguments rejected as such, for example 4294967296, which is 2^32 and one too
  // large for a dword. Status 1 is for well-formed commands that the registry cannot carry out,
  // such as reading a missing key. The empty row passes nothing but --root.
  const std::vector<Case> cases = {
      {{"reg", "set", "HKLM\\X", "v", "word", "1"}, 2},  // unknown type
      {{"reg", "set", "HKLM\\X", "v", "dword", "4294967296"}, 2},
      {{"reg", "set", "HKLM\\X", "v", "dword", "-1"}, 2},
      {{"reg", "set", "HKLM\\X", "v", "dword", "1", "2"}, 2},
      {{"reg", "set", "HKLM\\X", "v", "sz"}, 2},             // no DATA
      {{"reg", "set", "HKLM\\X", "v", "binary", "abc"}, 2},  // half a byte
      {{"reg", "set", "HKLM\\X", "v", "binary", "zz"}, 2},
      {{"reg", "set", "HKCU\\X", "v", "sz", "x"}, 2},       // unknown root
      {{"reg", "set", "HKLM\\A\\\\B", "v", "sz", "x"}, 1},  // empty component
      {{"reg", "get", "HKLM\\Missing"}, 1},
      {{"reg", "get", "HKLM\\Software", "missing"}, 1},
      {{"reg", "delete", "HKLM\\Missing"}, 1},
      {{"reg", "delete", "HKLM"}, 2},
      {{"reg", "delete", "HKLM\\Software"}, 1},  // a root of the hive
      {{"reg"}, 2},
      {{"nonsense"}, 2},
      {{}, 2},
  };
  for (const Case& c : cases) {
    const Result result = Run(c.args);
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(result.status, c.status) << line << "\n" << result.output;
    EXPECT_FALSE(result.output.empty()) << line << ": errors say something";
  }
  // Nothing of the refused commands reached the registry.
  HKEY key = nullptr;
  // Many rows above aimed at HKLM\X, so even creating the key before checking the data would show
  // up here.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"X", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(ZxsimTest, RebootDropsVolatileKeys) {
  Init();
  const std::string counters =
      "HKLM\\SOFTWARE\\Tessaline\\WBEM\\Server\\ZX_SensorHardwareIndication";
  ASSERT_EQ(
      Run({"reg", "set", counters, "ZX_IndicationToLogEvent", "dword", "7", "--volatile"}).status,
      0);
  // Below a volatile key, keys must be volatile too.
  EXPECT_EQ(Run({"reg", "set", counters + "\\Child", "v", "dword", "1"}).status, 1);
  ASSERT_EQ(Run({"reg", "set", "HKLM\\SOFTWARE\\Kept", "v", "dword", "1"}).status, 0);
  // This read runs in another process than the write, so a volatile key has to outlive its creator
  // and vanish only at the reboot.
  EXPECT_EQ(Run({"reg", "get", counters, "ZX_IndicationToLogEvent"}).output, "7\n");
  EXPECT_EQ(Run({"reboot"}).status, 0);
  EXPECT_EQ(Run({"reg", "get", counters}).status, 1);
  EXPECT_EQ(Run({"reg", "get", "HKLM\\SOFTWARE\\Kept", "v"}).output, "1\n");
}

TEST_F(ZxsimTest, InitCreatesAndRecreates) {
  // Commands other than init want an existing root.
  const zx::test::TempRoot other;
  const auto missing = other.path() / "not-yet";
  // Names root_ as this process's state root after the second TempRoot has been constructed; the
  // tool gets its root from --root instead.
  zx::platform::SetStateRoot(root_.path());
  // Started directly because Run would pass root_. The command must fail without creating the
  // missing folder as a side effect.
  zx::test::Child early(ZX_ZXSIM, {"--root", missing.string(), "reg", "get", "HKLM"}, true);
  early.ReadAll();
  EXPECT_EQ(early.Wait(), 1);
  EXPECT_FALSE(std::filesystem::exists(missing));

  Init();
  EXPECT_TRUE(std::filesystem::is_directory(root_.path() / "drive_c" / "Windows"));
  EXPECT_EQ(Run({"reg", "get", "HKLM\\SOFTWARE\\Tessaline\\WBEM\\Server_NV"}).status, 0)
      << "the installation's keys are seeded";
  ASSERT_EQ(Run({"reg", "set", "HKLM\\SOFTWARE\\Old", "v", "dword", "1"}).status, 0);
  // On an existing state root, init starts over: the key just written has to disappear, and
  // --empty also leaves out the seeded keys.
  ASSERT_EQ(Run({"init", "--empty"}).status, 0);
  EXPECT_EQ(Run({"reg", "get", "HKLM\\SOFTWARE\\Old"}).status, 1) << "re-created from scratch";
  EXPECT_EQ(Run({"reg", "get", "HKLM\\SOFTWARE\\Tessaline"}).status, 1) << "--empty seeds nothing";

  // A folder that is not a state root is never erased.
  const auto precious = other.path() / "precious.txt";
  std::ofstream(precious) << "keep me";
  // The folder exists but holds only a foreign file, so init must refuse it and leave the file in
  // place.
  zx::test::Child refused(ZX_ZXSIM, {"--root", other.path().string(), "init"}, true);
  refused.ReadAll();
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_TRUE(std::filesystem::exists(precious));
}

TEST_F(ZxsimTest, ARunningProcessFollowsARootMadeAnew) {
  Init();
  // This process has the hives open ...
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Before", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // Starts at the present time, so installing it causes no jump; the clock it replaces is kept for
  // the end of the test.
  auto clock = std::make_shared<zx::platform::ManualClock>(std::chrono::system_clock::now());
  auto previous = zx::platform::InstallClock(clock);
  // ... when another process makes the root anew and writes to it.
  ASSERT_EQ(Run({"init", "--empty"}).status, 0);
  ASSERT_EQ(Run({"reg", "set", "HKLM\\SOFTWARE\\After", "v", "dword", "5"}).status, 0);
  // Moves this process's clock on by a second without waiting, before it looks at the registry
  // again.
  clock->Advance(std::chrono::seconds(1));
  DWORD value = 0;
  DWORD size = sizeof(value);
  // This process opened its hives before the root was remade, so finding After and no longer
  // finding Before shows that it has switched to the new ones.
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\After", L"v", RRF_RT_REG_DWORD, nullptr,
                         &value, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Before", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  zx::platform::InstallClock(previous);
}

}  // namespace
