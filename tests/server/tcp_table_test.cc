// The TCP connection table's rules without sockets: which connection makes room for a
// new one at the source's, the network's and the table's cap, and which have outstayed
// their time.
#include "server/tcp_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace server {
namespace {

using Clock = TcpTable::Clock;
using std::chrono::milliseconds;

TcpSource SourceOf(const std::string& text) {
  sockaddr_storage ss{};
  if (text.find(':') == std::string::npos) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &sin->sin_addr);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text.c_str(), &sin6->sin6_addr);
  }
  return TcpSourceOf(reinterpret_cast<const sockaddr*>(&ss));
}

TEST(TcpNetworkTest, SlashTwentyFourAndSlashFiftySix) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", "192.0.2.254", true},                  // one /24
      {"192.0.2.1", "192.0.3.1", false},                   // the next /24
      {"192.0.2.1", "::ffff:192.0.2.9", true},             // v4-mapped is IPv4
      {"2001:db8:1:200::1", "2001:db8:1:2ff:1::1", true},  // one /56, two /64s
      {"2001:db8:1:200::1", "2001:db8:1:300::1", false},   // the next /56
      {"0.0.0.0", "::", false},                            // the families stay apart
      {"192.0.2.1", "::ffff:0:0", false},                  //
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TcpNetworkOf(SourceOf(c.a)) == TcpNetworkOf(SourceOf(c.b)), c.same)
        << c.a << " " << c.b;
  }
}

// A table with small caps: 6 connections, 4 per network, 2 per source.
class TcpTableTest : public ::testing::Test {
 protected:
  TcpTableTest() : table_(TcpTable::Limits{6, 4, 2}) {}
  ~TcpTableTest() override {
    for (auto& [name, c] : conns_) table_.Remove(*c);
  }

  // Opens connection `name` from `addr` at `at` milliseconds, idle.
  TcpConn& Open(const std::string& name, const std::string& addr, int at) {
    auto c = std::make_unique<TcpConn>();
    c->source = SourceOf(addr);
    c->last_progress = T(at);
    TcpConn& ref = *c;
    conns_[name] = std::move(c);
    table_.Add(ref, T(at));
    return ref;
  }
  // Part of a message arrives on `name` at `at`.
  void Partial(const std::string& name, int at) {
    TcpConn& c = *conns_.at(name);
    c.in.push_back(0);
    table_.Update(c, T(at));
  }
  // A reply is waiting to be written on `name` since `at`.
  void Busy(const std::string& name, int at) {
    TcpConn& c = *conns_.at(name);
    c.in.clear();
    c.out.assign(10, 1);
    c.last_progress = T(at);
    table_.Update(c, T(at));
  }
  // `name` served a message at `at` and holds part of the next one.
  void ServedAndPartial(const std::string& name, int at) {
    TcpConn& c = *conns_.at(name);
    c.in.assign(1, 0);
    c.out.clear();
    c.last_progress = T(at);
    table_.Update(c, T(at));
  }
  void Close(const std::string& name) {
    table_.Remove(*conns_.at(name));
    conns_.erase(name);
  }
  // What a new connection from `addr` at `at` gets: "refused", "admitted" or the name
  // of the connection it takes the place of.
  std::string Admit(const std::string& addr, int at, bool over_budget = false) {
    const TcpTable::Admission a = table_.Admit(SourceOf(addr), over_budget, T(at));
    if (!a.admit) return "refused";
    if (a.evict == nullptr) return "admitted";
    for (auto& [name, c] : conns_) {
      if (c.get() == a.evict) return name;
    }
    return "unknown";
  }
  static Clock::time_point T(int ms) {
    return Clock::time_point{} + std::chrono::hours(1) + milliseconds(ms);
  }
  static int Grace() { return static_cast<int>(kTcpPartialGrace.count()); }

  TcpTable table_;
  std::map<std::string, std::unique_ptr<TcpConn>> conns_;
};

TEST_F(TcpTableTest, AtTheSourceCapItsOwnConnectionMakesRoom) {
  Open("other", "192.0.2.9", 0);  // idle longest, but another source's
  Open("a1", "192.0.2.1", 10);
  Open("a2", "192.0.2.1", 20);
  EXPECT_EQ(Admit("192.0.2.1", 30), "a1");  // its own idle longest
  Partial("a1", 40);
  EXPECT_EQ(Admit("192.0.2.1", 50), "a2");  // idle before incomplete
  Partial("a2", 60);
  // Both incomplete: not while the messages are young; the oldest once stale.
  EXPECT_EQ(Admit("192.0.2.1", 40 + Grace() - 1), "refused");
  EXPECT_EQ(Admit("192.0.2.1", 40 + Grace()), "a1");
  // A connection owed a reply is never taken.
  Busy("a1", 100);
  Busy("a2", 100);
  EXPECT_EQ(Admit("192.0.2.1", 100 + 100 * Grace()), "refused");
  // Other sources are not held back by it.
  EXPECT_EQ(Admit("192.0.2.2", 200), "admitted");
  EXPECT_EQ(table_.CountOfSource(SourceOf("192.0.2.1")), 2);
}

