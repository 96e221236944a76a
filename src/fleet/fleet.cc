/*
 * Watches a drain file and keeps a list of heartbeats to find those gone quiet. DrainWatcher calls
 * Drain::CheckFile once per period until it is stopped, and the result is kept in an atomic flag.
 * Heartbeats guards its list with a mutex, while the beat times are atomics read with relaxed
 * order.
 */
#include "fleet/fleet.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>

#include "applog/log.h"

namespace fleet {

void Drain::CheckFile(const std::string& path) {
  struct stat st;
  const bool present = ::stat(path.c_str(), &st) == 0;
  // The exchange returns the previous state, so only a change is logged, not each poll. Any stat
  // failure counts as absent.
  if (file_.exchange(present, std::memory_order_relaxed) == present) return;
  if (present) {
    LOGF("drain file {} present: draining", path);
  } else {
    LOGF("drain file {} gone: no longer draining", path);
  }
}

void DrainWatcher(std::stop_token stop, const std::string& path, Drain& drain,
                  std::chrono::milliseconds period) {
  // Shared with no other thread; wait_for just needs a lock to wait on.
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    drain.CheckFile(path);
    std::unique_lock lock(mu);
    // Wakes early only when stop is requested.
    cv.wait_for(lock, stop, period, [] { return false; });
  }
}

int64_t CoarseMillis() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

Heartbeat* Heartbeats::Register(std::string name) {
  auto beat = std::make_unique<Heartbeat>();
  beat->name = std::move(name);
  beat->Beat();
  std::lock_guard lock(mu_);
  beats_.push_back(std::move(beat));
  // The list holds pointers, so this address survives the vector's growth and stays valid until
  // Unregister destroys the object.
  return beats_.back().get();
}

void Heartbeats::Unregister(Heartbeat* beat) {
  std::lock_guard lock(mu_);
  std::erase_if(beats_, [beat](const std::unique_ptr<Heartbeat>& b) { return b.get() == beat; });
}

std::vector<std::string> Heartbeats::Stalled(int64_t now_ms,
                                             std::chrono::milliseconds limit) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& b : beats_) {
    const int64_t since = now_ms - b->at_ms.load(std::memory_order_relaxed);
    // Strictly greater: with a limit of 5000, a beat 5000 ms old is not yet stalled.
    if (since > limit.count())
      out.push_back(b->name + " stalled for " + std::to_string(since) + " ms");
  }
  return out;
}

size_t Heartbeats::Count() const {
  std::lock_guard lock(mu_);
  return beats_.size();
}

}  // namespace fleet
