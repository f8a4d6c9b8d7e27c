// Running a program of the build under the shell, as the tests of the
// command lines do.
#pragma once

#include <string>

namespace zx::test {

// What a command did: its exit status (-1 when it did not exit normally or
// could not start) and what it wrote to standard output and error.
struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs `command` with /bin/sh, its standard error joined to its output.
CommandResult RunCommand(const std::string& command);

}  // namespace zx::test
