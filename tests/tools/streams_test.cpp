// The tools as a user runs them: every one ends with status 1 and a message
// when its output cannot be written (/dev/full) or its input cannot be read
// (a folder), instead of reporting success with the output lost; and the
// words of their command lines.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/scratch_dir.h"

namespace {

struct Outcome {
  int status = -1;
  std::string err;
};

// Runs `command` with the shell; standard error is captured, the command's
// own redirections stand.
Outcome Shell(const std::string& command) {
  Outcome run;
  FILE* pipe = popen(("{ " + command + "; } 2>&1 >/dev/null </dev/null").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.err.append(buffer, n);
  const int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

class ToolStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    const Outcome init = Shell(Zxsim() + " init");
    ASSERT_EQ(init.status, 0) << init.err;
  }
  std::string Zxwmi() const { return std::string(ZX_ZXWMI) + " --root " + root_.path().string(); }
  std::string Zxsim() const { return std::string(ZX_ZXSIM) + " --root " + root_.path().string(); }

  zx::test::ScratchDir root_{"zxstreams"};
};

TEST_F(ToolStreams, AFailedWriteOrReadEndsWithStatusOneAndSaysSo) {
  struct Case {
    std::string command;
    int status;
    std::string message;
  };
  const std::string cimd = ZX_ZXCIMD;
  const Case cases[] = {
      {Zxwmi() + " enum QRT_CommonLogEntry >/dev/full", 1, "zxwmi: cannot write the output"},
      {Zxwmi() + " describe 7 1 >/dev/full", 1, "zxwmi: cannot write the output"},
      {Zxwmi() + " --help >/dev/full", 1, "zxwmi: cannot write the output"},
      {Zxwmi() + " describe - </", 1, "cannot read the input"},
      {Zxsim() + " log list >/dev/full", 1, "zxsim: cannot write the output"},
      {Zxsim() + " --help >/dev/full", 1, "zxsim: cannot write the output"},
      {cimd + " --help >/dev/full", 1, "zxcimd: cannot write the output"},
      // The same commands with streams that work.
      {Zxwmi() + " enum QRT_CommonLogEntry >/dev/null", 0, ""},
      {"printf '7 1\\n' | " + Zxwmi() + " describe - >/dev/null", 0, ""},
      {Zxsim() + " log list >/dev/null", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Outcome run = Shell(c.command);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.message.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
  }
}

TEST_F(ToolStreams, AnUnknownZxsimCommandIsNamed) {
  const Outcome run = Shell(Zxsim() + " bogus");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("zxsim: unknown command \"bogus\""), std::string::npos) << run.err;
}

// A command line is visible to every user of the host: a password in --url
// is refused, and the message does not repeat it.
TEST_F(ToolStreams, APasswordInTheUrlIsRefusedWithoutBeingRepeated) {
  const Outcome run = Shell(Zxwmi() + " --url http://admin:s3cret@127.0.0.1:1 classes");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("ZXWMI_PASSWORD"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("http://admin@127.0.0.1:1"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
}

// With ZXWMI_REQUIRE_ROOT (every test process has it), a program given no
// root stops instead of making one in the home folder.
TEST_F(ToolStreams, WithoutARootTheRequiredRootStopsTheProgram) {
  const zx::test::ScratchDir home("zxhome");
  const Outcome run = Shell("env -u ZXWMI_ROOT HOME=" + home.path().string() +
                            " ZXWMI_REQUIRE_ROOT=1 " + std::string(ZX_ZXSIM) + " log list");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("ZXWMI_REQUIRE_ROOT"), std::string::npos) << run.err;
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

}  // namespace
