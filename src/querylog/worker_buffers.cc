#include "querylog/worker_buffers.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace querylog {

void Buffer::grow(size_t need) {
  size_t cap = cap_ < 64 ? 64 : cap_;
  while (cap < need) cap *= 2;
  std::unique_ptr<char[]> p(new char[cap]);  // left unfilled
  if (size_ > 0) std::memcpy(p.get(), p_.get(), size_);
  p_ = std::move(p);
  cap_ = cap;
}

void Buffer::append(std::string_view s) {
  if (s.empty()) return;
  std::memcpy(Room(s.size()), s.data(), s.size());
  size_ += s.size();
}

void Buffer::swap(Buffer& o) noexcept {
  std::swap(p_, o.p_);
  std::swap(size_, o.size_);
  std::swap(cap_, o.cap_);
}

void Buffer::release() {
  p_.reset();
  size_ = cap_ = 0;
}

namespace {
// Room reserved in each buffer beyond the hand-off size, so that the unit that passes
// it still fits without growing the buffer (units larger than this grow it once).
constexpr size_t kSpareBytes = 16 * 1024;
// The writer's buffer is given back when a stall made it this many times the usual.
constexpr size_t kShrinkFactor = 8;
}  // namespace

struct WorkerBuffers::State {
  explicit State(const Limits& l) : limits(l) {}
  const Limits limits;

  std::mutex mu;                    // guards the members below
  std::condition_variable cv;       // wakes the writer
  std::condition_variable done_cv;  // tells Request's callers
  bool wake = false;
  uint64_t requested = 0, close_ticket = 0, done = 0;
  bool stopped = false;
  // The writer sleeps until a hand-off (read without `mu` by the workers).
  std::atomic<bool> idle{false};
  std::atomic<bool> closed{false};  // the WorkerBuffers is gone

  std::mutex slots_mu;  // guards slots; taken on a thread's first use and by collections
  std::vector<std::shared_ptr<Slot>> slots;

  void wakeWriter() {
    {
      std::lock_guard<std::mutex> lock(mu);
      wake = true;
      idle.store(false);
    }
    cv.notify_one();
  }

  bool pending() {
    std::lock_guard<std::mutex> lock(slots_mu);
    for (const auto& s : slots) {
      if (s->handed_units.load() != 0) return true;
    }
    return false;
  }

  // Moves `s.data` behind what the thread handed on before.
  void handOff(Slot& s) {
    if (s.units == 0) return;
    size_t units, bytes;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.handed.empty()) {
        s.handed.swap(s.data);  // the empty buffer comes back with its room
      } else {
        s.handed.append(s.data.view());
      }
      units = s.handed_units.load(std::memory_order_relaxed) + s.units;
      bytes = s.handed.size();
      // Sequentially consistent, like the writer's `idle` store before it looks here:
      // either it sees these units or this thread sees it idle.
      s.handed_units.store(units);
      s.handed_bytes.store(bytes, std::memory_order_relaxed);
    }
    s.data.clear();
    s.units = 0;
    if (s.data.capacity() < limits.hand_off_bytes)
      s.data.reserve(limits.hand_off_bytes + kSpareBytes);
    if (idle.load() || (limits.wake_units != 0 && units >= limits.wake_units) ||
        (limits.wake_bytes != 0 && bytes >= limits.wake_bytes)) {
      wakeWriter();
    }
  }
};

namespace {

// The calling thread's slots, one per WorkerBuffers it wrote to; handed on and given
// up when the thread ends.
struct LocalSlots {
  struct Ref {
    std::shared_ptr<WorkerBuffers::State> state;
    std::shared_ptr<WorkerBuffers::Slot> slot;
  };
  std::vector<Ref> refs;

  ~LocalSlots() {
    for (Ref& r : refs) release(r);
  }
  static void release(Ref& r) {
    if (!r.state->closed.load()) r.state->handOff(*r.slot);
    r.slot->owned.store(false);
  }
};

thread_local LocalSlots t_slots;

}  // namespace

void EndBatch() {
  for (LocalSlots::Ref& r : t_slots.refs) r.state->handOff(*r.slot);
}

namespace {
// Hands on the calling thread's buffer for `state`, when it has one.
void handOffIfLocal(const std::shared_ptr<WorkerBuffers::State>& state) {
  for (LocalSlots::Ref& r : t_slots.refs) {
    if (r.state == state) state->handOff(*r.slot);
  }
}
}  // namespace

WorkerBuffers::WorkerBuffers(Limits limits)
    : limits_(limits), state_(std::make_shared<State>(limits)) {}

