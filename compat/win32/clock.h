// The one clock of the platform stand-in. Wall time, the tick count and
// sleeping all go through it, so that a test can replace it and nothing in a
// test waits for real (a provider method that sleeps 51 seconds, a list that
// caches for 60 seconds).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace zx::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Current wall-clock time (UTC).
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Milliseconds since an arbitrary start; callers keep only 32 bits of it.
  virtual std::uint64_t TickMilliseconds() = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// The clock in force: the real one unless a test has installed another.
Clock& CurrentClock();

// Installs `clock` for the whole process (nullptr restores the real clock).
// Returns the clock that was in force before.
std::shared_ptr<Clock> InstallClock(std::shared_ptr<Clock> clock);

// A manual clock for tests: time stands still until Advance or Sleep moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start);
  std::chrono::system_clock::time_point Now() override;
  std::uint64_t TickMilliseconds() override;
  // Sleeping advances the clock by the duration at once.
  void Sleep(std::chrono::milliseconds duration) override;
  void Advance(std::chrono::milliseconds duration);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zx::platform
