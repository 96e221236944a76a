// The decision for a query, checked without wire bytes: from the label, the peer, the
// client subnet, the zone's targeting and the health states to the outcome, the rcode,
// the records (with a fixed random seed), the client-subnet scope and what the query log
// reads. A fixed-answer geo provider stands for the databases.
#include "server/resolve.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/rand.h"
#include "dns/query.h"
#include "health/health.h"
#include "health/statuses.h"
#include "server/explain.h"
#include "server/serve.h"
#include "targeting/geo/ip.h"
#include "targeting/geo/location.h"
#include "targeting/nets.h"
#include "test_util.h"
#include "zones/picker.h"
#include "zones/reader.h"

namespace server {
namespace {

// Countries by the first two bytes of an IPv4 address; nothing for any other address.
// Each lookup reports a database network (network_bits) unlike its netmask, so that a
// scope shows which of the two it came from.
class PlaceProvider final : public geo::Provider {
 public:
  geo::ASNResult GetASN(const geo::IP&) override { return {}; }
  geo::CountryResult GetCountry(const geo::IP& ip) override {
    const geo::IP v4 = ip.Unmap();
    if (!v4.Is4()) return {};
    if (v4.bytes[0] == 81 && v4.bytes[1] == 2) return {"gb", "europe", 20, 22};
    if (v4.bytes[0] == 8 && v4.bytes[1] == 8) return {"us", "north-america", 12, 9};
    if (v4.bytes[0] == 203 && v4.bytes[1] == 0) return {"fr", "europe", 24, 19};
    return {"", "", 0, 11};  // found in no network: the gap it fell in
  }
  base::Result<geo::Location> GetLocation(const geo::IP&) override {
    return base::Error::New("no city database");
  }
  bool HasASN() override { return false; }
  bool HasCountry() override { return true; }
  bool HasLocation() override { return false; }
};

// Health statuses the test changes between cases (the table looks them up on Refresh).
class EdgeStatus final : public health::Status {
 public:
  void Close() override {}
  health::ServiceStatus Find(std::string_view service) const override {
    auto it = statuses.find(std::string(service));
    if (it == statuses.end()) return {health::kStatusUnknown, true};
    return {it->second, false};
  }
  base::Error Reload() override { return {}; }
  std::map<std::string, health::StatusType> statuses;
};

constexpr auto kUp = health::kStatusHealthy;
constexpr auto kDown = health::kStatusUnhealthy;

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    edge_ = std::make_shared<EdgeStatus>();
    registry_.Add("edge", edge_);
    table_ = std::make_shared<health::StatusTable>(registry_);
    zone_ = zones::NewZone("example.com");
    zones::zoneReader r(*zone_);
    r.parse(R"({"serial": 7, "ttl": 60, "targeting": "country continent @",
      "data": {
        "": {"ns": ["ns1.example.com."]},
        "www": {"a": [["192.0.2.1"]]},
        "www.gb": {"a": [["192.0.2.44"]]},
        "www.europe": {"a": [["192.0.2.50"]], "aaaa": [["2001:db8::50"]]},
        "pool": {"max_hosts": 1, "a": [["192.0.2.11", 10], ["192.0.2.12", 10],
                                      ["192.0.2.13", 10]]},
        "checked": {"health": {"type": "edge"}, "max_hosts": 2,
                    "a": [["192.0.2.21"], ["192.0.2.22"], ["192.0.2.23"]]},
        "svc.europe": {"health": {"type": "edge"}, "max_hosts": 1, "ttl": 300,
                       "a": [["192.0.2.61", 10], ["192.0.2.62", 10]]},
        "svc": {"health": {"type": "edge"}, "a": [["192.0.2.71"]]},
        "blog": {"cname": "hosting.example.net."},
        "web": {"alias": "www"},
        "txtonly": {"txt": "hello"}
      }})");
    for (const auto& p : r.problems) ASSERT_FALSE(p.fatal) << p.err.Message();
    zone_->IndexVariants();
    zones::setupHealthTests(*zone_, table_);
    info_.ID = "pop1";
    resolver_ = NewResolver(appconfig::AppConfig{}, info_, mux_);
    resolver_->SetGeoProvider(std::make_shared<PlaceProvider>());
  }

  health::StatusRegistry registry_;
  std::shared_ptr<EdgeStatus> edge_;
  std::shared_ptr<health::StatusTable> table_;
  std::shared_ptr<zones::Zone> zone_;
  monitor::ServerInfo info_;
  ServeMux mux_;  // where the resolver would register zones (none here)
  std::unique_ptr<Resolver> resolver_;
};

// An RDATA as text: an address for A and AAAA, the bytes' length otherwise.
std::string RdataText(const zones::Record& r) {
  if (r.type == dns::kTypeA || r.type == dns::kTypeAAAA) {
    return geo::ToString(geo::IPFromBytes(r.rdata));
  }
  return std::to_string(r.type) + "/" + std::to_string(r.rdata.size());
}

using Options = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;

// A client-subnet option for the IPv4 address bytes `addr` with source prefix `source`.
Options ecs4(uint8_t source, std::vector<uint8_t> addr) {
  std::vector<uint8_t> data = {0, 1, source, 0};
  data.insert(data.end(), addr.begin(), addr.end());
  return Options{{dns::kOptionClientSubnet, data}};
}

// One question decided: the query read from its wire form, the arena and the answer,
// which points into both (so the three stay together, in place).
struct Decided {
  std::vector<uint8_t> wire;
  dns::Query q;
  base::Arena arena;
  std::optional<Answer> a;  // empty when the query does not read as one to serve
};

