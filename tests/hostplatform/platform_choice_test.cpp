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
struct Result {
  int status;
  std::string out;
};

class ZxsimPlatform : public Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    root_ = dir_ / "root";
    ASSERT_EQ(Run("init --empty").status, 0);
  }
  Result Run(const std::string& arguments) {
    const std::string command =
        std::string(ZX_ZXSIM) + " --root '" + root_.string() + "' " + arguments + " 2>&1";
    Result result{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) result.out += buffer;
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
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
TEST_F(ZxsimPlatform, TheSimulatedCollectionsAndLightAreRefusedOnAnotherPlatform) {
  ASSERT_EQ(Run("collection set Fans 2").status, 0);
  ASSERT_EQ(Run("uid 1").status, 0);
  const std::string collections = Run("collection list").out;
  const std::string light = Run("uid").out;

  for (const auto& [platform, named] :
       {std::pair{"ipmi --inband", "ipmi platform"}, std::pair{"sensors", "sensors platform"}}) {
    ASSERT_EQ(Run(std::string("platform ") + platform).status, 0) << platform;
    for (const char* command : {"collection set Fans 6", "collection set Disks 3",
                                "collection remove Fans", "collection list", "uid 4", "uid"}) {
      const Result r = Run(command);
      EXPECT_EQ(r.status, 1) << platform << ": " << command << "\n" << r.out;
      EXPECT_NE(r.out.find(named), std::string::npos) << command << "\n" << r.out;
      EXPECT_NE(r.out.find("zxsim platform simulated"), std::string::npos) << r.out;
    }
  }
  // Back on the simulated platform: nothing was changed meanwhile.
  ASSERT_EQ(Run("platform simulated").status, 0);
  EXPECT_EQ(Run("collection list").out, collections);
  EXPECT_EQ(Run("uid").out, light);
}
#endif

}  // namespace
}  // namespace zx::hostplatform
