/*
 * Keeps one ready-made verdict per health key in an immutable array that is replaced as a whole.
 * Acquire turns keys into counted handles, which index both the entries and the published slots;
 * Release gives them back for reuse. Acquire computes slots for new keys only, while Refresh and
 * SetOverrides recompute the slot of each held key; all of them combine the registry's answer with
 * the last active matching rule. The bookkeeping changes under mu_, and new results become visible
 * through publish.
 */
#include "health/statuses.h"

#include <algorithm>
#include <optional>

#include "applog/log.h"

namespace health {

std::string_view StateName(State s) {
  switch (s) {
    case State::kHealthy:
      return "healthy";
    case State::kUnhealthy:
      return "unhealthy";
    case State::kUnknown:
      return "unknown";
    case State::kStale:
      return "stale";
    case State::kDownOverride:
      return "down-override";
    case State::kUpOverride:
      return "up-override";
  }
  return "unknown";
}

// The order of the tests is the precedence: an override hides staleness, and staleness hides the
// last status read, so a stale healthy record reports stale.
State Slot::state() const {
  if (overridden) return keep ? State::kUpOverride : State::kDownOverride;
  if (stale) return State::kStale;
  switch (status) {
    case kStatusHealthy:
      return State::kHealthy;
    case kStatusUnknown:
      return State::kUnknown;
    default:
      return State::kUnhealthy;
  }
}

Slot MakeSlot(const KeyStatus& k, UnknownPolicy unknown) {
  Slot s;
  s.status = k.status;
  s.stale = k.stale;
  s.looked_up = k.looked_up;
  s.found = k.found;
  s.missing = k.missing;
  const State st = s.state();
  // Judged by state() rather than by status: under kUp a stale record is kept even if its last
  // status was unhealthy, while a fresh unhealthy one is left out.
  s.keep = st == State::kHealthy ||
           (unknown == UnknownPolicy::kUp && (st == State::kUnknown || st == State::kStale));
  return s;
}

namespace {

// The array of no keys: a handle that names no key reads unknown, judged by `unknown`.
std::shared_ptr<const StatusArray> EmptyArray(UnknownPolicy unknown) {
  auto a = std::make_shared<StatusArray>();
  a->none = MakeSlot(KeyStatus{}, unknown);
  return a;
}

}  // namespace

const OverrideRule* StatusArray::OverrideOf(Handle h) const {
  // The binary search relies on publish appending the pairs in ascending handle order.
  const auto it = std::lower_bound(overridden.begin(), overridden.end(), h,
                                   [](const auto& e, Handle x) { return e.first < x; });
  if (it == overridden.end() || it->first != h || overrides == nullptr ||
      it->second >= overrides->size()) {
    return nullptr;
  }
  return &(*overrides)[it->second];
}

StatusTable::StatusTable(const StatusRegistry& registry, UnknownPolicy unknown)
    : registry_(registry), unknown_(unknown), published_(EmptyArray(unknown)) {}

// Call with mu_ held. `rule` receives the index of the deciding rule in overrides_, or kNoRule.
// With matching rules 0 and 3, rule 3 decides until it expires, then rule 0 does.
Slot StatusTable::lookup(const Entry& e, std::chrono::system_clock::time_point now,
                         uint32_t& rule) const {
  Slot s = MakeSlot(registry_.Lookup(e.key), unknown_);
  rule = kNoRule;
  // Later rules win: the last active one decides.
  for (auto it = e.rules.rbegin(); it != e.rules.rend(); ++it) {
    const OverrideRule& r = (*overrides_)[*it];
    if (!r.ActiveAt(now)) continue;
    s.overridden = true;
    s.keep = r.up;
    rule = *it;
    break;
  }
  return s;
}

// Indexes come out ascending, as the backward walk in lookup needs. Expired rules are listed too,
// since lookup tests activity against its own `now`.
std::vector<uint32_t> StatusTable::matchingRules(std::string_view key) const {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < overrides_->size(); ++i) {
    if ((*overrides_)[i].match.Match(key)) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

void StatusTable::publish(std::vector<Slot> slots, const std::vector<uint32_t>& rules) {
  auto a = std::make_shared<StatusArray>();
  a->slots = std::move(slots);
  a->none = MakeSlot(KeyStatus{}, unknown_);
  // The array shares ownership of the very list its rule indexes refer to, so a reader holding an
  // older array can still resolve them after SetOverrides.
  a->overrides = overrides_;
  for (size_t h = 0; h < rules.size(); ++h) {
    if (rules[h] != kNoRule) a->overridden.emplace_back(static_cast<Handle>(h), rules[h]);
  }
  published_rules_ = rules;
  published_.Publish(std::move(a));
}

void StatusTable::noteNextChange(std::chrono::system_clock::time_point now) {
  auto next = std::chrono::system_clock::time_point::max();
  for (const OverrideRule& r : *overrides_) {
    // A rule whose `until` equals `now` has already expired, so only strictly later moments count;
    // with none left the result stays at max().
    if (r.until && *r.until > now && *r.until < next) next = *r.until;
  }
  next_change_.store(next);
}

std::chrono::system_clock::time_point StatusTable::NextOverrideChange() const {
  return next_change_.load();
}

std::vector<Handle> StatusTable::Acquire(std::span<const std::string> keys) {
  std::vector<Handle> out;
  out.reserve(keys.size());
  std::lock_guard lock(mu_);
  const auto now = std::chrono::system_clock::now();
  // Copies of the array in force, made only when a key is new.
  std::optional<std::vector<Slot>> slots;
  std::vector<uint32_t> rules;
  for (const std::string& key : keys) {
    if (auto it = by_key_.find(key); it != by_key_.end()) {
      // A key repeated within `keys` also lands here the second time: it yields the same handle
      // with two holders, and needs two releases.
      ++entries_[it->second].holders;
      out.push_back(it->second);
      continue;
    }
    Handle h;
    if (!free_.empty()) {
      h = free_.back();
      free_.pop_back();
    } else {
      h = static_cast<Handle>(entries_.size());
      entries_.emplace_back();
    }
    // The entry must be filled before lookup below, which reads its key and rules.
    entries_[h] = Entry{key, 1, matchingRules(key)};
    by_key_.emplace(key, h);
    if (!slots) {
      slots = published_.Load()->slots;
      rules = published_rules_;
    }
    // A fresh handle may lie past the end of the copied arrays: handle 5 needs six slots.
    if (slots->size() <= h) slots->resize(size_t{h} + 1);
    if (rules.size() <= h) rules.resize(size_t{h} + 1, kNoRule);
    (*slots)[h] = lookup(entries_[h], now, rules[h]);
    out.push_back(h);
  }
  // One publish covers the whole batch; if every key was already held, the array in force stays.
  if (slots) publish(std::move(*slots), rules);
  return out;
}

void StatusTable::Release(std::span<const Handle> handles) {
  std::lock_guard lock(mu_);
  for (const Handle h : handles) {
    if (h >= entries_.size() || entries_[h].holders == 0) continue;  // not ours to give
    Entry& e = entries_[h];
    if (--e.holders != 0) continue;
    // Erase before clearing the key, or the map would keep an entry leading to a recycled handle.
    by_key_.erase(e.key);
    e.key.clear();
    e.rules.clear();
    // The slot keeps its last status until the handle is given out again: no zone
    // reads it meanwhile, and Acquire writes the new key's slot before publishing.
    free_.push_back(h);
  }
}

void StatusTable::Refresh(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  refreshLocked(now);
}

void StatusTable::refreshLocked(std::chrono::system_clock::time_point now) {
  const std::shared_ptr<const StatusArray> current = published_.Load();
  std::vector<Slot> slots(entries_.size());
  std::vector<uint32_t> rules(entries_.size(), kNoRule);
  for (size_t h = 0; h < entries_.size(); ++h) {
    // Handles without holders get a default slot and kNoRule.
    if (entries_[h].holders != 0) slots[h] = lookup(entries_[h], now, rules[h]);
  }
  // Done ahead of the early return, because the next expiry can move on even when no slot changes,
  // for example when the expired rule matched no held key.
  noteNextChange(now);
  // The lists are compared by pointer, so a newly set one is published even if its verdicts are
  // equal; otherwise published indexes would still refer to the old list.
  if (slots == current->slots && rules == published_rules_ && current->overrides == overrides_) {
    return;
  }
  publish(std::move(slots), rules);
}

void StatusTable::SetOverrides(std::shared_ptr<const OverrideRules> rules,
                               std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  overrides_ = rules ? std::move(rules) : std::make_shared<const OverrideRules>();
  // Stored indexes belong to the previous list, so held keys are matched afresh before
  // refreshLocked uses them on the new one.
  for (Entry& e : entries_) {
    e.rules = e.holders != 0 ? matchingRules(e.key) : std::vector<uint32_t>();
  }
  refreshLocked(now);
}

size_t StatusTable::KeyCountForTest() const {
  std::lock_guard lock(mu_);
  return by_key_.size();
}

std::string StatusTable::KeyOfForTest(Handle h) const {
  std::lock_guard lock(mu_);
  return h < entries_.size() ? entries_[h].key : std::string();
}

void LogLookup(const Slot& s, std::string_view key) {
  // Without a slash this is npos: substr(0, npos) is the whole key, and slash + 1 wraps to 0,
  // giving the whole key again.
  const size_t slash = key.find('/');
  LOGF("looking up health for '{}', status register: '{}', found: {}", key, key.substr(0, slash),
       s.found);
  if (s.missing) LOGF("Not found '{}'", key.substr(slash + 1));
}

}  // namespace health
