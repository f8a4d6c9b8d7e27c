#include "cimom/dispatcher.h"

#include <optional>
#include <system_error>
#include <thread>

namespace zx::cimom {

namespace {

void RunUnder(const std::shared_ptr<const platform::CallContext>& context,
              const std::function<void()>& job) {
  std::optional<platform::ScopedCallContext> scope;
  if (context) scope.emplace(context);
  job();
}

}  // namespace

void Dispatcher::Run(const std::shared_ptr<const platform::CallContext>& context,
                     std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_ && running_ < kMaxRequestThreads) {
      ++running_;
      try {
        std::thread([this, context, job]() mutable {
          RunUnder(context, job);
          job = nullptr;  // whatever the job holds goes before Close can return
          std::lock_guard done(mutex_);
          --running_;
          idle_.notify_all();
        }).detach();
        return;
      } catch (const std::system_error&) {
        --running_;  // no thread to be had: run here
      }
    }
  }
  RunUnder(context, job);
}

void Dispatcher::Close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace zx::cimom
