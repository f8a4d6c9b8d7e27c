// Programs run by the event tests: started with their output in files,
// waited for by what they print, stopped by signal, each reaped once.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace zx::events::test {

inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits (real time, bounded) until `ready` holds; the bound is generous so
// that a loaded machine does not fail a test, and is never reached when
// things work.
inline bool WaitFor(const std::function<bool()>& ready,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  // Starts `args` (args[0] the program) with standard output and error in
  // `out` and `err`, standard input from /dev/null.
  bool Start(std::vector<std::string> args, const std::filesystem::path& out,
             const std::filesystem::path& err) {
    out_ = out;
    err_ = err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid_ = -1;
    return spawned == 0;
  }

  void Signal(int signal_number) const {
    if (pid_ > 0) kill(pid_, signal_number);
  }

  // The exit status (-1 for a death by signal), waiting at most `limit`;
  // nullopt when it still runs then.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    if (pid_ <= 0) return status_;
    int status = 0;
    const bool ended = WaitFor(
        [&] {
          const pid_t done = waitpid(pid_, &status, WNOHANG);
          return done == pid_ || done < 0;
        },
        limit);
    if (!ended) return std::nullopt;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }

  std::string out() const { return ReadFile(out_); }
  std::string err() const { return ReadFile(err_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end.
inline Outcome RunProgram(const std::vector<std::string>& args, const std::filesystem::path& logs) {
  static int serial = 0;
  const std::string stem = "run" + std::to_string(++serial);
  Process process;
  Outcome outcome;
  if (!process.Start(args, logs / (stem + ".out"), logs / (stem + ".err"))) return outcome;
  outcome.status = process.Wait().value_or(-2);
  outcome.out = process.out();
  outcome.err = process.err();
  return outcome;
}

}  // namespace zx::events::test
