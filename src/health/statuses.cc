#include "health/statuses.h"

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
  }
  return "unknown";
}

State Slot::state() const {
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

StatusTable::StatusTable(const StatusRegistry& registry, UnknownPolicy unknown)
    : registry_(registry), unknown_(unknown), published_(EmptyArray(unknown)) {}

Slot StatusTable::lookup(std::string_view key) const {
  return MakeSlot(registry_.Lookup(key), unknown_);
}

std::vector<Handle> StatusTable::Acquire(std::span<const std::string> keys) {
  std::vector<Handle> out;
  out.reserve(keys.size());
  std::lock_guard lock(mu_);
  // A copy of the array in force, made only when a key is new.
  std::optional<std::vector<Slot>> slots;
  for (const std::string& key : keys) {
    if (auto it = by_key_.find(key); it != by_key_.end()) {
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
    entries_[h] = Entry{key, 1};
    by_key_.emplace(key, h);
    if (!slots) slots = published_.Load()->slots;
    if (slots->size() <= h) slots->resize(size_t{h} + 1);
    (*slots)[h] = lookup(key);
    out.push_back(h);
  }
  if (slots) {
    published_.Publish(std::make_shared<const StatusArray>(
        StatusArray{std::move(*slots), MakeSlot(KeyStatus{}, unknown_)}));
  }
  return out;
}

void StatusTable::Release(std::span<const Handle> handles) {
  std::lock_guard lock(mu_);
  for (const Handle h : handles) {
    if (h >= entries_.size() || entries_[h].holders == 0) continue;  // not ours to give
    Entry& e = entries_[h];
    if (--e.holders != 0) continue;
    by_key_.erase(e.key);
    e.key.clear();
    // The slot keeps its last status until the handle is given out again: no zone
    // reads it meanwhile, and Acquire writes the new key's slot before publishing.
    free_.push_back(h);
  }
}

void StatusTable::Refresh() {
  std::lock_guard lock(mu_);
  const std::shared_ptr<const StatusArray> current = published_.Load();
  std::vector<Slot> slots(entries_.size());
  for (size_t h = 0; h < entries_.size(); ++h) {
    if (entries_[h].holders != 0) slots[h] = lookup(entries_[h].key);
  }
  if (slots == current->slots) return;
  published_.Publish(std::make_shared<const StatusArray>(
      StatusArray{std::move(slots), MakeSlot(KeyStatus{}, unknown_)}));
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
  const size_t slash = key.find('/');
  LOGF("looking up health for '{}', status register: '{}', found: {}", key, key.substr(0, slash),
       s.found);
  if (s.missing) LOGF("Not found '{}'", key.substr(slash + 1));
}

}  // namespace health
