// SIGINT and SIGTERM as an ordinary end of a command that runs until told
// to stop (watch, listen): while a StopSignals lives they only raise a
// flag; the handlers in force before come back when it goes.
#pragma once

#include <signal.h>

namespace zx::zxwmi {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Whether one of them came since the object was made.
  bool raised() const;

 private:
  struct sigaction saved_int_ {};
  struct sigaction saved_term_ {};
};

}  // namespace zx::zxwmi
