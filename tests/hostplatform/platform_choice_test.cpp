#include "hostplatform/platform_choice.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace zx::hostplatform {
namespace {

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("zxchoice");
    dir_ = scratch_->path();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path Write(const std::string& name, const std::string& content, mode_t mode) {
    const auto path = dir_ / name;
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
    return path;
  }
  std::optional<::zx::test::ScratchDir> scratch_;
  std::filesystem::path dir_;
};

TEST(PlatformChoice, EveryChoiceSurvivesTheFile) {
  PlatformChoice inband;
  inband.kind = PlatformKind::kIpmi;
  PlatformChoice lan = inband;
  lan.ipmi.access = IpmiAccess::kLan;
  lan.ipmi.host = "127.0.0.1";
  lan.ipmi.port = 9623;
  lan.ipmi.user = "admin";
  lan.ipmi.password_file = "/etc/zxwmi/bmc-password";
  lan.ipmi.workarounds = {"opensesspriv", "authcap"};
  lan.ipmi.timeout_ms = 1500;
  lan.ipmi.poll_ms = 250;
  PlatformChoice sensors;
  sensors.kind = PlatformKind::kSensors;
  for (const PlatformChoice& choice : {PlatformChoice{}, inband, lan, sensors}) {
    std::string error;
    const auto back = ParsePlatformChoice(FormatPlatformChoice(choice), error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(FormatPlatformChoice(*back), FormatPlatformChoice(choice));
    EXPECT_EQ(back->kind, choice.kind);
    EXPECT_EQ(back->ipmi.workarounds, choice.kind == PlatformKind::kIpmi ? choice.ipmi.workarounds
                                                                         : back->ipmi.workarounds);
  }
}

TEST(PlatformChoice, NonsenseIsRefusedWithItsLine) {
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"", "no \"platform"},
      {"platform = bmc\n", "line 1: platform is simulated, ipmi or sensors"},
      {"platform = ipmi\n", "needs \"access"},
      {"platform = ipmi\naccess = lan\nhost = h\nuser = u\n", "host, user and password-file"},
      {"platform = ipmi\naccess = inband\nport = 70000\n", "line 3: port"},
      {"platform = ipmi\naccess = inband\nport = 9x\n", "line 3: port"},
      {"platform = ipmi\naccess = inband\nworkarounds = opensesspriv, bogus\n",
       "unknown workaround \"bogus\""},
      {"platform = simulated\npassword = secret\n", "line 2: unknown key"},
      {"platform simulated\n", "line 1: expected KEY = VALUE"},
      {"platform = ipmi\naccess = inband\ntimeout-ms = 5\n", "timeout-ms"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParsePlatformChoice(c.text, error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " -> " << error;
  }
}

TEST_F(Scratch, AMissingFileIsTheSimulatedPlatformAndABrokenOneAnError) {
  std::string error;
  auto choice = LoadPlatformChoice(dir_, error);
  ASSERT_TRUE(choice) << error;
  EXPECT_EQ(choice->kind, PlatformKind::kSimulated);
  std::filesystem::create_directories(dir_ / "etc");
  Write("etc/platform.conf", "platform = ipmi\n", 0644);
  EXPECT_FALSE(LoadPlatformChoice(dir_, error));
  EXPECT_NE(error.find("platform.conf"), std::string::npos) << error;
}

TEST_F(Scratch, ASecretFileMustBeTheOwnersAlone) {
  std::string error;
  const auto good = Write("good", "s3cret\nsecond line\n", 0600);
  EXPECT_EQ(ReadSecretFile(good, error).value_or("?"), "s3cret") << error;

  for (const mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0644}}) {
    const auto loose = Write("loose", "s3cret\n", mode);
    error.clear();
    EXPECT_FALSE(ReadSecretFile(loose, error)) << std::oct << mode;
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << "the reason shows the secret";
  }
  const auto link = dir_ / "link";
  std::filesystem::create_symlink(good, link);
  EXPECT_FALSE(ReadSecretFile(link, error));
  EXPECT_FALSE(ReadSecretFile(dir_ / "missing", error));
}

#ifdef ZX_ZXSIM
using Result = zx::test::CommandResult;

class ZxsimPlatform : public Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    root_ = dir_ / "root";
    ASSERT_EQ(Run("init --empty").status, 0);
  }
  Result Run(const std::string& arguments) {
    return zx::test::RunCommand(std::string(ZX_ZXSIM) + " --root '" + root_.string() + "' " +
                                arguments);
  }
  std::string ChoiceFile() {
    std::ifstream in(PlatformChoicePath(root_));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path root_;
};