// `qname` `qtype` with `options`, asked from `peer` over UDP and resolved by `ctx`.
std::unique_ptr<Decided> Decide(const ServeContext& ctx, const zones::Zone& zone, const char* qname,
                                uint16_t qtype, const Options& options, const char* peer) {
  auto d = std::make_unique<Decided>();
  d->wire = testing::QueryWithOptions(qname, qtype, options);
  if (dns::ReadQuery(dns::Bytes(d->wire), d->q) != dns::QueryVerdict::kServe) return d;
  d->a.emplace(d->q, &d->arena);
  Resolve(ctx, d->q, zone, testing::Addr("udp", peer, 4242), d->arena, *d->a);
  return d;
}

TEST_F(ResolveTest, DecisionTable) {
  struct Case {
    const char* what;
    const char* qname;
    uint16_t qtype;
    const char* peer;
    Options options;
    std::map<std::string, health::StatusType> health;
    Outcome outcome;
    uint16_t rcode;
    std::vector<std::string> records;  // sorted
    int scope;                         // -1: no client-subnet echo
    const char* log_label;
    const char* client;  // the address targeted
  };
  const std::vector<Case> cases = {
      {"no targets for the peer: the plain label",
       "www.example.com",
       dns::kTypeA,
       "192.0.2.200",
       {},
       {},
       Outcome::kAnswer,
       dns::kRcodeNoError,
       {"192.0.2.1"},
       -1,
       "www",
       "192.0.2.200"},
      {"the peer's country",
       "WWW.example.com",
       dns::kTypeA,
       "81.2.69.7",
       {},
       {},
       Outcome::kAnswer,
       dns::kRcodeNoError,
       {"192.0.2.44"},
       -1,
       "www.gb",
       "81.2.69.7"},
      {"continent when the country has no variant",
       "www.example.com",
       dns::kTypeA,
       "203.0.113.9",
       {},
       {},
       Outcome::kAnswer,
       dns::kRcodeNoError,
       {"192.0.2.50"},
       -1,
       "www.europe",
       "203.0.113.9"},
      {"the country's variant lacks the type: the continent's",
       "www.example.com",
       dns::kTypeAAAA,
       "81.2.69.7",
       {},
       {},
       Outcome::kAnswer,
       dns::kRcodeNoError,
       {"2001:db8::50"},
       -1,
       "www.europe",
       "81.2.69.7"},
      {"client subnet stands for the client; scope is the network's",
       "www.example.com",
       dns::kTypeA,
       "192.0.2.200",
       ecs4(24, {81, 2, 69}),
       {},
       Outcome::kAnswer,
       dns::kRcodeNoError,
       {"192.0.2.44"},
       20,
       "www.gb",
       "81.2.69.0"},
      {"scope at least /16",
       "www.example.com",
       dns::kTypeA,
       "192.0.2.200",
       ecs4(16, {8, 8}),
       {},
       Outcome::kAnswer,
       dns::kRcodeNoError,
       {"192.0.2.1"},
       16,
       "www",
       "8.8.0.0"},
      {"odd prefix /7 without a place: the peer's targets",
       "www.example.com",
       dns::kTypeA,
       "81.2.69.7",
       ecs4(7, {8}),
       {},
       Outcome::kAnswer,
       dns::kRcodeNoError,
       {"192.0.2.44"},
       20,
       "www.gb",
       "8.0.0.0"},
      {"private subnet: the peer targets",
       "www.example.com",
       dns::kTypeA,
       "81.2.69.7",
       ecs4(8, {10}),
       {},
       Outcome::kAnswer,
       dns::kRcodeNoError,
       {"192.0.2.44"},
       20,
       "www.gb",
       "81.2.69.7"},
      {"source prefix 0: no address to use, scope 0",
       "www.example.com",
       dns::kTypeA,
       "81.2.69.7",
       ecs4(0, {}),
       {},
       Outcome::kAnswer,
       dns::kRcodeNoError,
       {"192.0.2.44"},
       0,
       "www.gb",
       "81.2.69.7"},
      {"a subnet with only \"@\" falls back to the peer's targets",
       "www.example.com",
       dns::kTypeA,
       "81.2.69.7",
       ecs4(24, {198, 51, 100}),
       {},
       Outcome::kAnswer,
       dns::kRcodeNoError,
       {"192.0.2.44"},
       20,
       "www.gb",
       "198.51.100.0"},
      {"weighted pool, one of three (seed 7)",
       "pool.example.com",
       dns::kTypeA,
       "192.0.2.200",
       {},
       {},
       Outcome::kAnswer,
       dns::kRcodeNoError,
       {"@pool"},
       -1,
       "pool",
       "192.0.2.200"},
      {"health: the healthy two",
       "checked.example.com",
       dns::kTypeA,
       "192.0.2.200",
       {},
       {{"192.0.2.21", kUp}, {"192.0.2.22", kDown}, {"192.0.2.23", kUp}},
       Outcome::kAnswer,
       dns::kRcodeNoError,
       {"192.0.2.21", "192.0.2.23"},
       -1,
       "checked",
       "192.0.2.200"},
      {"health: all down is NODATA",
       "checked.example.com",
       dns::kTypeA,
       "192.0.2.200",
       {},
       {{"192.0.2.21", kDown}, {"192.0.2.22", kDown}, {"192.0.2.23", kDown}},
       Outcome::kNoData,
       dns::kRcodeNoError,
       {},
       -1,
       "",
       "192.0.2.200"},
      {"CNAME answers any type",
       "blog.example.com",
       dns::kTypeAAAA,
       "192.0.2.200",
       {},
       {},
       Outcome::kAnswer,
       dns::kRcodeNoError,
       {"5/21"},
       -1,
       "blog",
       "192.0.2.200"},
      {"alias followed in the zone",
       "web.example.com",
       dns::kTypeA,
       "81.2.69.7",
       {},
       {},
       Outcome::kAnswer,
       dns::kRcodeNoError,
       {"192.0.2.44"},
       -1,
       "www.gb",
       "81.2.69.7"},
      {"NODATA",
       "txtonly.example.com",
       dns::kTypeA,
       "192.0.2.200",
       {},
       {},
       Outcome::kNoData,
       dns::kRcodeNoError,
       {},
       -1,
       "",
       "192.0.2.200"},
      {"NXDOMAIN",
       "nosuch.example.com",
       dns::kTypeA,
       "192.0.2.200",
       {},
       {},
       Outcome::kNXDomain,
       dns::kRcodeNXDomain,
       {},
       -1,
       "nosuch",
       "192.0.2.200"},
      {"NXDOMAIN below a name: the log label is its first part",
       "a.nosuch.example.com",
       dns::kTypeA,
       "192.0.2.200",
       {},
       {},
       Outcome::kNXDomain,
       dns::kRcodeNXDomain,
       {},
       -1,
       "a",
       "192.0.2.200"},
      {"diagnostics for a loopback peer",
       "_status.example.com",
       dns::kTypeTXT,
       "127.0.0.1",
       {},
       {},
       Outcome::kDiagnostic,
       dns::kRcodeNoError,
       {},
       -1,
       "_status",
       "127.0.0.1"},
      {"no diagnostics for others",
       "_status.example.com",
       dns::kTypeTXT,
       "192.0.2.200",
       {},
       {},
       Outcome::kNXDomain,
       dns::kRcodeNXDomain,
       {},
       -1,
       "_status",
       "192.0.2.200"},
  };
  // The record the pool case gets with the seed below.
  std::string pool_pick;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.health.empty()) {
      edge_->statuses = c.health;
      table_->Refresh();
    }
    base::ThreadRandom() = base::Xoshiro256(7);
    const auto d = Decide(*resolver_, *zone_, c.qname, c.qtype, c.options, c.peer);
    ASSERT_TRUE(d->a);
    const Answer& a = *d->a;

    EXPECT_EQ(a.outcome, c.outcome);
    EXPECT_EQ(a.reply.rcode, c.rcode);
    EXPECT_TRUE(a.reply.aa);
    std::vector<std::string> got;
    for (const zones::Record* r : a.records) got.push_back(RdataText(*r));
    if (c.records == std::vector<std::string>{"@pool"}) {
      ASSERT_EQ(got.size(), 1u);
      pool_pick = got[0];
    } else {
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.records);
    }
    EXPECT_EQ(a.reply.subnet_scope, c.scope);
    EXPECT_EQ(a.log_label, c.log_label);
    EXPECT_EQ(geo::ToString(a.client), c.client);
    const bool soa = c.outcome == Outcome::kNoData || c.outcome == Outcome::kNXDomain;
    EXPECT_EQ(a.authority.has_value(), soa);
    EXPECT_EQ(a.extra.has_value(), c.outcome == Outcome::kDiagnostic);
  }
  // The same seed picks the same pool member; other seeds reach every member.
  std::map<std::string, int> seen;
  const auto wire = testing::QueryWithOptions("pool.example.com", dns::kTypeA, {});
  dns::Query q;
  ASSERT_EQ(dns::ReadQuery(dns::Bytes(wire), q), dns::QueryVerdict::kServe);
  for (uint64_t seed = 0; seed < 300; ++seed) {
    base::Arena arena;
    Answer a(q, &arena);
    base::ThreadRandom() = base::Xoshiro256(seed);
    Resolve(*resolver_, q, *zone_, testing::Addr("udp", "192.0.2.200", 4242), arena, a);
    ASSERT_EQ(a.records.size(), 1u);
    const std::string pick = RdataText(*a.records[0]);
    ++seen[pick];
    if (seed == 7) {
      EXPECT_EQ(pick, pool_pick);
    }
  }
  EXPECT_EQ(seen.size(), 3u);
  for (const auto& [addr, n] : seen) EXPECT_GT(n, 50) << addr;
}

