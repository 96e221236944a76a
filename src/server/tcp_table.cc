/*
 * Holds each added connection in three groups at once (whole table, network, source), with the
 * list links stored in the connection itself, so joining or leaving a list needs no search. Add
 * sets the group pointers, Update moves the connection between lists, and Remove undoes Add. link
 * and unlink find the list from the standing stored in the entry, so that field may change only
 * while the connection is unlinked. Admit changes nothing; it only names the connection to evict.
 */
#include "server/tcp_table.h"

namespace server {

namespace {
constexpr int kTable = 0, kNetwork = 1, kSource = 2;
static_assert(kTcpTableLevels == 3);
}  // namespace

TcpGroup::List* TcpTable::listOf(TcpGroup& g, TcpStanding s) {
  switch (s) {
    case TcpStanding::kIdle:
      return &g.idle;
    case TcpStanding::kPartial:
      return &g.partial;
    case TcpStanding::kBusy:
      break;
  }
  return nullptr;
}

TcpConn* TcpTable::victim(const TcpGroup& g, Clock::time_point now) {
  // An idle connection is taken whatever its age. Entries join at the tail with since = now, so if
  // the partial head is within its grace, those behind it are too.
  if (g.idle.head != nullptr) return g.idle.head;
  TcpConn* oldest = g.partial.head;
  if (oldest != nullptr && now - oldest->table.since >= kTcpPartialGrace) return oldest;
  return nullptr;
}

TcpTable::Admission TcpTable::Admit(const TcpSource& source, bool over_budget,
                                    Clock::time_point now) const {
  auto full = [&](const TcpGroup& g) {
    TcpConn* v = victim(g, now);
    return Admission{v != nullptr, v};
  };
  // A source at its cap is decided here alone: if all its connections are busy, the new one is
  // turned away even when the table has room.
  if (auto s = sources_.find(source);
      s != sources_.end() && s->second.count >= limits_.per_source) {
    return full(s->second);
  }
  if (auto n = networks_.find(TcpNetworkOf(source));
      n != networks_.end() && n->second.count >= limits_.per_network) {
    return full(n->second);
  }
  if (all_.count >= limits_.connections || over_budget) return full(all_);
  return {true, nullptr};
}

int TcpTable::CountOfSource(const TcpSource& source) const {
  auto it = sources_.find(source);
  return it == sources_.end() ? 0 : it->second.count;
}

int TcpTable::CountOfNetwork(const TcpSource& source) const {
  auto it = networks_.find(TcpNetworkOf(source));
  return it == networks_.end() ? 0 : it->second.count;
}

void TcpTable::Add(TcpConn& c, Clock::time_point now) {
  TcpTableEntry& e = c.table;
  e = TcpTableEntry{};
  e.groups[kTable] = &all_;
  // References to the values of an unordered_map stay valid while other keys come and go.
  e.groups[kNetwork] = &networks_[TcpNetworkOf(c.source)];
  e.groups[kSource] = &sources_[c.source];
  for (TcpGroup* g : e.groups) ++g->count;
  e.standing = TcpStanding::kIdle;
  e.since = now;
  e.progress_seen = c.last_progress;
  link(c);
}

void TcpTable::Remove(TcpConn& c) {
  // Must come first: unlink needs the group pointers and the standing, which the reset below
  // clears, and groups that are still in their maps.
  unlink(c);
  TcpTableEntry& e = c.table;
  for (TcpGroup* g : e.groups) --g->count;
  if (e.groups[kSource]->count == 0) sources_.erase(c.source);
  if (e.groups[kNetwork]->count == 0) networks_.erase(TcpNetworkOf(c.source));
  e = TcpTableEntry{};
}

void TcpTable::Update(TcpConn& c, Clock::time_point now) {
  TcpTableEntry& e = c.table;
  const TcpStanding s = c.Standing();
  const bool served = c.last_progress != e.progress_seen;
  e.progress_seen = c.last_progress;
  // A partial connection that was served goes on, to get a new since and move to the tail;
  // otherwise an unchanged standing keeps its place.
  if (s == e.standing && !(s == TcpStanding::kPartial && served)) return;
  unlink(c);
  e.standing = s;
  e.since = now;
  link(c);
}

void TcpTable::link(TcpConn& c) {
  TcpTableEntry& e = c.table;
  for (int level = 0; level < kTcpTableLevels; ++level) {
    TcpGroup::List* l = listOf(*e.groups[level], e.standing);
    // Busy has no list at any level, so the first level settles it; the connection still counts in
    // its groups.
    if (l == nullptr) return;
    e.prev[level] = l->tail;
    e.next[level] = nullptr;
    (l->tail != nullptr ? l->tail->table.next[level] : l->head) = &c;
    l->tail = &c;
  }
}

void TcpTable::unlink(TcpConn& c) {
  TcpTableEntry& e = c.table;
  for (int level = 0; level < kTcpTableLevels; ++level) {
    TcpGroup::List* l = listOf(*e.groups[level], e.standing);
    if (l == nullptr) return;
    TcpConn* prev = e.prev[level];
    TcpConn* next = e.next[level];
    (prev != nullptr ? prev->table.next[level] : l->head) = next;
    (next != nullptr ? next->table.prev[level] : l->tail) = prev;
    e.prev[level] = e.next[level] = nullptr;
  }
}

bool TcpTable::Expired(const TcpConn& c, Clock::time_point now, bool pressure) {
  if (now - c.last_progress > kTcpIdleTimeout) return true;
  if (!pressure) return false;
  switch (c.table.standing) {
    case TcpStanding::kIdle:
      return now - c.last_progress > kTcpIdleTimeoutUnderPressure;
    case TcpStanding::kPartial:
      return now - c.table.since > kTcpIdleTimeoutUnderPressure;
    case TcpStanding::kBusy:
      break;
  }
  return false;
}

}  // namespace server