TEST_F(ZxsimPlatform, ChoosesShowsAndRefusesWithoutLosingTheLastChoice) {
  EXPECT_EQ(Run("platform show").out, "platform: simulated\n");

  const auto loose = Write("loose", "hunter2\n", 0644);
  auto r = Run("platform ipmi --lan 127.0.0.1:9623 --user admin --password-file " + loose.string());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
  EXPECT_EQ(Run("platform show").out, "platform: simulated\n");

  const auto secret = Write("secret", "hunter2\n", 0600);
  r = Run("platform ipmi --lan 127.0.0.1:9623 --user admin --password-file " + secret.string() +
          " --workaround opensesspriv --timeout-ms 2000");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("access: lan 127.0.0.1:9623"), std::string::npos) << r.out;
  const std::string file = ChoiceFile();
  EXPECT_NE(file.find("password-file = " + secret.string()), std::string::npos) << file;
  EXPECT_EQ(file.find("hunter2"), std::string::npos) << file;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;

  // Usage errors exit 2 and keep the choice in force.
  for (const char* bad :
       {"platform ipmi", "platform ipmi --inband --lan h --user u",
        "platform ipmi --inband --user admin", "platform ipmi --lan h:0 --user u --password-file x",
        "platform ipmi --inband --workaround bogus"}) {
    EXPECT_EQ(Run(bad).status, 2) << bad;
  }
  EXPECT_EQ(ChoiceFile(), file);

  ASSERT_EQ(Run("platform ipmi --inband").status, 0);
  EXPECT_NE(Run("platform show").out.find("access: in-band"), std::string::npos);
  ASSERT_EQ(Run("platform simulated").status, 0);
  EXPECT_EQ(Run("platform show").out, "platform: simulated\n");
}
// On a root that runs on another platform, every command on a piece only
// the simulated platform serves refuses (exit 1, naming the platform and
// the piece) and changes nothing; the commands on what every platform
// shares keep working. No controller needs to answer: nothing here
// contacts it.
TEST_F(ZxsimPlatform, TheSimulatedPlatformsOwnPiecesAreRefusedOnAnotherPlatform) {
  ASSERT_EQ(Run("init").status, 0);  // the demo platform, with a log and ROM variables
  ASSERT_EQ(Run("collection set Fans 2").status, 0);
  ASSERT_EQ(Run("uid 1").status, 0);
  ASSERT_EQ(Run("fault set rom-write").status, 0);
  const std::string dump = (dir_ / "tables.bin").string();
  // What the refused commands would have changed, and the change counters.
  const char* const state[] = {
      "log list",
      "rom get VRHLS2",
      "fault list",
      "device status",
      "collection list",
      "uid",
      "reg get 'HKLM\\SOFTWARE\\Tessaline\\WBEM\\Server\\ZX_SensorHardwareIndication'"};
  const auto snapshot = [&] {
    std::string text;
    for (const char* command : state) text += Run(command).out;
    return text;
  };
  const std::string before = snapshot();

  const struct {
    const char* command;
    const char* piece;
  } refused[] = {
      {"log add --class 2 --code 2", "management log"},
      {"log add --class 2 --code 2 --no-signal", "management log"},
      {"log list", "management log"},
      {"log clear", "management log"},
      {"rom get VRHLS2", "ROM variables"},
      {"rom set VRHLS2 41424300", "ROM variables"},
      {"device absent", "health device"},
      {"device present", "health device"},
      {"device status", "health device"},
      {"fault set log-state", "health driver's fault switches"},
      {"fault clear rom-write", "health driver's fault switches"},
      {"fault clear", "health driver's fault switches"},
      {"fault list", "health driver's fault switches"},
      {"collection set Fans 6", "subsystem collections"},
      {"collection set Disks 3", "subsystem collections"},
      {"collection remove Fans", "subsystem collections"},
      {"collection list", "subsystem collections"},
      {"uid 4", "identification light"},
      {"uid", "identification light"},
  };
  // Shared by every platform: the SMBIOS tables, the data store and event
  // service of the management software, the operating system's pins, the
  // registry, the shutdown records, the platform choice itself.
  const std::string kept[] = {"smbios save '" + dump + "'",
                              "smbios load '" + dump + "'",
                              "smbios host off",
                              "datastore status",
                              "testevent status",
                              "os show",
                              "power show",
                              "reg get 'HKLM\\SOFTWARE\\Tessaline\\WBEM'",
                              "platform show"};

  // A controller on a port where nothing answers: a refusal must not wait
  // for it.
  const auto secret = Write("secret", "hunter2\n", 0600);
  const struct {
    std::string choose;
    const char* named;
  } platforms[] = {
      {"ipmi --lan 127.0.0.1:9 --user admin --password-file " + secret.string(),
       "this root's platform is ipmi (the server's management controller at 127.0.0.1:9)"},
      {"ipmi --inband", "this root's platform is ipmi (the server's management controller,"},
      {"sensors", "this root's platform is sensors ("},
  };
  for (const auto& platform : platforms) {
    ASSERT_EQ(Run("platform " + platform.choose).status, 0) << platform.choose;
    for (const auto& c : refused) {
      const Result r = Run(c.command);
      EXPECT_EQ(r.status, 1) << platform.choose << ": " << c.command << "\n" << r.out;
      EXPECT_NE(r.out.find(platform.named), std::string::npos) << c.command << "\n" << r.out;
      EXPECT_NE(r.out.find(std::string("reads the simulated ") + c.piece), std::string::npos)
          << c.command << "\n"
          << r.out;
      EXPECT_NE(r.out.find("zxsim platform simulated"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
    }
    for (const std::string& command : kept) {
      const Result r = Run(command);
      EXPECT_EQ(r.status, 0) << platform.choose << ": " << command << "\n" << r.out;
    }
  }
  // Back on the simulated platform: nothing was changed meanwhile, and no
  // change counter moved.
  ASSERT_EQ(Run("platform simulated").status, 0);
  EXPECT_EQ(snapshot(), before);
}
#endif

}  // namespace
}  // namespace zx::hostplatform
