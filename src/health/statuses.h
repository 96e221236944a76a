// Health keys as integer handles, and the status of every handle published as one
// array, so that the query path reads a record's status from one slot without a lock.
//
// When a zone loads, the zone directory asks the StatusTable for a handle per health
// key of its records (Acquire); the table looks each new key up in the registry at
// once and publishes, so the zone's first query already reads the right status. After
// every pass over the health directory the reader calls Refresh: every key is looked
// up again and, when anything changed, a new StatusArray is published. A removed
// status file therefore reads as unknown once the registry drops it (after two passes
// without it, one to two seconds), and a file that fails to parse keeps its statuses,
// exactly as the registry says, until they are stale. Each slot carries the verdict the
// health filter needs (`keep`), with stale files and unknown services already resolved
// by the table's UnknownPolicy and the operator's overrides (overrides.h) applied on top,
// so a query decides nothing: it reads one bit. Which rules match a key is worked out
// when the key or the rules are new; whether a rule is still active, at each refresh
// (the override reader refreshes at the moment a rule expires).
//
// A handle lives as long as some zone holds it (a HandleSet gives the zone's handles
// back when the zone goes); a freed handle is reused for the next new key, whose
// status is published before any zone holding it serves.
//
// Threading: Acquire, Release and Refresh take the table's mutex (zone loading and the
// directory reader; never the query path). Current() is the query path's read: one
// load of the snapshot's generation, no lock, no allocation (base::Snapshot).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "applog/log.h"
#include "base/hash.h"
#include "base/snapshot.h"
#include "health/health.h"
#include "health/overrides.h"

namespace health {

// A health key's number in the status array.
using Handle = uint32_t;
// The handle of a record that is not tested.
inline constexpr Handle kNoHandle = std::numeric_limits<Handle>::max();

// What the health checks make of a service they cannot vouch for: status 0, a null
// status, a service no file lists, a key without "/", or a stale file ([Health] Unknown).
enum class UnknownPolicy : uint8_t {
  kDown,  // the record is left out, like an unhealthy one
  kUp,    // the record is kept, like a healthy one
};

// What _health and the metrics call a record's state.
enum class State : uint8_t { kHealthy, kUnhealthy, kUnknown, kStale, kDownOverride, kUpOverride };
// "healthy", "unhealthy", "unknown", "stale", "down-override", "up-override".
std::string_view StateName(State s);

// One key's slot: its status, the filter's verdict, and what the verbose log says about
// its lookup.
struct Slot {
  StatusType status = kStatusUnknown;
  bool keep : 1 = false;        // the health filter keeps the record
  bool stale : 1 = false;       // the status comes from a stale file (status is ignored)
  bool looked_up : 1 = false;   // the key has a "/" (KeyStatus::looked_up)
  bool found : 1 = false;       // a status file is registered under its file part
  bool missing : 1 = false;     // that file does not list the service
  bool overridden : 1 = false;  // an override rule decided `keep`

  // An override's verdict (down-override, up-override) first; else healthy and unhealthy
  // as the file says; unknown for status 0 or a service the file does not give; stale
  // whatever the file says. Other status values count as unhealthy.
  State state() const;

  friend bool operator==(const Slot&, const Slot&) = default;
};
static_assert(sizeof(Slot) <= 4, "a slot is four bytes: a status array of 10,000 keys is 40 KB");

// The slot of a key looked up as `k`, judged by `unknown`.
Slot MakeSlot(const KeyStatus& k, UnknownPolicy unknown);

// The published statuses, by handle.
struct StatusArray {
  std::vector<Slot> slots;
  // The slot of a handle that names no key (kNoHandle, or past the end): unknown.
  Slot none;
  // The override rules in force when the array was made, and which of them decided each
  // overridden slot (handle, index into the rules), by handle: for explanations, never
  // the query path.
  std::shared_ptr<const OverrideRules> overrides;
  std::vector<std::pair<Handle, uint32_t>> overridden;

  Slot Get(Handle h) const { return h < slots.size() ? slots[h] : none; }
  // The rule that decided the slot of `h`; null when none did.
  const OverrideRule* OverrideOf(Handle h) const;
};

class StatusTable {
 public:
  // `registry` must outlive the table; `unknown` says whether unknown and stale services
  // keep their records (read once, at start-up).
  explicit StatusTable(const StatusRegistry& registry,
                       UnknownPolicy unknown = UnknownPolicy::kDown);
  StatusTable(const StatusTable&) = delete;
  StatusTable& operator=(const StatusTable&) = delete;

  // Handles for `keys`, in their order (a key given twice gets one handle, counted
  // twice). New keys are looked up in the registry and published before this returns.
  std::vector<Handle> Acquire(std::span<const std::string> keys);
  // Gives handles back (each once for each time it was acquired).
  void Release(std::span<const Handle> handles);

