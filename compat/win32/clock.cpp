#include "compat/win32/clock.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace zx::platform {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::uint64_t TickMilliseconds() override {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }
  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

std::mutex& ClockMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Clock>& InstalledClock() {
  static std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace

Clock& CurrentClock() {
  std::lock_guard lock(ClockMutex());
  return *InstalledClock();
}

std::shared_ptr<Clock> InstallClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(ClockMutex());
  if (!clock) clock = std::make_shared<RealClock>();
  std::swap(clock, InstalledClock());
  return clock;
}

struct ManualClock::State {
  std::mutex mutex;
  std::chrono::system_clock::time_point now;
  std::uint64_t ticks = 0;
};

ManualClock::ManualClock(std::chrono::system_clock::time_point start)
    : state_(std::make_shared<State>()) {
  state_->now = start;
}

std::chrono::system_clock::time_point ManualClock::Now() {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

std::uint64_t ManualClock::TickMilliseconds() {
  std::lock_guard lock(state_->mutex);
  return state_->ticks;
}

void ManualClock::Sleep(std::chrono::milliseconds duration) { Advance(duration); }

void ManualClock::Advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(state_->mutex);
  state_->now += duration;
  state_->ticks += static_cast<std::uint64_t>(duration.count());
}

}  // namespace zx::platform