TEST_F(TcpTableTest, AtTheNetworkCapAConnectionOfThatNetworkMakesRoom) {
  Open("elsewhere", "198.51.100.1", 0);  // idle longest, another network
  Open("n1", "192.0.2.1", 10);
  Open("n2", "192.0.2.1", 20);
  Open("n3", "192.0.2.2", 30);
  Open("n4", "192.0.2.3", 40);
  EXPECT_EQ(table_.CountOfNetwork(SourceOf("192.0.2.200")), 4);
  // A fresh source of the full network takes the network's idle longest.
  EXPECT_EQ(Admit("192.0.2.4", 50), "n1");
  for (const char* n : {"n1", "n2", "n3", "n4"}) Partial(n, 60);
  EXPECT_EQ(Admit("192.0.2.4", 70), "refused");
  EXPECT_EQ(Admit("192.0.2.4", 60 + Grace()), "n1");
}

TEST_F(TcpTableTest, AnIpv6SourceIsItsSlashSixtyFourAndItsNetworkItsSlashFiftySix) {
  Open("v1", "2001:db8:0:100::1", 0);
  Open("v2", "2001:db8:0:100::2", 10);
  Open("v3", "2001:db8:0:1ff::1", 20);
  Open("v4", "2001:db8:0:1ff::2", 30);
  EXPECT_EQ(Admit("2001:db8:0:1aa::1", 40), "v1");        // the /56 is full
  EXPECT_EQ(Admit("2001:db8:0:200::1", 40), "admitted");  // the next /56
  EXPECT_EQ(Admit("2001:db8:0:1ff::3", 40), "v3");        // its /64 is at the source cap
}

TEST_F(TcpTableTest, AFullTableTakesTheIdleLongestThenTheStalestIncomplete) {
  for (int i = 0; i < 6; ++i) Open("c" + std::to_string(i), "192.0." + std::to_string(i) + ".1", i);
  // Incomplete messages, older than any idle connection: still the idle one goes first.
  Partial("c0", 10);
  Partial("c1", 20);
  Partial("c2", 30);
  Busy("c3", 40);
  EXPECT_EQ(Admit("203.0.113.1", 10 * Grace()), "c4");
  Busy("c4", 50);
  Busy("c5", 50);
  EXPECT_EQ(Admit("203.0.113.1", 20 + Grace()), "c0");
  // A message served restarts the next one's age: c0 is now the youngest.
  ServedAndPartial("c0", 30 + Grace());
  EXPECT_EQ(Admit("203.0.113.1", 40 + Grace()), "c1");
  Close("c1");
  Close("c2");
  EXPECT_EQ(Admit("203.0.113.1", 40 + Grace()), "admitted");
  EXPECT_EQ(Admit("203.0.113.1", 40 + Grace(), /*over_budget=*/true), "refused");
  EXPECT_EQ(Admit("203.0.113.1", 30 + 2 * Grace(), /*over_budget=*/true), "c0");
  // The groups of a source go with its last connection.
  Close("c0");
  EXPECT_EQ(table_.CountOfSource(SourceOf("192.0.0.1")), 0);
  EXPECT_EQ(table_.CountOfNetwork(SourceOf("192.0.0.1")), 0);
  EXPECT_EQ(table_.size(), 3);
}

TEST_F(TcpTableTest, TimeOutsByStandingAndPressure) {
  const int idle = static_cast<int>(milliseconds(kTcpIdleTimeout).count());
  const int pressed = static_cast<int>(milliseconds(kTcpIdleTimeoutUnderPressure).count());
  Open("idle", "192.0.2.1", 0);
  Open("partial", "192.0.2.2", 0);
  Partial("partial", 5000);  // idle for 5 s, then a byte
  Open("busy", "192.0.2.3", 0);
  Busy("busy", 0);
  struct Case {
    std::string name;
    int at;
    bool pressure, expired;
  };
  const std::vector<Case> cases = {
      {"idle", pressed, true, false},
      {"idle", pressed + 1, true, true},
      {"idle", idle, false, false},
      {"idle", idle + 1, false, true},
      {"partial", 5000 + pressed, true, false},  // its message's age, not the idle time
      {"partial", 5000 + pressed + 1, true, true},
      {"partial", idle, false, false},
      {"partial", idle + 1, false, true},
      {"busy", idle, true, false},
      {"busy", idle + 1, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TcpTable::Expired(*conns_.at(c.name), T(c.at), c.pressure), c.expired)
        << c.name << " at " << c.at << (c.pressure ? " under pressure" : "");
  }
}

}  // namespace
}  // namespace server