// An explanation's trace follows the decision without changing it: the same seed gives
// the same answer with and without one, and the trace tells each candidate name tried
// and what became of it, up to the one that answered, and the records health left out.
TEST_F(ResolveTest, TraceFollowsTheDecision) {
  struct Case {
    const char* qname;
    uint16_t qtype;
    const char* peer;
    std::map<std::string, health::StatusType> health;
    const char* chain;
    const char* drop;
  };
  const std::vector<Case> cases = {
      {"www.example.com", dns::kTypeA, "81.2.69.7", {}, "chain=www.gb:answered", "drop="},
      {"www.example.com",
       dns::kTypeA,
       "203.0.113.9",
       {},
       "chain=www.fr:absent www.europe:answered",
       "drop="},
      {"www.example.com",
       dns::kTypeAAAA,
       "81.2.69.7",
       {},
       "chain=www.gb:no-type www.europe:answered",
       "drop="},
      {"web.example.com",
       dns::kTypeA,
       "81.2.69.7",
       {},
       "chain=web.gb:absent web.europe:absent web:alias www.gb:answered",
       "drop="},
      {"checked.example.com",
       dns::kTypeA,
       "192.0.2.200",
       {{"192.0.2.21", kUp}, {"192.0.2.22", kDown}, {"192.0.2.23", kUp}},
       "chain=checked:answered",
       "drop=192.0.2.22:unhealthy"},
      {"checked.example.com",
       dns::kTypeA,
       "192.0.2.200",
       {{"192.0.2.21", kDown}, {"192.0.2.22", kDown}, {"192.0.2.23", kUp}},
       "chain=checked:answered",
       "drop=192.0.2.21:unhealthy 192.0.2.22:unhealthy"},
      {"checked.example.com",
       dns::kTypeA,
       "192.0.2.200",
       {{"192.0.2.21", kDown}, {"192.0.2.22", kDown}},
       "chain=checked:all-dropped",
       "drop=192.0.2.21:unhealthy 192.0.2.22:unhealthy "
       "192.0.2.23:unknown"},
      {"nosuch.example.com",
       dns::kTypeA,
       "81.2.69.7",
       {},
       "chain=nosuch.gb:absent nosuch.europe:absent nosuch:absent",
       "drop="},
      {"txtonly.example.com", dns::kTypeA, "192.0.2.200", {}, "chain=txtonly:no-type", "drop="},
      {"pool.example.com", dns::kTypeA, "192.0.2.200", {}, "chain=pool:answered", "drop="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.qname) + " from " + c.peer);
    if (!c.health.empty()) {
      edge_->statuses = c.health;
      table_->Refresh();
    }
    const auto wire = testing::QueryWithOptions(c.qname, c.qtype, {});
    dns::Query q;
    ASSERT_EQ(dns::ReadQuery(dns::Bytes(wire), q), dns::QueryVerdict::kServe);
    base::Arena arena;
    Answer plain(q, &arena), traced(q, &arena);
    Trace trace;
    traced.trace = &trace;
    for (Answer* a : {&plain, &traced}) {
      base::ThreadRandom() = base::Xoshiro256(11);
      Resolve(*resolver_, q, *zone_, testing::Addr("udp", c.peer, 4242), arena, *a);
    }
    EXPECT_EQ(traced.outcome, plain.outcome);
    EXPECT_EQ(std::vector<const zones::Record*>(traced.records.begin(), traced.records.end()),
              std::vector<const zones::Record*>(plain.records.begin(), plain.records.end()));
    EXPECT_EQ(traced.health_dropped, plain.health_dropped);
    const std::vector<std::string> strings = explainStrings(traced, trace);
    ASSERT_EQ(strings.size(), 6u);
    EXPECT_EQ(strings[2], c.chain);
    EXPECT_EQ(strings[3], c.drop);
    std::string pick = "pick=";
    for (const zones::Record* r : plain.records) pick += (pick.size() > 5 ? " " : "") + r->Text;
    EXPECT_EQ(strings[4], pick);
  }
}

