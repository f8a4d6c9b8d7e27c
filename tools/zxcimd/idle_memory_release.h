// Gives the memory freed after a burst of requests back to the system once
// the server has been idle for a while. malloc keeps what large answers
// freed in its arenas for reuse; after a burst that is tens of megabytes the
// process holds for nothing until the next one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace zx::cimd {

class IdleMemoryRelease {
 public:
  // `activity` counts the requests served so far; `release` is called once
  // after it moved and then stood still for `idle`, looked at every
  // `idle / 4`.
  IdleMemoryRelease(std::function<std::uint64_t()> activity, std::function<void()> release,
                    std::chrono::milliseconds idle);
  ~IdleMemoryRelease();
  IdleMemoryRelease(const IdleMemoryRelease&) = delete;
  IdleMemoryRelease& operator=(const IdleMemoryRelease&) = delete;

 private:
  void Run();

  const std::function<std::uint64_t()> activity_;
  const std::function<void()> release_;
  const std::chrono::milliseconds idle_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// malloc_trim: every arena's free memory back to the system.
void ReleaseFreedMemory();

}  // namespace zx::cimd
