// Snapshot<T>: an immutable value that one side replaces whole while many threads read it.
//
// The writer builds a new value and publishes it; the old one lives on until its last
// reader lets go, and is then freed by the writer's side: a value that readers still hold
// when it is replaced is kept (retired) until a later Publish or Reclaim finds it unused,
// so a reader's thread never frees one (a big value's destructor, or the memory it gives
// back, would hold up the queries of that thread). Readers on the query path call
// Current(), which costs one load of a
// shared generation number (a cache line that only publishing writes) and, when nothing
// was published since the thread's last call, nothing else: each thread keeps its own
// shared_ptr to the value it last picked up. Only after a publish does a thread take the
// snapshot's mutex, once, to copy the new pointer. So reading takes no lock that all
// workers share, allocates nothing and makes no system call.
//
// Used for the zone table (server/mux), the health statuses (health/), the geo provider
// (targeting/geo) and the configuration record (appconfig).
//
// Threading: Publish and Load may be called from any thread. Current() is for threads
// that read the snapshot again and again (query workers); the pointer it returns stays
// valid until the same thread's next Current() on any Snapshot<T> of the same T, so a
// caller takes it once per query (or per step) and does not keep it across calls.
// A thread's copy keeps its value alive until that thread reads again or ends, so a
// reader thread that may wait long between reads calls Current() now and then (the
// listeners do when idle) to let go of a replaced value. Reclaim is for the writer's
// side: the thread that publishes, or one that looks after the memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace base {

namespace snapshot_detail {
// Tells snapshots apart in the per-thread copies (never reused, never 0).
inline std::atomic<uint64_t> next_id{1};
}  // namespace snapshot_detail

template <typename T>
class Snapshot {
 public:
  // Starts with `initial` (a default-constructed T when none is given).
  explicit Snapshot(std::shared_ptr<const T> initial = std::make_shared<const T>())
      : id_(snapshot_detail::next_id.fetch_add(1, std::memory_order_relaxed)),
        value_(std::move(initial)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // Makes `next` the value readers get from now on. Safe while readers read. The value
  // it replaces is freed here when no reader holds it, else retired; the retired values
  // no reader holds any more are freed too.
  void Publish(std::shared_ptr<const T> next) {
    std::vector<std::shared_ptr<const T>> unused;
    {
      std::lock_guard lock(mu_);
      std::shared_ptr<const T> old = std::exchange(value_, std::move(next));
      generation_.fetch_add(1, std::memory_order_release);
      // Nobody can take a new reference to `old` now (readers copy value_ under the
      // lock), so a count of 1 stays 1.
      if (old != nullptr) retired_.push_back(std::move(old));
      takeUnused(unused);
    }
    // Destroyed here, outside the lock.
  }

  // Frees the retired values that no reader holds any more, on the calling thread.
  // Returns how many are still held. Safe while readers read.
  size_t Reclaim() {
    std::vector<std::shared_ptr<const T>> unused;
    std::lock_guard lock(mu_);
    takeUnused(unused);
    return retired_.size();
  }

  // The value in force, shared: for callers that keep it, or read it rarely. Takes the
  // mutex.
  std::shared_ptr<const T> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // The value in force, through this thread's copy (see the header comment for how
  // long the pointer stays valid). Never null unless a null value was published.
  const T* Current() const {
    const uint64_t gen = generation_.load(std::memory_order_acquire);
    ThreadCopy& c = threadCopy();
    if (c.id != id_ || c.generation != gen) {
      // The copy let go of is never the last holder of a replaced value (Publish
      // retires it), but it may be of another snapshot's: released outside the lock.
      std::shared_ptr<const T> old;
      std::lock_guard lock(mu_);
      old = std::exchange(c.value, value_);
      c.generation = generation_.load(std::memory_order_relaxed);
      c.id = id_;
    }
    return c.value.get();
  }

  // How many values were published (1 for the initial one): tests and diagnostics.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  struct ThreadCopy {
    uint64_t id = 0;
    uint64_t generation = 0;
    std::shared_ptr<const T> value;
  };
  static ThreadCopy& threadCopy() {
    thread_local ThreadCopy copy;
    return copy;
  }

  // Moves the retired values no reader holds into `unused`. Under mu_.
  void takeUnused(std::vector<std::shared_ptr<const T>>& unused) {
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (it->use_count() == 1) {
        unused.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const uint64_t id_;
  mutable std::mutex mu_;  // guards value_ and retired_, and orders value_ with generation_
  std::shared_ptr<const T> value_;
  // Replaced values that readers held when last looked at; at most one per reader thread
  // and per shared copy taken with Load.
  std::vector<std::shared_ptr<const T>> retired_;
  std::atomic<uint64_t> generation_{1};
};

}  // namespace base
