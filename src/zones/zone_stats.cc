/*
 * Keeps the latest texts and addresses in a fixed ring and tallies them on demand. A writer claims
 * a position from an atomic counter, then fills that slot under the slot's own spin lock, so
 * writers wait for each other only on the same slot. Readers lock one slot at a time, so a tally
 * taken while writers run mixes slightly different moments.
 */
#include "zones/zone_stats.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <thread>

namespace zones {

void zoneLabelStats::Slot::Lock() const {
  while (busy.test_and_set(std::memory_order_acquire)) {
    std::this_thread::yield();
  }
}

// The caller holds the slot's lock. `len` is both length and tag: up to kInlineBytes it counts
// inline characters, otherwise it says how to read the slot.
void zoneLabelStats::Slot::Set(std::string_view text) {
  if (text.size() <= kInlineBytes) {
    std::memcpy(inline_text, text.data(), text.size());
    len = static_cast<uint8_t>(text.size());
    return;
  }
  // The string stays with the slot when shorter texts follow, so a later long text can reuse its
  // capacity.
  if (!long_text) long_text = std::make_unique<std::string>();
  long_text->assign(text);
  len = kLong;
}

void zoneLabelStats::Slot::SetAddress(const geo::IP& ip) {
  static_assert(kInlineBytes >= 16);
  if (ip.Is4()) {
    std::memcpy(inline_text, ip.bytes, 4);
    len = kAddress4;
  } else if (ip.Is6()) {
    std::memcpy(inline_text, ip.bytes, 16);
    len = kAddress6;
  } else {
    // An invalid address becomes an empty text and is still counted, under the key "".
    len = 0;
  }
}

// The result points into the slot or into `buf`, so it must be copied before the slot is unlocked.
std::string_view zoneLabelStats::Slot::Text(char* buf) const {
  switch (len) {
    case kLong:
      return *long_text;
    case kAddress4:
    case kAddress6: {
      const geo::IP ip = geo::IPFromBytes(
          std::span(reinterpret_cast<const uint8_t*>(inline_text), len == kAddress4 ? 4u : 16u));
      return std::string_view(buf, geo::FormatIP(ip, buf));
    }
    default:
      return std::string_view(inline_text, len);
  }
}

// At least one slot, since positions are taken modulo the size.
zoneLabelStats::zoneLabelStats(size_t size) : slots_(size == 0 ? 1 : size) {}

template <typename SetSlot>
void zoneLabelStats::add(SetSlot&& set) {
  if (closed_.load(std::memory_order_relaxed)) return;
  // With 4 slots the sixth add gets n = 5 and overwrites slot 1.
  const uint64_t n = added_.fetch_add(1, std::memory_order_relaxed);
  const size_t i = static_cast<size_t>(n % slots_.size());
  Slot& slot = slots_[i];
  slot.Lock();
  set(slot);
  slot.Unlock();
  // The next entry goes into the next slot: fetch its line now, so that the next Add
  // (usually the next query's) does not wait for memory.
  __builtin_prefetch(&slots_[i + 1 == slots_.size() ? 0 : i + 1], 1);
}

void zoneLabelStats::Add(std::string_view text) {
  add([text](Slot& slot) { slot.Set(text); });
}

void zoneLabelStats::AddAddress(const geo::IP& ip) {
  add([&ip](Slot& slot) { slot.SetAddress(ip); });
}

std::unordered_map<std::string, int64_t> zoneLabelStats::Counts() const {
  std::unordered_map<std::string, int64_t> counts;
  if (closed_.load(std::memory_order_relaxed)) return counts;
  const uint64_t added = added_.load(std::memory_order_relaxed);
  // Before the ring has filled, only the first `added` slots were claimed: 3 adds into 4 slots
  // read slots 0 to 2.
  const size_t used = added >= slots_.size() ? slots_.size() : static_cast<size_t>(added);
  std::string text;  // one buffer for every slot: a key is copied only when it is new
  char address_text[geo::kMaxIPText];
  for (size_t i = 0; i < used; ++i) {
    const Slot& slot = slots_[i];
    slot.Lock();
    text.assign(slot.Text(address_text));
    slot.Unlock();
    ++counts[text];
  }
  return counts;
}

labelStats zoneLabelStats::TopCounts(size_t n) const {
  labelStats out;
  for (auto& [label, count] : Counts()) out.push_back({label, count});
  std::sort(out.begin(), out.end(),
            [](const labelStat& a, const labelStat& b) { return a.Count > b.Count; });
  // Counts 5, 3, 2, 1 with n = 2 give 5, 3 and "Others" 3, so up to n + 1 entries return. Equal
  // counts come in no fixed order.
  if (out.size() > n) {
    int64_t others = 0;
    for (size_t i = n; i < out.size(); ++i) others += out[i].Count;
    out.resize(n);
    out.push_back({"Others", others});
  }
  return out;
}

void zoneLabelStats::Reset() {
  added_.store(0, std::memory_order_relaxed);
  for (Slot& slot : slots_) {
    slot.Lock();
    // Long strings stay allocated for reuse; Close frees them.
    slot.len = 0;
    slot.Unlock();
  }
}

void zoneLabelStats::Close() {
  closed_.store(true, std::memory_order_relaxed);
  for (Slot& slot : slots_) {
    slot.Lock();
    slot.len = 0;
    slot.long_text.reset();
    slot.Unlock();
  }
}

size_t zoneLabelStats::PositionForTest() const {
  return static_cast<size_t>(added_.load(std::memory_order_relaxed) % slots_.size());
}

// True from the add that fills the last slot, before anything is overwritten.
bool zoneLabelStats::RotatedForTest() const {
  return added_.load(std::memory_order_relaxed) >= slots_.size();
}

}  // namespace zones
