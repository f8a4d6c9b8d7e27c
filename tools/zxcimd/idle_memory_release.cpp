#include "tools/zxcimd/idle_memory_release.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace zx::cimd {

IdleMemoryRelease::IdleMemoryRelease(std::function<std::uint64_t()> activity,
                                     std::function<void()> release, std::chrono::milliseconds idle)
    : activity_(std::move(activity)), release_(std::move(release)), idle_(idle) {
  thread_ = std::thread([this] { Run(); });
}

IdleMemoryRelease::~IdleMemoryRelease() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void IdleMemoryRelease::Run() {
  const auto step = std::max(idle_ / 4, std::chrono::milliseconds(1));
  std::uint64_t released_at = activity_();
  std::uint64_t last = released_at;
  auto still_since = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, step, [this] { return stopping_; })) {
    const std::uint64_t now = activity_();
    if (now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    } else if (now != released_at && std::chrono::steady_clock::now() - still_since >= idle_) {
      released_at = now;
      release_();
    }
  }
}

void ReleaseFreedMemory() { malloc_trim(0); }

}  // namespace zx::cimd
