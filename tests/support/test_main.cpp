// The main of every test program. Before any test runs, the process gets a
// state root and a HOME of its own in the build tree, and the default root
// is refused (ZXWMI_REQUIRE_ROOT): a code path that reaches for a root
// nobody chose stops the run instead of touching the home folder of whoever
// runs the tests, and parallel test processes never share a lock or a hive.
// The folder goes when the program ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class ProcessState {
 public:
  explicit ProcessState(const char* program) {
    const std::filesystem::path base = ZX_TEST_STATE_DIR;
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    std::string pattern =
        (base / (std::filesystem::path(program).filename().string() + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror(("cannot make " + pattern).c_str());
      std::exit(1);
    }
    folder_ = pattern;
    const auto root = folder_ / "root";
    const auto home = folder_ / "home";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(home);
    setenv("ZXWMI_ROOT", root.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("ZXWMI_REQUIRE_ROOT", "1", 1);
  }
  ~ProcessState() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

 private:
  std::filesystem::path folder_;
};

}  // namespace

int main(int argc, char** argv) {
  ProcessState state(argv[0]);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
