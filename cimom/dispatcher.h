// Threads for the requests that return before their work is done
// (asynchronous calls and enumerators handed out at once).
//
// Each request runs on a thread of its own, with the call context of the
// client that made it. A pool of fixed size is not used on purpose: a
// provider serving one request may itself make a request that needs a
// thread (a query through the administrative locator, say), and a full pool
// would then wait for itself. The number of threads is bounded all the same:
// beyond kMaxRequestThreads a request runs on the caller's thread, which
// only makes that call return later.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "compat/win32/security.h"

namespace zx::cimom {

inline constexpr std::size_t kMaxRequestThreads = 128;

class Dispatcher {
 public:
  Dispatcher() = default;
  ~Dispatcher() { Close(); }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Runs `job` on a new thread under `context` (none: the thread's own
  // identity), or on this thread when the limit is reached or the
  // dispatcher is closed.
  void Run(const std::shared_ptr<const platform::CallContext>& context, std::function<void()> job);

  // Waits for every job started so far; later jobs run on the caller's
  // thread.
  void Close();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  bool closed_ = false;
};

}  // namespace zx::cimom
