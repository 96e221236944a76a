// Snapshot<T>: an immutable value that one side replaces whole while many threads read it.
//
// The writer builds a new value and publishes it; the old one lives on until its last
// reader lets go. Readers on the query path call Current(), which costs one load of a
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
// A thread's copy keeps its value alive until that thread reads again or ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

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

  // Makes `next` the value readers get from now on. Safe while readers read.
  void Publish(std::shared_ptr<const T> next) {
    std::shared_ptr<const T> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(value_, std::move(next));
      generation_.fetch_add(1, std::memory_order_release);
    }
    // `old`, when this was its last holder, is destroyed here, outside the lock.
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
      std::lock_guard lock(mu_);
      c.value = value_;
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

  const uint64_t id_;
  mutable std::mutex mu_;  // guards value_ and orders it with generation_
  std::shared_ptr<const T> value_;
  std::atomic<uint64_t> generation_{1};
};

}  // namespace base
