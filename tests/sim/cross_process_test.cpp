// Several processes adding to one simulated log at once lose nothing and
// never share a number.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

#include "sim/health_store.h"
#include "sim/log_record.h"
#include "tests/sim/sim_test_root.h"

extern char** environ;

namespace zx::sim {
namespace {

TEST(SimCrossProcess, ConcurrentAddsLoseNothing) {
  zx::test::SimRoot root;
  constexpr int kProcesses = 4;
  constexpr int kPerProcess = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    std::string root_arg = root.path().string();
    std::string count_arg = std::to_string(kPerProcess);
    std::string tag_arg = std::to_string(p);
    std::string program = ZX_SIM_ADD_HELPER;
    char* argv[] = {program.data(), root_arg.data(), count_arg.data(), tag_arg.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const auto records = root.store().Records();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kProcesses * kPerProcess));
  std::set<std::uint32_t> numbers;
  std::set<std::pair<int, int>> sent;
  for (const StoredRecord& r : records) {
    const auto fields = ParseRecord(r.bytes);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->event_id, r.number);
    numbers.insert(r.number);
    sent.insert({fields->data.at(0), fields->data.at(1)});
  }
  EXPECT_EQ(numbers.size(), records.size());
  EXPECT_EQ(*numbers.begin(), 1u);
  EXPECT_EQ(*numbers.rbegin(), static_cast<std::uint32_t>(kProcesses * kPerProcess));
  EXPECT_EQ(sent.size(), records.size());  // every process's every record
}

}  // namespace
}  // namespace zx::sim
