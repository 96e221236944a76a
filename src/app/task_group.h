// The task group that ties the services together, and the signal context under it.
//
// A task is a function of a stop token returning an error. The group's token is
// stopped when its parent token stops (SIGINT/SIGTERM) or when any task returns an
// error; Wait joins every task and returns the first error.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/error.h"

namespace app {

// Blocks until `token` is stopped.
inline void WaitForStop(std::stop_token token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token, [] { return false; });
}

// Stopped by the first SIGINT or SIGTERM. Create it before any other thread exists:
// it blocks the two signals in the calling thread (and so in every thread started
// later) and waits for them on a thread of its own.
class SignalContext {
 public:
  SignalContext() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, src = source_] {
      int sig = 0;
      sigwait(&set, &sig);
      auto s = src;
      s.request_stop();
    }).detach();
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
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
