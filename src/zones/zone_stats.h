// Rings of the most recent queried labels and client addresses of a zone.
//
// A ring remembers the last 10,000 entries. Every query adds to two rings of its
// zone, from many worker threads at once, so Add claims its slot with one atomic
// increment and locks only that slot: workers never wait for each other except when
// two of them land on the same slot. A slot holds short texts in place and keeps the
// buffer of a long one, so once the ring has been round once, recording a query
// allocates nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "targeting/geo/ip.h"

namespace zones {

struct labelStat {
  std::string Label;
  int64_t Count = 0;
};
using labelStats = std::vector<labelStat>;

class zoneLabelStats {
 public:
  static constexpr size_t kDefaultSize = 10000;

  explicit zoneLabelStats(size_t size = kDefaultSize);
  zoneLabelStats(const zoneLabelStats&) = delete;
  zoneLabelStats& operator=(const zoneLabelStats&) = delete;

  // Records one entry; does nothing once the ring is closed.
  void Add(std::string_view text);
  // Records an address, kept as its bytes: its text is written only when the ring is read
  // (Counts), not by the query that adds it.
  void AddAddress(const geo::IP& ip);
  // Entry text -> occurrences among the entries the ring holds.
  std::unordered_map<std::string, int64_t> Counts() const;
  // The n most frequent entries, largest count first; the rest summed as "Others".
  labelStats TopCounts(size_t n) const;
  // Empties the ring, keeping its size.
  void Reset();
  // Discards the entries; later Adds record nothing. The slots themselves stay
  // allocated (empty) so that a query still adding to a withdrawn zone is harmless.
  void Close();

  // Position of the next slot and whether the ring has wrapped (tests only).
  size_t PositionForTest() const;
  bool RotatedForTest() const;
  // Number of slots; 0 once the ring is closed.
  size_t SizeForTest() const { return closed_.load(std::memory_order_relaxed) ? 0 : slots_.size(); }

 private:
  // One cache line. Texts of up to kInlineBytes (every address, most labels) are kept
  // in the slot itself; a longer one goes to a string the slot allocates the first time
  // and keeps.
  struct alignas(64) Slot {
    static constexpr size_t kInlineBytes = 54;
    static constexpr uint8_t kLong = 0xFF;      // `len` when the text is in long_text
    static constexpr uint8_t kAddress4 = 0xFE;  // `len` when inline_text holds IPv4 bytes
    static constexpr uint8_t kAddress6 = 0xFD;  // ... IPv6 bytes

    std::unique_ptr<std::string> long_text;
    uint8_t len = 0;
    mutable std::atomic_flag busy = ATOMIC_FLAG_INIT;
    char inline_text[kInlineBytes];

    void Lock() const;
    void Unlock() const { busy.clear(std::memory_order_release); }
    void Set(std::string_view text);
    void SetAddress(const geo::IP& ip);
    // The entry's text; an address's is written into `buf` (kMaxIPText bytes).
    std::string_view Text(char* buf) const;
  };
  static_assert(sizeof(Slot) == 64);

  // Claims the next slot and fills it with set(slot) under the slot's lock.
  template <typename SetSlot>
  void add(SetSlot&& set);

  std::vector<Slot> slots_;
  // Entries added since the last Reset; the slot of an entry is its number modulo size.
  std::atomic<uint64_t> added_{0};
  std::atomic<bool> closed_{false};
};

// The statistics rings of one zone name: the labels and the client addresses (the
// peers' own) of its last queries. They belong to the name, not to one version of its
// zone: the zone directory keeps them while the zone is reloaded, hands them to the
// registration beside every version it registers (the resolver's zone handler adds to
// them), and closes them when the zone goes. Safe for concurrent use.
struct ZoneStats {
  zoneLabelStats labels;
  zoneLabelStats clients;

  // Closes both rings (zoneLabelStats::Close).
  void Close() {
    labels.Close();
    clients.Close();
  }
};

}  // namespace zones