  // Looks every held key up again and applies the override rules active at `now`;
  // publishes a new array when a slot changed.
  void Refresh(std::chrono::system_clock::time_point now);
  void Refresh() { Refresh(std::chrono::system_clock::now()); }

  // Makes `rules` the override rules (null: none) and refreshes at `now`.
  void SetOverrides(std::shared_ptr<const OverrideRules> rules,
                    std::chrono::system_clock::time_point now);
  // The first moment after the last refresh at which an override rule expires; the
  // largest time point when none will.
  std::chrono::system_clock::time_point NextOverrideChange() const;

  // The statuses in force (see base::Snapshot::Current for how long the reference is
  // valid: take it once per query step).
  const StatusArray& Current() const { return *published_.Current(); }

  // The number of keys held now, and the key of a handle ("" when free): tests.
  size_t KeyCountForTest() const;
  std::string KeyOfForTest(Handle h) const;

 private:
  struct Entry {
    std::string key;
    uint32_t holders = 0;         // 0: free
    std::vector<uint32_t> rules;  // the override rules that match the key, ascending
  };
  // The key's slot as the registry has it now, and the last of `e`'s rules active at
  // `now` applied to it (its index in `rule`, else kNoRule).
  static constexpr uint32_t kNoRule = std::numeric_limits<uint32_t>::max();
  Slot lookup(const Entry& e, std::chrono::system_clock::time_point now, uint32_t& rule) const;
  // The rules of `overrides_` that match `key`.
  std::vector<uint32_t> matchingRules(std::string_view key) const;
  // Publishes `slots` with the overridden ones of `rules` (kNoRule: none), by handle.
  void publish(std::vector<Slot> slots, const std::vector<uint32_t>& rules);
  // The first `until` of the rules after `now` (mu_ held).
  void noteNextChange(std::chrono::system_clock::time_point now);
  void refreshLocked(std::chrono::system_clock::time_point now);

  const StatusRegistry& registry_;
  const UnknownPolicy unknown_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // by handle
  std::unordered_map<std::string, Handle, base::StringHash, std::equal_to<>> by_key_;
  std::vector<Handle> free_;
  std::shared_ptr<const OverrideRules> overrides_ = std::make_shared<const OverrideRules>();
  std::atomic<std::chrono::system_clock::time_point> next_change_{
      std::chrono::system_clock::time_point::max()};
  // The rule that decided each slot of the array in force (kNoRule: none), by handle.
  std::vector<uint32_t> published_rules_;
  base::Snapshot<StatusArray> published_;
};

// The handles of one zone, given back to their table when the set goes (with the zone).
class HandleSet {
 public:
  HandleSet(std::shared_ptr<StatusTable> table, std::vector<Handle> handles)
      : table_(std::move(table)), handles_(std::move(handles)) {}
  ~HandleSet() { table_->Release(handles_); }
  HandleSet(const HandleSet&) = delete;
  HandleSet& operator=(const HandleSet&) = delete;

  const StatusTable& table() const { return *table_; }

 private:
  std::shared_ptr<StatusTable> table_;
  std::vector<Handle> handles_;
};

// Logs the lookup of `key`, whose slot is `s`, as the verbose log tells it (SlotOf).
void LogLookup(const Slot& s, std::string_view key);

// Reads records' slots in one status array on the query path, for one step of a query
// (the array's bounds and the verbose flag are taken once). The slot of `h` (`key` is
// the key's text); with the verbose log on, the lookup is logged as "looking up health
// for '<key>', status register: '<file part>', found: <bool>" and, when the file does
// not list the service, "Not found '<service>'"; a key without "/" logs nothing. No
// lock; with the verbose log off, no allocation and no call.
class SlotReader {
 public:
  explicit SlotReader(const StatusArray& statuses)
      : slots_(statuses.slots), none_(statuses.none), verbose_(applog::Verbose()) {}

  Slot operator()(Handle h, std::string_view key) const {
    const Slot s = h < slots_.size() ? slots_[h] : none_;
    if (verbose_ && s.looked_up) [[unlikely]]
      LogLookup(s, key);
    return s;
  }

 private:
  std::span<const Slot> slots_;
  Slot none_;
  bool verbose_;
};

// One slot read by a SlotReader of its own.
inline Slot SlotOf(const StatusArray& statuses, Handle h, std::string_view key) {
  return SlotReader(statuses)(h, key);
}
// The status part of SlotOf.
inline StatusType StatusOf(const StatusArray& statuses, Handle h, std::string_view key) {
  return SlotOf(statuses, h, key).status;
}

}  // namespace health