WorkerBuffers::~WorkerBuffers() {
  Stop();
  state_->closed.store(true);
}

WorkerBuffers::Slot& WorkerBuffers::Local() {
  for (LocalSlots::Ref& r : t_slots.refs) {
    if (r.state == state_) return *r.slot;
  }
  // First use by this thread: let go of the slots of buffers that are gone, then take
  // over a slot of an ended thread or make one.
  std::erase_if(t_slots.refs, [](LocalSlots::Ref& r) {
    if (!r.state->closed.load()) return false;
    LocalSlots::release(r);
    return true;
  });
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> lock(state_->slots_mu);
    for (const auto& s : state_->slots) {
      if (!s->owned.load()) {
        s->owned.store(true);
        slot = s;
        break;
      }
    }
    if (!slot) {
      slot = std::make_shared<Slot>();
      slot->handed.reserve(limits_.hand_off_bytes + kSpareBytes);
      slot->taken.reserve(limits_.hand_off_bytes + kSpareBytes);
      state_->slots.push_back(slot);
    }
  }
  slot->data.reserve(limits_.hand_off_bytes + kSpareBytes);
  t_slots.refs.push_back({state_, slot});
  return *slot;
}

bool WorkerBuffers::Room(const Slot& s) const {
  if (limits_.max_units != 0 &&
      s.units + s.handed_units.load(std::memory_order_relaxed) >= limits_.max_units) {
    return false;
  }
  return limits_.max_bytes == 0 ||
         s.data.size() + s.handed_bytes.load(std::memory_order_relaxed) < limits_.max_bytes;
}

void WorkerBuffers::Added(Slot& s, int64_t time_ns) {
  if (s.units++ == 0) s.first_ns = time_ns;
  if (s.data.size() >= limits_.hand_off_bytes ||
      time_ns - s.first_ns >= std::chrono::nanoseconds(kMaxAge).count()) {
    state_->handOff(s);
  }
}

void WorkerBuffers::HandOff() { handOffIfLocal(state_); }

void WorkerBuffers::Wait(std::chrono::steady_clock::time_point until, bool busy) {
  State& st = *state_;
  if (busy) {
    until = std::min(until, std::chrono::steady_clock::now() + kCollectEvery);
  } else {
    st.idle.store(true);
    if (st.pending()) {
      st.idle.store(false);
      return;
    }
  }
  std::unique_lock<std::mutex> lock(st.mu);
  if (until == std::chrono::steady_clock::time_point::max()) {
    st.cv.wait(lock, [&st] { return st.wake; });
  } else {
    st.cv.wait_until(lock, until, [&st] { return st.wake; });
  }
  st.wake = false;
  st.idle.store(false);
}

WorkerBuffers::Pass WorkerBuffers::BeginPass() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return Pass{state_->requested, state_->close_ticket > state_->done};
}

void WorkerBuffers::EndPass(const Pass& p) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->done = std::max(state_->done, p.ticket);
  }
  state_->done_cv.notify_all();
}

std::vector<WorkerBuffers::Slot*>& WorkerBuffers::collectSlots() {
  {
    std::lock_guard<std::mutex> lock(state_->slots_mu);
    scratch_owners_ = state_->slots;  // allocates only when threads were added
  }
  scratch_.clear();
  for (const auto& s : scratch_owners_) scratch_.push_back(s.get());
  return scratch_;
}

size_t WorkerBuffers::take(Slot& s) {
  if (s.handed_units.load() == 0) return 0;
  std::lock_guard<std::mutex> lock(s.mu);
  s.taken.swap(s.handed);
  s.handed_bytes.store(0, std::memory_order_relaxed);
  return s.handed_units.exchange(0);
}

void WorkerBuffers::recycle(Slot& s) {
  s.taken.clear();
  if (s.taken.capacity() > kShrinkFactor * (limits_.hand_off_bytes + kSpareBytes)) {
    s.taken.release();
    s.taken.reserve(limits_.hand_off_bytes + kSpareBytes);
  }
}

void WorkerBuffers::Wake() { state_->wakeWriter(); }

uint64_t WorkerBuffers::Request(bool close) {
  handOffIfLocal(state_);
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    ticket = ++state_->requested;
    if (close) state_->close_ticket = ticket;
    state_->wake = true;
    state_->idle.store(false);
  }
  state_->cv.notify_one();
  return ticket;
}

void WorkerBuffers::WaitDone(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->done_cv.wait(lock, [&] { return state_->done >= ticket || state_->stopped; });
}

void WorkerBuffers::Stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopped = true;
  }
  state_->done_cv.notify_all();
}

}  // namespace querylog