// The character strings of TXT RDATA, with a _status JSON's uptime left out (the two
// decisions compared may fall in different seconds).
std::vector<std::string> TxtStrings(dns::Bytes rdata) {
  std::vector<std::string> out;
  for (size_t off = 0; off < rdata.size(); off += 1u + rdata[off]) {
    std::string s(reinterpret_cast<const char*>(rdata.data() + off + 1),
                  std::min<size_t>(rdata[off], rdata.size() - off - 1));
    if (const size_t up = s.find("\"up\":\""); up != std::string::npos) {
      s.erase(up + 6, s.find('"', up + 6) - (up + 6));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Diagnostic names decide alike with and without an explanation's trace, for the same
// peer and permission (a loopback peer, or PublicDebugQueries), and the trace names the
// diagnostic that answered. An _explain of a diagnostic name says so in its strings.
TEST_F(ResolveTest, TracedDiagnosticsAnswerAsQueries) {
  struct Case {
    const char* qname;
    uint16_t qtype;
    Diagnostic permitted;  // the diagnostic when permitted; kNone: an ordinary name
    bool for_everyone;     // _country: whatever the permission
  };
  const std::vector<Case> cases = {
      {"_status.example.com", dns::kTypeTXT, Diagnostic::kStatus, false},
      {"_status.example.com", dns::kTypeA, Diagnostic::kStatus, false},
      {"_health.checked.example.com", dns::kTypeTXT, Diagnostic::kHealth, false},
      {"_country.example.com", dns::kTypeTXT, Diagnostic::kCountry, true},
      {"_country.example.com", dns::kTypeANY, Diagnostic::kCountry, true},
      {"_explain.www.example.com", dns::kTypeTXT, Diagnostic::kExplain, false},
      {"_explain.www.example.com", dns::kTypeMX, Diagnostic::kExplain, false},
      {"_elsewhere.example.com", dns::kTypeTXT, Diagnostic::kNone, false},
      {"www.example.com", dns::kTypeA, Diagnostic::kNone, false},
  };
  edge_->statuses = {{"192.0.2.21", kUp}, {"192.0.2.22", kDown}};
  table_->Refresh();
  for (const bool public_debug : {false, true}) {
    resolver_->PublicDebugQueries = public_debug;
    for (const char* peer : {"127.0.0.1", "::1", "198.51.100.7", "2001:db8::7"}) {
      const bool permitted = public_debug || std::string_view(peer).starts_with("127.") ||
                             std::string_view(peer) == "::1";
      for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} type {} from {}, PublicDebugQueries {}", c.qname, c.qtype,
                                 peer, public_debug));
        const auto wire = testing::QueryWithOptions(c.qname, c.qtype, {});
        dns::Query q;
        ASSERT_EQ(dns::ReadQuery(dns::Bytes(wire), q), dns::QueryVerdict::kServe);
        base::Arena arena;
        Answer plain(q, &arena), traced(q, &arena);
        Trace trace;
        traced.trace = &trace;
        const NetAddr remote = testing::Addr("udp", peer, 4242);
        for (Answer* a : {&plain, &traced}) {
          base::ThreadRandom() = base::Xoshiro256(3);
          Resolve(*resolver_, q, *zone_, remote, arena, *a);
        }
        const Diagnostic want = permitted || c.for_everyone ? c.permitted : Diagnostic::kNone;
        EXPECT_EQ(trace.diagnostic, want);
        EXPECT_EQ(traced.outcome, plain.outcome);
        if (want != Diagnostic::kNone) {
          EXPECT_EQ(plain.outcome, Outcome::kDiagnostic);
        }
        EXPECT_EQ(traced.reply.rcode, plain.reply.rcode);
        EXPECT_EQ(traced.records.size(), plain.records.size());
        ASSERT_EQ(traced.extra.has_value(), plain.extra.has_value());
        ASSERT_EQ(traced.authority.has_value(), plain.authority.has_value());
        if (plain.extra) {
          EXPECT_EQ(dns::NameToText(traced.extra->name), dns::NameToText(plain.extra->name));
          EXPECT_EQ(traced.extra->type, plain.extra->type);
          EXPECT_EQ(traced.extra->ttl, plain.extra->ttl);
          EXPECT_EQ(TxtStrings(traced.extra->rdata), TxtStrings(plain.extra->rdata));
        }
      }
    }
  }

  // _explain of a diagnostic name explains its A answer: the diagnostic's SOA.
  resolver_->PublicDebugQueries = false;
  const auto d =
      Decide(*resolver_, *zone_, "_explain._status.example.com", dns::kTypeTXT, {}, "127.0.0.1");
  ASSERT_TRUE(d->a && d->a->extra);
  EXPECT_EQ(TxtStrings(d->a->extra->rdata),
            (std::vector<std::string>{"client=127.0.0.1 peer", "targets=@", "chain=_status:absent",
                                      "drop=", "pick=", "scope=none", "diagnostic=status"}));
}

