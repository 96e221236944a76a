// An instance in an anycast fleet: whether it is draining, and whether its serving loops
// still turn. Routing tools (ExaBGP, BIRD with anycast-healthchecker, Kubernetes probes)
// ask GET /ready and GET /live (http.h); the answers are made from what is kept here and
// from the facts the status sources publish (status.h: Readiness).
//
// Drain: the instance is draining while the [Fleet] DrainFile exists (DrainWatcher looks
// every second) and from the moment a SIGTERM starts a delayed stop ([Fleet]
// ShutdownDelay). Draining changes no answer: routing withdraws the node.
//
// Heartbeats: every serving loop (a UDP worker, a TCP listener's thread) owns one slot and
// writes the coarse monotonic clock into it once per turn of its loop (a batch, or the
// receive time-out of an idle socket): one relaxed store and a clock read from the vDSO,
// no system call, nothing per query. /live reads the slots.
//
// Threading: Drain's flags are atomics, safe from any thread. A Heartbeat slot is written
// by its one loop and read by anyone; Register and Unregister take the table's mutex
// (listener start and end only), as does Stalled.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace fleet {

class Drain {
 public:
  // The instance is draining: the drain file exists or a delayed stop has begun.
  bool Draining() const { return FileDraining() || ShuttingDown(); }
  bool FileDraining() const { return file_.load(std::memory_order_relaxed); }
  bool ShuttingDown() const { return shutting_down_.load(std::memory_order_relaxed); }

  // A delayed stop has begun; the instance drains until it ends.
  void StartShutdown() { shutting_down_.store(true, std::memory_order_relaxed); }
  // Looks at `path` once: draining while it exists (whatever it is). Logs the changes
  // ("drain file %s present: draining", "drain file %s gone: no longer draining").
  void CheckFile(const std::string& path);

 private:
  std::atomic<bool> file_{false};
  std::atomic<bool> shutting_down_{false};
};

// How often DrainWatcher looks at the drain file.
inline constexpr std::chrono::milliseconds kDrainCheckPeriod{1000};

// Looks at the drain file at once and then every `period` until `stop` is requested;
// returns promptly when it is.
void DrainWatcher(std::stop_token stop, const std::string& path, Drain& drain,
                  std::chrono::milliseconds period = kDrainCheckPeriod);

// The coarse monotonic clock (CLOCK_MONOTONIC_COARSE, read through the vDSO: no system
// call), in milliseconds.
int64_t CoarseMillis();

// A serving loop that has not turned for longer than this is stalled: /live says 503.
inline constexpr std::chrono::milliseconds kStallLimit{5000};

// One serving loop's heartbeat: the coarse clock at its last turn.
struct alignas(64) Heartbeat {
  std::atomic<int64_t> at_ms{0};
  std::string name;  // "udp 127.0.0.1:53 worker 2", set before the loop starts

  // The loop turned now.
  void Beat() { at_ms.store(CoarseMillis(), std::memory_order_relaxed); }
};

class Heartbeats {
 public:
  // A slot for a loop called `name`, beaten once now; valid until Unregister.
  Heartbeat* Register(std::string name);
  // The loop has ended: its slot goes.
  void Unregister(Heartbeat* beat);
  // The loops that have not turned for more than `limit` at `now_ms` (CoarseMillis), as
  // "<name> stalled for <n> ms", in the order they registered.
  std::vector<std::string> Stalled(int64_t now_ms, std::chrono::milliseconds limit) const;
  // Loops registered now.
  size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Heartbeat>> beats_;
};

// Registers a loop for its lifetime (nothing when `beats` is null) and beats its slot.
class HeartbeatScope {
 public:
  HeartbeatScope(Heartbeats* beats, std::string name)
      : beats_(beats), beat_(beats != nullptr ? beats->Register(std::move(name)) : nullptr) {}
  ~HeartbeatScope() {
    if (beats_ != nullptr) beats_->Unregister(beat_);
  }
  HeartbeatScope(const HeartbeatScope&) = delete;
  HeartbeatScope& operator=(const HeartbeatScope&) = delete;

  // Once per turn of the loop.
  void Beat() {
    if (beat_ != nullptr) beat_->Beat();
  }

 private:
  Heartbeats* beats_;
  Heartbeat* beat_;
};

}  // namespace fleet
