// The TCP listener's connection table: how many connections each listener, network and
// source holds, which connection makes room for a new one, and which have outstayed
// their time. Internal to the listener (tcp_listener.cc); a header of its own so that
// its rules can be tested without sockets.
//
// Levels: a connection counts against the listener's table (kMaxTcpConnections, and the
// process's share of descriptors), its network (an IPv4 /24 or an IPv6 /56,
// kMaxTcpConnectionsPerNetwork) and its source (an IPv4 address or an IPv6 /64,
// kMaxTcpConnectionsPerSource). A new connection that finds a level full takes the place
// of a connection of that same level (of its own source at the source's cap, of its own
// network at the network's cap, of any source when the table is full): the one idle
// longest, else the one whose incomplete message is oldest, provided that message began
// at least kTcpPartialGrace ago; only when there is neither is the new connection closed.
// A connection whose reply waits to be written is never taken: its client is owed it.
// The source level is looked at first, so one eviction always makes room at every level.
//
// Cost: each level keeps, per group, its idle connections and its connections with an
// incomplete message in two lists, oldest first, so a choice, an admission and a
// connection's change of standing take a few hash look-ups and list operations, never a
// search of the table. The groups are made when their first connection comes and go
// with their last one.
//
// Threading: owned by the listener's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <unordered_map>

#include "server/listener.h"
#include "server/tcp_conn.h"

namespace server {

// One level's group of connections: a source, a network, or the whole table.
struct TcpGroup {
  struct List {
    TcpConn* head = nullptr;  // the oldest
    TcpConn* tail = nullptr;
  };
  int count = 0;
  List idle;     // nothing in progress, by the time they became idle
  List partial;  // an incomplete message, by the time it began
};

// The caps of a table (tests set small ones).
struct TcpTableLimits {
  int connections = kMaxTcpConnections;
  int per_network = kMaxTcpConnectionsPerNetwork;
  int per_source = kMaxTcpConnectionsPerSource;
};

class TcpTable {
 public:
  using Clock = std::chrono::steady_clock;

  using Limits = TcpTableLimits;
  explicit TcpTable(Limits limits = {}) : limits_(limits) {}
  TcpTable(const TcpTable&) = delete;
  TcpTable& operator=(const TcpTable&) = delete;

  // What to do with a new connection from `source`: admit it (after closing `evict`
  // when that is set), or close it. `over_budget`: the process holds all the descriptors
  // its listeners may (the table counts as full).
  struct Admission {
    bool admit = false;
    TcpConn* evict = nullptr;
  };
  Admission Admit(const TcpSource& source, bool over_budget, Clock::time_point now) const;

  // Enters `c` (its source set, its buffers empty) as idle since `now`.
  void Add(TcpConn& c, Clock::time_point now);
  // Takes `c` out; its groups go when it was their last connection.
  void Remove(TcpConn& c);
  // After activity on `c`: places it by its standing now (TcpConn::Standing). A
  // connection with an incomplete message keeps its age while the message stays
  // incomplete; serving a message starts the next one's afresh.
  void Update(TcpConn& c, Clock::time_point now);

  int size() const { return all_.count; }
  // Connections of `source` and of its network (tests).
  int CountOfSource(const TcpSource& source) const;
  int CountOfNetwork(const TcpSource& source) const;

  // `c` has outstayed its time: no progress for kTcpIdleTimeout; and under pressure,
  // nothing in progress for kTcpIdleTimeoutUnderPressure, or an incomplete message begun
  // that long ago.
  static bool Expired(const TcpConn& c, Clock::time_point now, bool pressure);

 private:
  using Groups = std::unordered_map<TcpSource, TcpGroup, TcpSourceHash>;

  // The connection of `g` that may make room for a new one; null: none.
  static TcpConn* victim(const TcpGroup& g, Clock::time_point now);
  static TcpGroup::List* listOf(TcpGroup& g, TcpStanding s);
  void link(TcpConn& c);
  void unlink(TcpConn& c);

  const Limits limits_;
  TcpGroup all_;
  Groups networks_;
  Groups sources_;
};

}  // namespace server
