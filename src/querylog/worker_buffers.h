// WorkerBuffers: how query log entries travel from the query-serving threads to a
// query log's one writer thread without a lock that all workers share.
//
// Each thread that writes entries appends whole units (a JSON line, an Avro record) to
// a buffer of its own, with no lock, and hands the buffer on in one piece: at the end
// of each receive batch (EndBatch), when the buffer is full, at the first append that
// finds the buffer's oldest unit 100 ms old, and when the thread ends. Handing on takes
// the mutex of the thread's own slot, which only the writer thread takes besides (when
// it collects); no other worker ever does. Units are never split or mixed: a thread's
// units reach the writer whole and in the order it wrote them.
//
// The writer thread collects every slot's handed data in passes. While units keep
// coming it wakes every kCollectEvery on its own, so under steady traffic the workers
// make no system call for it; after a pass that found nothing it sleeps until a
// worker's hand-off wakes it. A slot that fills up (the wake thresholds) wakes it at
// once. So a line reaches the writer within kCollectEvery of its batch's end under
// traffic and right after it when traffic is light.
//
// Memory: per thread three buffers of about `hand_off_bytes` (the one being filled, the
// one handed on, the one the writer works on), reserved once, so appending allocates
// nothing once warm. A thread whose handed data is not collected (a writer stuck on a
// slow disk) may have at most `max_bytes` / `max_units` waiting; beyond that Room() is
// false and the logger drops (and counts) the entry.
//
// Threading: Local, Room, Added, HandOff and EndBatch are for the thread that writes;
// Wait, BeginPass, Collect and EndPass for the one writer thread; Request, WaitDone and
// Wake from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace querylog {

// Hands on what the calling thread has buffered for every query log (the end of a
// receive batch). Cheap when nothing is buffered; safe from any thread.
void EndBatch();

// A byte buffer that grows without filling its new room: an encoder asks for room for
// the most its unit can take (Room), writes there and keeps what it wrote (Commit), so
// a unit costs no zero fill of its bound (std::string::resize would write it whole).
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  const char* data() const { return p_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }
  std::string_view view() const { return {p_.get(), size_}; }

  // At least `n` bytes of room after the data; returns where it starts.
  char* Room(size_t n) {
    if (cap_ - size_ < n) grow(size_ + n);
    return p_.get() + size_;
  }
  // Keeps `n` bytes written at Room() as data.
  void Commit(size_t n) { size_ += n; }
  // Keeps the first `n` bytes (n <= size()).
  void Truncate(size_t n) { size_ = n; }
  void clear() { size_ = 0; }
  void append(std::string_view s);
  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  void swap(Buffer& o) noexcept;
  // Gives the storage back.
  void release();

 private:
  void grow(size_t need);

  std::unique_ptr<char[]> p_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

class WorkerBuffers {
 public:
  struct Limits {
    size_t hand_off_bytes = 64 * 1024;  // a buffer this full is handed on
    size_t max_bytes = 0;               // per thread, waiting in all (0: no limit)
    size_t max_units = 0;               // per thread, waiting in all (0: no limit)
    size_t wake_bytes = 0;              // handed data that wakes the writer (0: never)
    size_t wake_units = 0;
  };

  // A writing thread's buffer; `data` and `units` are that thread's alone.
  struct alignas(64) Slot {
    Buffer data;           // whole units, appended by the thread
    size_t units = 0;      // units in `data`
    int64_t first_ns = 0;  // time of the oldest unit in `data`

    // The rest is WorkerBuffers' own.
    std::mutex mu;  // guards `handed`
    Buffer handed;  // handed on, not yet collected
    std::atomic<size_t> handed_units{0}, handed_bytes{0};
    Buffer taken;                   // the writer's: collected, being written
    std::atomic<bool> owned{true};  // a live thread writes into it
  };
  // What the slots of ended threads and the wake-ups share; outlives the WorkerBuffers
  // while a thread still holds a slot.
  struct State;

  // Units wait at most this long in a thread's buffer once more arrive.
  static constexpr std::chrono::milliseconds kMaxAge{100};
  // While busy the writer collects this often.
  static constexpr std::chrono::milliseconds kCollectEvery{5};

  explicit WorkerBuffers(Limits limits);
  ~WorkerBuffers();
  WorkerBuffers(const WorkerBuffers&) = delete;
  WorkerBuffers& operator=(const WorkerBuffers&) = delete;

  // --- The writing thread.
  // The calling thread's slot, made (or a slot of an ended thread taken over) on first
  // use.
  Slot& Local();
  // Whether one more unit may wait in `s`.
  bool Room(const Slot& s) const;
  // Counts the unit just appended to s.data (at `time_ns`, Unix nanoseconds) and hands
  // the buffer on when it is full or its oldest unit is kMaxAge old.
  void Added(Slot& s, int64_t time_ns);
  // Hands on the calling thread's buffer now.
  void HandOff();

  // --- The writer thread.
  struct Pass {
    uint64_t ticket = 0;  // the requests this pass answers
    bool close = false;   // one of them asked for a close
  };
  // Sleeps until `until`, or kCollectEvery when `busy`, or a wake-up; an idle writer
  // (not busy) is woken by the next hand-off.
  void Wait(std::chrono::steady_clock::time_point until, bool busy);
  // Starts a pass: notes the requests made so far (answered by EndPass).
  Pass BeginPass();
  // Calls f(std::string_view data, size_t units) for each slot's handed data, in turn;
  // the data is the writer's until f returns. Returns the units collected.
  template <typename F>
  size_t Collect(F&& f) {
    size_t total = 0;
    for (Slot* s : collectSlots()) {
      const size_t units = take(*s);
      if (units == 0) continue;
      total += units;
      f(s->taken.view(), units);
      recycle(*s);
    }
    return total;
  }
  void EndPass(const Pass& p);
  // Every unit handed on now, by any thread, whatever it was written to.
  void Wake();

  // --- Any thread: hands on the calling thread's buffer and asks the writer for a pass
  // (with `close`, a pass that closes); WaitDone(ticket) returns once it is done, or the
  // writer has stopped (Stop).
  uint64_t Request(bool close);
  void WaitDone(uint64_t ticket);
  // No pass follows: WaitDone no longer waits.
  void Stop();

 private:
  std::vector<Slot*>& collectSlots();
  size_t take(Slot& s);
  void recycle(Slot& s);

  const Limits limits_;
  std::shared_ptr<State> state_;
  std::vector<std::shared_ptr<Slot>> scratch_owners_;  // the writer's copies
  std::vector<Slot*> scratch_;
};

}  // namespace querylog