// What the query log records of the decision: where the client was placed, the target
// whose variant answered (through an alias too), and the records the health checks left
// out of the variants tried, and whether the all-down policy decided (Degraded); rate
// limiting leaves RateLimited unset here.
TEST_F(ResolveTest, DecisionForTheLog) {
  struct Case {
    const char* qname;
    const char* peer;
    std::map<std::string, health::StatusType> health;
    Outcome outcome;
    const char* matched;
    int health_dropped;
    const char* place;  // country and continent
    bool degraded;
  };
  const std::vector<Case> cases = {
      {"www.example.com", "192.0.2.200", {}, Outcome::kAnswer, "@", 0, "/", false},
      {"www.example.com", "81.2.69.7", {}, Outcome::kAnswer, "gb", 0, "gb/europe", false},
      {"www.example.com", "203.0.113.9", {}, Outcome::kAnswer, "europe", 0, "fr/europe", false},
      {"web.example.com", "81.2.69.7", {}, Outcome::kAnswer, "gb", 0, "gb/europe", false},
      {"checked.example.com",
       "192.0.2.200",
       {{"192.0.2.21", kUp}, {"192.0.2.22", kDown}, {"192.0.2.23", kUp}},
       Outcome::kAnswer,
       "@",
       1,
       "/",
       false},
      {"checked.example.com",
       "192.0.2.200",
       {{"192.0.2.21", kDown}, {"192.0.2.22", kDown}, {"192.0.2.23", kDown}},
       Outcome::kNoData,
       "",
       3,
       "/",
       true},
      {"nosuch.example.com", "81.2.69.7", {}, Outcome::kNXDomain, "", 0, "gb/europe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.qname) + " from " + c.peer);
    if (!c.health.empty()) {
      edge_->statuses = c.health;
      table_->Refresh();
    }
    const auto d = Decide(*resolver_, *zone_, c.qname, dns::kTypeA, {}, c.peer);
    ASSERT_TRUE(d->a);
    const Answer& a = *d->a;
    EXPECT_EQ(a.outcome, c.outcome);
    EXPECT_EQ(a.matched, c.matched);
    EXPECT_EQ(a.health_dropped, c.health_dropped);
    EXPECT_EQ(std::string(a.targets.country) + "/" + std::string(a.targets.continent), c.place);
    EXPECT_EQ(a.degraded, c.degraded);
    EXPECT_EQ(a.rate_limited, RateLimited::kNo);
  }
}

// When the health checks leave every variant of the chain without records, [Health]
// AllDown decides and the answer is degraded: NODATA with the SOA's TTL capped by
// DegradedTTL, the most specific variant's records unfiltered (weighted draw and
// max_hosts as usual) with their TTLs capped, or SERVFAIL. A chain that still has a
// record somewhere, and a NODATA the health checks did not cause, are left alone.
TEST_F(ResolveTest, AllDownPolicies) {
  using Rule = ServeContext::AllDownRule;
  constexpr auto kNoCap = UINT32_MAX;
  const std::map<std::string, health::StatusType> all_down = {
      {"192.0.2.61", kDown}, {"192.0.2.62", kDown}, {"192.0.2.71", kDown}};
  const std::map<std::string, health::StatusType> base_up = {
      {"192.0.2.61", kDown}, {"192.0.2.62", kDown}, {"192.0.2.71", kUp}};
  struct Case {
    const char* what;
    Rule rule;
    uint32_t degraded_ttl;
    const char* qname;
    std::map<std::string, health::StatusType> health;
    Outcome outcome;
    uint16_t rcode;
    std::vector<std::string> records;  // sorted; {"one of europe"}: one of svc.europe's
    uint32_t ttl_cap;
    int soa_ttl;  // -1: no SOA
    bool degraded;
  };
  const uint32_t soa_ttl = zone_->SoaRR().ttl;
  ASSERT_GT(soa_ttl, 30u);
  const int soa = static_cast<int>(soa_ttl);
  const std::vector<Case> cases = {
      {"nodata",
       Rule::kNoData,
       0,
       "svc.example.com",
       all_down,
       Outcome::kNoData,
       dns::kRcodeNoError,
       {},
       kNoCap,
       soa,
       true},
      {"nodata, SOA capped",
       Rule::kNoData,
       30,
       "svc.example.com",
       all_down,
       Outcome::kNoData,
       dns::kRcodeNoError,
       {},
       kNoCap,
       30,
       true},
      {"all: the most specific variant, capped",
       Rule::kAll,
       30,
       "svc.example.com",
       all_down,
       Outcome::kAnswer,
       dns::kRcodeNoError,
       {"one of europe"},
       30,
       -1,
       true},
      {"all without a cap",
       Rule::kAll,
       0,
       "svc.example.com",
       all_down,
       Outcome::kAnswer,
       dns::kRcodeNoError,
       {"one of europe"},
       kNoCap,
       -1,
       true},
      {"servfail",
       Rule::kServFail,
       30,
       "svc.example.com",
       all_down,
       Outcome::kNoData,
       dns::kRcodeServFail,
       {},
       kNoCap,
       -1,
       true},
      {"a healthy record further down the chain",
       Rule::kServFail,
       30,
       "svc.example.com",
       base_up,
       Outcome::kAnswer,
       dns::kRcodeNoError,
       {"192.0.2.71"},
       kNoCap,
       -1,
       false},
      {"NODATA without health checks",
       Rule::kServFail,
       30,
       "txtonly.example.com",
       all_down,
       Outcome::kNoData,
       dns::kRcodeNoError,
       {},
       kNoCap,
       soa,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resolver_->AllDown = c.rule;
    resolver_->DegradedTTL = c.degraded_ttl;
    edge_->statuses = c.health;
    table_->Refresh();
    const auto d = Decide(*resolver_, *zone_, c.qname, dns::kTypeA, {}, "81.2.69.7");
    ASSERT_TRUE(d->a);
    const Answer& a = *d->a;
    EXPECT_EQ(a.outcome, c.outcome);
    EXPECT_EQ(a.reply.rcode, c.rcode);
    std::vector<std::string> got;
    for (const zones::Record* r : a.records) got.push_back(RdataText(*r));
    std::sort(got.begin(), got.end());
    if (c.records == std::vector<std::string>{"one of europe"}) {
      ASSERT_EQ(got.size(), 1u);  // max_hosts 1
      EXPECT_TRUE(got[0] == "192.0.2.61" || got[0] == "192.0.2.62") << got[0];
      EXPECT_EQ(a.matched, "europe");
      EXPECT_EQ(a.log_label, "svc.europe");
    } else {
      EXPECT_EQ(got, c.records);
    }
    EXPECT_EQ(a.ttl_cap, c.ttl_cap);
    EXPECT_EQ(a.authority ? static_cast<int>(a.authority->ttl) : -1, c.soa_ttl);
    EXPECT_EQ(a.degraded, c.degraded);
  }
}

// [DNS] ECSScope = network: the scope is what the answer depends on. 0 when no label
// consulted has a variant or the subnet was not used; else the database network of the
// client's lookups (network_bits, not the netmask); a diagnostic answers this query.
TEST_F(ResolveTest, NetworkScope) {
  appconfig::AppConfig cfg;
  cfg.DNS.ECSScope = appconfig::kECSScopeNetwork;
  const std::unique_ptr<Resolver> srv = NewResolver(cfg, info_, mux_);
  srv->SetGeoProvider(std::make_shared<PlaceProvider>());
  struct Case {
    const char* what;
    const char* qname;
    uint16_t qtype;
    const char* peer;
    std::vector<uint8_t> subnet;  // IPv4 bytes of a client subnet
    uint8_t source_prefix;
    Outcome outcome;
    const char* log_label;
    int scope;
  };
  const std::vector<Case> cases = {
      {"a name with no variants: 0",
       "pool.example.com",
       dns::kTypeA,
       "192.0.2.200",
       {81, 2, 69},
       24,
       Outcome::kAnswer,
       "pool",
       0},
      {"a country variant: the database network",
       "www.example.com",
       dns::kTypeA,
       "192.0.2.200",
       {81, 2, 69},
       24,
       Outcome::kAnswer,
       "www.gb",
       22},
      {"variants, none for this client: still its network",
       "www.example.com",
       dns::kTypeA,
       "192.0.2.200",
       {8, 8},
       16,
       Outcome::kAnswer,
       "www",
       9},
      {"an alias to a name with variants",
       "web.example.com",
       dns::kTypeA,
       "192.0.2.200",
       {81, 2, 69},
       24,
       Outcome::kAnswer,
       "www.gb",
       22},
      {"NODATA of a name with variants",
       "www.example.com",
       dns::kTypeTXT,
       "192.0.2.200",
       {81, 2, 69},
       24,
       Outcome::kNoData,
       "",
       22},
      {"NXDOMAIN with no variants: 0",
       "nosuch.example.com",
       dns::kTypeA,
       "192.0.2.200",
       {81, 2, 69},
       24,
       Outcome::kNXDomain,
       "nosuch",
       0},
      {"private subnet: made for the peer, 0",
       "www.example.com",
       dns::kTypeA,
       "81.2.69.7",
       {10},
       8,
       Outcome::kAnswer,
       "www.gb",
       0},
      {"only \"@\" falls back to the peer: the client's network",
       "www.example.com",
       dns::kTypeA,
       "81.2.69.7",
       {198, 51, 100},
       24,
       Outcome::kAnswer,
       "www.gb",
       11},
      {"source prefix 0",
       "www.example.com",
       dns::kTypeA,
       "81.2.69.7",
       {},
       0,
       Outcome::kAnswer,
       "www.gb",
       0},
      {"diagnostic: the source prefix",
       "_status.example.com",
       dns::kTypeTXT,
       "127.0.0.1",
       {81, 2, 69},
       24,
       Outcome::kDiagnostic,
       "_status",
       24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto d = Decide(*srv, *zone_, c.qname, c.qtype, ecs4(c.source_prefix, c.subnet), c.peer);
    ASSERT_TRUE(d->a);
    const Answer& a = *d->a;
    EXPECT_EQ(a.outcome, c.outcome);
    EXPECT_EQ(a.log_label, c.log_label);
    EXPECT_EQ(a.reply.subnet_scope, c.scope);
  }
}

// The nets map's word "net" in network scope: a name with net variants only is scoped by
// the map (the matched prefix lengthened past the entries inside it, or the widest
// entry-free network); one with geography variants too by the longer of that and the
// database network. The query log reads the map's name.
TEST_F(ResolveTest, NetsMapScope) {
  const std::filesystem::path dir = ::testing::TempDir() + "resolve_nets";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "nets.txt") << "203.0.113.0/24 fra\n203.0.0.0/16 ams\n2001:db8:1::/48 fra\n";
  auto nets = std::make_shared<targeting::Nets>((dir / "nets.txt").string(), 100);
  ASSERT_FALSE(nets->Check());

  auto zone = zones::NewZone("example.com");
  zones::zoneReader r(*zone);
  r.parse(R"({"serial": 7, "ttl": 60, "targeting": "net country continent @",
    "data": {
      "": {"ns": ["ns1.example.com."]},
      "www": {"a": [["192.0.2.1"]], "aaaa": [["2001:db8::1"]]},
      "www.fra": {"a": [["192.0.2.10"]], "aaaa": [["2001:db8::10"]]},
      "www.ams": {"a": [["192.0.2.20"]]},
      "www.europe": {"a": [["192.0.2.50"]]},
      "cdn": {"a": [["192.0.2.1"]]},
      "cdn.fra": {"a": [["192.0.2.10"]]},
      "cdn.ams": {"a": [["192.0.2.20"]]},
      "plain": {"a": [["192.0.2.1"]]}
    }})");
  for (const auto& p : r.problems) ASSERT_FALSE(p.fatal) << p.err.Message();
  zone->IndexVariants();

  appconfig::AppConfig cfg;
  cfg.DNS.ECSScope = appconfig::kECSScopeNetwork;
  const std::unique_ptr<Resolver> srv = NewResolver(cfg, info_, mux_);
  srv->SetGeoProvider(std::make_shared<PlaceProvider>());
  srv->SetNets(nets);
  const auto ecs6 = [](uint8_t source, std::vector<uint8_t> addr) {
    std::vector<uint8_t> data = {0, 2, source, 0};
    data.insert(data.end(), addr.begin(), addr.end());
    return Options{{dns::kOptionClientSubnet, data}};
  };
  struct Case {
    const char* what;
    const char* qname;
    uint16_t qtype;
    Options ecs;
    const char* log_label;
    const char* net;
    int scope;
  };
  const std::vector<Case> cases = {
      {"net variants only, the /24", "cdn.example.com", dns::kTypeA, ecs4(32, {203, 0, 113, 5}),
       "cdn.fra", "fra", 24},
      {"the /16 around the /24 inside it: 18", "cdn.example.com", dns::kTypeA,
       ecs4(32, {203, 0, 7, 1}), "cdn.ams", "ams", 18},
      {"no entry: the widest entry-free network", "cdn.example.com", dns::kTypeA,
       ecs4(32, {81, 2, 69, 142}), "cdn", "", 1},
      {"with geography too: the database's 19 is longer than 18", "www.example.com", dns::kTypeA,
       ecs4(32, {203, 0, 7, 1}), "www.ams", "ams", 19},
      {"with geography too: the map's 24 is longer", "www.example.com", dns::kTypeA,
       ecs4(32, {203, 0, 113, 5}), "www.fra", "fra", 24},
      {"no entry: the geography chain, the database's 22", "www.example.com", dns::kTypeA,
       ecs4(32, {81, 2, 69, 142}), "www.europe", "", 22},
      {"IPv6 /48", "www.example.com", dns::kTypeAAAA,
       ecs6(128, {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "www.fra", "fra",
       48},
      {"a name without variants: 0, the map still read for the log", "plain.example.com",
       dns::kTypeA, ecs4(32, {203, 0, 113, 5}), "plain", "fra", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto d = Decide(*srv, *zone, c.qname, c.qtype, c.ecs, "192.0.2.200");
    ASSERT_TRUE(d->a);
    EXPECT_EQ(d->a->outcome, Outcome::kAnswer);
    EXPECT_EQ(d->a->log_label, c.log_label);
    EXPECT_EQ(d->a->targets.net, c.net);
    EXPECT_EQ(d->a->reply.subnet_scope, c.scope);
  }

  // A zone without the word never asks the map.
  const auto d = Decide(*srv, *zone_, "www.example.com", dns::kTypeA, ecs4(32, {203, 0, 113, 5}),
                        "192.0.2.200");
  EXPECT_EQ(d->a->targets.net, "");
  EXPECT_EQ(d->a->log_label, "www.europe");

  // The map replaced while the resolver runs: the next query reads the new one.
  std::ofstream(dir / "nets.new") << "203.0.0.0/16 fra\n";
  std::filesystem::rename(dir / "nets.new", dir / "nets.txt");
  ASSERT_FALSE(nets->Check());
  const auto after =
      Decide(*srv, *zone, "cdn.example.com", dns::kTypeA, ecs4(32, {203, 0, 7, 1}), "192.0.2.200");
  EXPECT_EQ(after->a->log_label, "cdn.fra");
  EXPECT_EQ(after->a->reply.subnet_scope, 16);
  std::filesystem::remove_all(dir);
}

// Requests the zone's data never answers: NOTIFY and zone transfers are refused, meta
// types as the question are FORMERR or NOTIMP. Each reply keeps the request's OPT record
// (payload, DO, options, the client subnet scoped 0) and carries no records.
TEST_F(ResolveTest, RequestsTheZoneDoesNotAnswer) {
  struct Case {
    const char* what;
    uint16_t qtype;
    uint8_t opcode;
    uint16_t rcode;
  };
  const Case cases[] = {
      {"AXFR", dns::kTypeAXFR, dns::kOpcodeQuery, dns::kRcodeRefused},
      {"IXFR", dns::kTypeIXFR, dns::kOpcodeQuery, dns::kRcodeRefused},
      {"NOTIFY", dns::kTypeSOA, dns::kOpcodeNotify, dns::kRcodeRefused},
      {"type 0", 0, dns::kOpcodeQuery, dns::kRcodeFormErr},
      {"OPT", dns::kTypeOPT, dns::kOpcodeQuery, dns::kRcodeFormErr},
      {"TSIG", dns::kTypeTSIG, dns::kOpcodeQuery, dns::kRcodeFormErr},
      {"TKEY", dns::kTypeTKEY, dns::kOpcodeQuery, dns::kRcodeNotImp},
      {"MAILB", dns::kTypeMAILB, dns::kOpcodeQuery, dns::kRcodeNotImp},
      {"MAILA", dns::kTypeMAILA, dns::kOpcodeQuery, dns::kRcodeNotImp},
      {"ANY is answered", dns::kTypeANY, dns::kOpcodeQuery, dns::kRcodeNoError},
      {"SOA is answered", dns::kTypeSOA, dns::kOpcodeQuery, dns::kRcodeNoError},
  };
  const std::vector<uint8_t> cookie = {1, 2, 3, 4, 5, 6, 7, 8};
  Options options = ecs4(24, {81, 2, 69});
  options.emplace_back(dns::kOptionCookie, cookie);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto wire = testing::QueryWithOptions("example.com", c.qtype, options);
    wire[2] = static_cast<uint8_t>((wire[2] & 0x87) | c.opcode << 3);
    dns::Query q;
    ASSERT_EQ(dns::ReadQuery(dns::Bytes(wire), q), dns::QueryVerdict::kServe);
    base::Arena arena;
    Answer a(q, &arena);
    Resolve(*resolver_, q, *zone_, testing::Addr("udp", "192.0.2.200", 4242), arena, a);
    EXPECT_EQ(a.reply.rcode, c.rcode);
    EXPECT_EQ(a.reply.opcode, c.opcode);
    EXPECT_TRUE(a.reply.HasOpt());
    EXPECT_TRUE(a.reply.carry_options);
    if (c.rcode == dns::kRcodeNoError) {
      EXPECT_NE(a.outcome, Outcome::kRejected);
      continue;
    }
    EXPECT_EQ(a.outcome, Outcome::kRejected);
    EXPECT_FALSE(a.reply.aa);
    EXPECT_TRUE(a.reply.question);
    EXPECT_TRUE(a.records.empty());
    EXPECT_FALSE(a.authority.has_value());
    EXPECT_EQ(a.reply.subnet_scope, 0);
    EXPECT_EQ(a.reply.nsid, "pop1");
  }
}

// EDNS in the decision: BADVERS, the payload and DO echo, NSID from the instance, and a
// request that does not parse in full is FORMERR before anything else is looked at.
TEST_F(ResolveTest, EdnsAndMalformedRequests) {
  base::Arena arena;
  testing::QueryOptions o;
  o.edns = true;
  o.do_bit = true;
  o.udp_size = 4096;
  auto wire = testing::Query("www.example.com", o);
  {
    dns::Query q;
    ASSERT_EQ(dns::ReadQuery(dns::Bytes(wire), q), dns::QueryVerdict::kServe);
    Answer a(q, &arena);
    Resolve(*resolver_, q, *zone_, testing::Addr("udp", "192.0.2.200", 53), arena, a);
    EXPECT_EQ(a.outcome, Outcome::kAnswer);
    EXPECT_EQ(a.reply.udp_size, 4096);
    EXPECT_EQ(a.reply.flags, dns::Edns::kDO);
    EXPECT_EQ(a.reply.nsid, "pop1");
  }
  // A request's OPT record of 512 bytes without DO or options is answered with one, on
  // every road (RFC 6891 section 7).
  for (const char* name : {"www.example.com", "nosuch.example.com", "txtonly.example.com"}) {
    SCOPED_TRACE(name);
    testing::QueryOptions po;
    po.edns = true;
    po.udp_size = 512;
    const auto plain = testing::Query(name, po);
    dns::Query q;
    ASSERT_EQ(dns::ReadQuery(dns::Bytes(plain), q), dns::QueryVerdict::kServe);
    ASSERT_EQ(q.edns.udp_size, 512);
    ASSERT_FALSE(q.edns.do_bit());
    Answer a(q, &arena);
    Resolve(*resolver_, q, *zone_, testing::Addr("udp", "192.0.2.200", 53), arena, a);
    EXPECT_TRUE(a.reply.HasOpt());
    EXPECT_EQ(a.reply.udp_size, 512);
  }
  {
    auto bad = wire;
    bad[bad.size() - 5] = 1;  // EDNS version 1
    dns::Query q;
    ASSERT_EQ(dns::ReadQuery(dns::Bytes(bad), q), dns::QueryVerdict::kServe);
    Answer a(q, &arena);
    Resolve(*resolver_, q, *zone_, testing::Addr("udp", "192.0.2.200", 53), arena, a);
    EXPECT_EQ(a.outcome, Outcome::kBadVers);
    EXPECT_EQ(a.reply.rcode, dns::kRcodeBadVers);
    EXPECT_TRUE(a.records.empty());
  }
  {
    auto cut = wire;
    cut.resize(cut.size() - 3);  // the OPT record runs past the message
    dns::Query q;
    ASSERT_EQ(dns::ReadQuery(dns::Bytes(cut), q), dns::QueryVerdict::kServe);
    Answer a(q, &arena);
    Resolve(*resolver_, q, *zone_, testing::Addr("udp", "192.0.2.200", 53), arena, a);
    EXPECT_EQ(a.outcome, Outcome::kFormErr);
    EXPECT_EQ(a.reply.rcode, dns::kRcodeFormErr);
    EXPECT_TRUE(a.label.empty());
  }
}

}  // namespace
}  // namespace server
