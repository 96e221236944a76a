// The task group that ties the services together, and the signal context under it.
//
// A task is a function of a stop token returning an error. The group's token is
// stopped when its parent token stops (SIGINT/SIGTERM) or when any task returns an
// error; Wait joins every task and returns the first error.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "base/error.h"

namespace app {

// Blocks until `token` is stopped.
inline void WaitForStop(std::stop_token token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token, [] { return false; });
}

// Stopped by the first SIGINT or SIGTERM, or, once SetShutdownDelay gave a delay, by a
// SIGTERM that delay later (or by the next SIGINT or SIGTERM, whichever comes first).
// Create it before any other thread exists: it blocks the two signals in the calling
// thread (and so in every thread started later) and waits for them on a thread of its
// own.
class SignalContext {
 public:
  SignalContext() : delayed_(std::make_shared<delayed>()) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, src = source_, d = delayed_] {
      int sig = 0;
      sigwait(&set, &sig);
      std::chrono::nanoseconds delay{0};
      std::function<void()> drain;
      {
        std::lock_guard lock(d->mu);
        delay = d->delay;
        drain = d->drain;
      }
      if (sig == SIGTERM && delay.count() > 0) {
        if (drain) drain();
        LOGF("SIGTERM: draining, stopping in {} s (a second signal stops at once)",
             std::chrono::duration<double>(delay).count());
        using Clock = std::chrono::steady_clock;
        const auto end = Clock::now() + delay;
        for (auto left = delay; left.count() > 0;
             left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now())) {
          const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
          const timespec ts{static_cast<time_t>(secs.count()),
                            static_cast<long>((left - secs).count())};
          if (sigtimedwait(&set, nullptr, &ts) >= 0) break;  // a second signal
          if (errno != EINTR) break;                         // EAGAIN: the delay is over
        }
      }
      auto s = src;
      s.request_stop();
    }).detach();
  }
  std::stop_token token() const { return source_.get_token(); }

  // From now on a SIGTERM calls `drain` and stops the context `delay` later ([Fleet]
  // ShutdownDelay); 0: at once. SIGINT always stops at once.
  void SetShutdownDelay(std::chrono::nanoseconds delay, std::function<void()> drain) {
    std::lock_guard lock(delayed_->mu);
    delayed_->delay = delay;
    delayed_->drain = std::move(drain);
  }

 private:
  struct delayed {
    std::mutex mu;
    std::chrono::nanoseconds delay{0};
    std::function<void()> drain;
  };
  std::stop_source source_;
  std::shared_ptr<delayed> delayed_;
};

class TaskGroup {
 public:
  explicit TaskGroup(std::stop_token parent)
      : parent_cb_(std::in_place, parent, [this] { source_.request_stop(); }) {}
  ~TaskGroup() { (void)Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The service context: stopped by the parent or by the first failing task.
  std::stop_token token() const { return source_.get_token(); }

  // Runs `task` on a thread of its own with the service context; an error it returns
  // stops the group.
  void Spawn(std::function<base::Error(std::stop_token)> task) {
    threads_.emplace_back([this, task = std::move(task)] {
      base::Error err = task(source_.get_token());
      if (err) {
        {
          std::lock_guard lock(mu_);
          if (!first_) first_ = err;
        }
        source_.request_stop();
      }
    });
  }

  // Waits for every task; the first error any of them returned.
  base::Error Wait() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  std::stop_source source_;
  using Callback = std::function<void()>;
  std::optional<std::stop_callback<Callback>> parent_cb_;
  std::mutex mu_;
  base::Error first_;
  std::vector<std::thread> threads_;
};

}  // namespace app
