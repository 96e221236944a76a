// Answering through a real Server and zone manager with a writer that keeps the reply's
// bytes: the client-subnet rules, the query log entry, the query counter, the SERVFAIL
// fall-back, and that a warmed-up query allocates nothing on the heap, with the query
// log on or off.
#include "server/serve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "base/rand.h"
#include "dns/message.h"
#include "health/statuses.h"
#include "metrics/registry.h"
#include "querylog/avro_logger.h"
#include "querylog/file_logger.h"
#include "server/request.h"
#include "server/resolve.h"
#include "server/server.h"
#include "server/worker.h"
#include "targeting/geo/ip.h"
#include "test_util.h"
#include "zones/directory.h"

// Counts the heap allocations of the calling thread while counting is on.
namespace {
thread_local bool t_counting = false;
thread_local size_t t_allocations = 0;

void* countedAlloc(size_t n, size_t align) {
  if (t_counting) ++t_allocations;
  if (n == 0) n = 1;
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n);
  } else if (::posix_memalign(&p, align, n) != 0) {
    p = nullptr;
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t n) { return countedAlloc(n, 0); }
void* operator new[](size_t n) { return countedAlloc(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return countedAlloc(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) {
  return countedAlloc(n, static_cast<size_t>(a));
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return countedAlloc(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return countedAlloc(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace server {
namespace {

// Looks at each entry without keeping it (a copy would allocate).
class CheckingLogger final : public querylog::QueryLogger {
 public:
  base::Error Write(const querylog::EntryView& e) override {
    ++written;
    if (e.Name != "www.example.com." && e.Name != "nosuch.example.com." &&
        e.Name != "checked.example.com.") {
      ADD_FAILURE() << e.Name;
    }
    last_label.assign(e.LabelName);
    return {};
  }
  base::Error Close() override { return {}; }
  size_t written = 0;
  std::string last_label = std::string(32, ' ');  // room kept: assign does not allocate
};

using testing::Addr;
using testing::BufferWriter;
using testing::MemoryLogger;

std::vector<uint8_t> Query(std::string_view name, uint16_t qtype,
                           std::vector<std::pair<uint16_t, std::vector<uint8_t>>> options = {},
                           bool edns = false) {
  return testing::QueryWithOptions(name, qtype, options, edns);
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/serve_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string zone = R"({
      "targeting": "@",
      "data": {
        "": {"ns": ["ns1.example.com."]},
        "www": {"a": [["192.0.2.10"], ["192.0.2.11"]], "aaaa": [["2001:db8::10"]]},
        "txt": {"txt": ["hello world"]},
        "mail": {"mx": [{"preference": 10, "mx": "mx.example.net."}]},
        "pool": {"max_hosts": 3, "a": [["192.0.2.1", 10], ["192.0.2.2", 20], ["192.0.2.3", 30],
                                       ["192.0.2.4", 40], ["192.0.2.5", 0]]},
        "big": {"txt": ["BIG_TEXT_1", "BIG_TEXT_2"]},
        "blog": {"cname": "hosting.example.net."},
        "web": {"alias": "www"},
        "checked": {"health": {"type": "edge"}, "max_hosts": 2,
                    "a": [["192.0.2.21"], ["192.0.2.22"], ["192.0.2.23"]]}
      }})";
    // Two TXT records of 300 bytes: more than a client of 512 bytes takes.
    for (const char* mark : {"BIG_TEXT_1", "BIG_TEXT_2"}) {
      zone.replace(zone.find(mark), std::string_view(mark).size(), std::string(300, mark[9]));
    }
    std::ofstream(dir_ + "/example.com.json") << zone;
    std::ofstream(dir_ + "/waypost.conf") << "";
    // The health directory: two of the three checked addresses are healthy.
    std::filesystem::create_directory(dir_ + "/health");
    std::ofstream(dir_ + "/health/edge.json") << R"({"192.0.2.21": 2, "192.0.2.22": 2})";
    ASSERT_FALSE(health::reloadDirectory(health_registry_, dir_ + "/health"));
    info_.ID = "pop1";
    info_.Version = "v-test";
    info_.Hostname = "ns-host";
    srv_ = NewServer();
    resolver_ = NewResolver(appconfig::AppConfig{}, info_, srv_->mux());
    auto zd = zones::NewZoneDirectory(dir_, *resolver_, statuses_);
    ASSERT_FALSE(zd.err);
    zd_ = std::move(zd.directory);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Serves with the configuration text `conf` from here on: a server, resolver and zone
  // directory of its own.
  void Reconfigure(std::string_view conf) {
    auto cfg = appconfig::ParseConfig(conf, "test.conf");
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    zd_.reset();
    resolver_.reset();
    srv_ = NewServer();
    resolver_ = NewResolver(*cfg, info_, srv_->mux());
    auto zd = zones::NewZoneDirectory(dir_, *resolver_, statuses_);
    ASSERT_FALSE(zd.err);
    zd_ = std::move(zd.directory);
  }

  // Serves one query through the listener's path with the worker's scratch.
  void Serve(const std::vector<uint8_t>& wire, BufferWriter& w) {
    ServeMessage(dns::Bytes(wire), w.remote(), *scratch_.request, scratch_.arena, w, *srv_);
  }

  double Count(const std::string& qtype, const std::string& qname, const std::string& rcode) {
    return resolver_->metrics()
        .Queries
        .Add({{"zone", "example.com"}, {"qtype", qtype}, {"qname", qname}, {"rcode", rcode}})
        .Value();
  }

  std::string dir_;
  health::StatusRegistry health_registry_;
  std::shared_ptr<health::StatusTable> statuses_ =
      std::make_shared<health::StatusTable>(health_registry_);
  monitor::ServerInfo info_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<Resolver> resolver_;  // registers the zones on srv_
  std::unique_ptr<zones::ZoneDirectory> zd_;
  WorkerScratch scratch_;
};

TEST_F(ServeTest, ClientSubnetRulesAndTheLogEntry) {
  auto logger = std::make_shared<MemoryLogger>();
  resolver_->SetQueryLogger(logger);
  BufferWriter w(Addr("udp", "198.51.100.7", 4242));

  struct Case {
    std::vector<uint8_t> ecs;  // empty: no option
    const char* client_addr;
    bool has_ecs;
  };
  const Case cases[] = {
      {{}, "198.51.100.7/32", false},
      {{0, 1, 24, 0, 192, 0, 2}, "192.0.2.0/24", true},    // documentation, public
      {{0, 1, 8, 0, 10}, "198.51.100.7/32", true},         // RFC 1918
      {{0, 1, 16, 0, 172, 16}, "198.51.100.7/32", true},   // RFC 1918
      {{0, 1, 16, 0, 192, 168}, "198.51.100.7/32", true},  // RFC 1918
      {{0, 1, 16, 0, 169, 254}, "198.51.100.7/32", true},  // link-local
      {{0, 1, 8, 0, 127}, "198.51.100.7/32", true},        // loopback
      {{0, 1, 8, 0, 224}, "198.51.100.7/32", true},        // multicast
      {{0, 1, 0, 0}, "198.51.100.7/32", true},             // 0.0.0.0
      {{0, 1, 16, 0, 172, 32}, "172.32.0.0/16", true},     // just outside 172.16/12
      {{0, 2, 32, 0, 0x20, 0x01, 0x0d, 0xb8}, "2001:db8::/32", true},
      {{0, 2, 8, 0, 0xfd}, "198.51.100.7/32", true},         // fc00::/7
      {{0, 2, 10, 0, 0xfe, 0x80}, "198.51.100.7/32", true},  // link-local
      {{0, 2, 16, 0, 0xff, 0x01}, "198.51.100.7/32", true},  // interface-local multicast
      {{0, 2, 16, 0, 0xff, 0x02}, "198.51.100.7/32", true},  // link-local multicast
  };
  for (const Case& c : cases) {
    logger->entries.clear();
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> opts;
    if (!c.ecs.empty()) opts.push_back({dns::kOptionClientSubnet, c.ecs});
    Serve(Query("WWW.Example.COM", dns::kTypeA, opts), w);
    ASSERT_EQ(logger->entries.size(), 1u) << c.client_addr;
    const querylog::Entry& e = logger->entries[0];
    EXPECT_EQ(e.ClientAddr, c.client_addr);
    EXPECT_EQ(e.HasECS, c.has_ecs);
    EXPECT_EQ(e.RemoteAddr, "198.51.100.7");
    EXPECT_EQ(e.Name, "www.example.com.");
    EXPECT_EQ(e.Origin, "example.com");
    EXPECT_EQ(e.Qtype, dns::kTypeA);
    EXPECT_EQ(e.Rcode, 0);
    EXPECT_EQ(e.AnswerCount, 2);
    EXPECT_EQ(e.LabelName, "www");
    EXPECT_EQ(e.Version, "v-test");
    EXPECT_FALSE(e.IsTCP);
    // The decision: the scope sent back (source prefix 0 asks for no address to be used:
    // scope 0; others at least /16), the variant that answered, the time in µs.
    const int scope = !c.has_ecs ? -1 : c.ecs[2] == 0 ? 0 : 16;
    EXPECT_EQ(e.EcsScope, scope);
    EXPECT_EQ(e.Matched, "@");
    EXPECT_EQ(e.TimeMicros, e.Time / 1000);
    EXPECT_EQ(e.Server, "pop1");
    EXPECT_EQ(e.Hostname, "ns-host");
    ASSERT_TRUE(e.Targets.has_value());
    EXPECT_EQ(*e.Targets, std::vector<std::string>{"@"});
    ASSERT_TRUE(e.AnswerData.has_value());
    std::vector<std::string> data = *e.AnswerData;
    std::sort(data.begin(), data.end());
    EXPECT_EQ(data, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
    const dns::Message& reply = w.Reply();
    if (c.has_ecs) {
      ASSERT_EQ(reply.options.size(), 1u);
      EXPECT_EQ(reply.options[0].subnet.scope_prefix, scope);
    }
  }

  // NXDOMAIN over TCP: the label's first part, no answers, AnswerData never filled.
  logger->entries.clear();
  BufferWriter tcp(Addr("tcp", "2001:db8::1", 4242));
  Serve(Query("a.nosuch.example.com", dns::kTypeTXT), tcp);
  ASSERT_EQ(logger->entries.size(), 1u);
  EXPECT_EQ(logger->entries[0].Rcode, dns::kRcodeNXDomain);
  EXPECT_EQ(logger->entries[0].LabelName, "a");
  EXPECT_EQ(logger->entries[0].Matched, "");
  EXPECT_EQ(logger->entries[0].ClientAddr, "2001:db8::1/128");
  EXPECT_TRUE(logger->entries[0].IsTCP);
  EXPECT_FALSE(logger->entries[0].AnswerData.has_value());
  // Nothing is left over from the client-subnet query before it.
  EXPECT_FALSE(logger->entries[0].HasECS);
  EXPECT_EQ(logger->entries[0].AnswerCount, 0);
  EXPECT_EQ(logger->entries[0].Name, "a.nosuch.example.com.");

  // BADVERS is logged with its rcode.
  logger->entries.clear();
  auto badvers = Query("www.example.com", dns::kTypeA, {}, true);
  badvers[badvers.size() - 5] = 1;  // the OPT record's version byte
  Serve(badvers, w);
  ASSERT_EQ(logger->entries.size(), 1u);
  EXPECT_EQ(logger->entries[0].Rcode, dns::kRcodeBadVers);

  // Answer data of the other kinds.
  logger->entries.clear();
  Serve(Query("txt.example.com", dns::kTypeTXT), w);
  Serve(Query("mail.example.com", dns::kTypeMX), w);
  ASSERT_EQ(logger->entries.size(), 2u);
  EXPECT_EQ(*logger->entries[0].AnswerData, std::vector<std::string>{"hello world"});
  EXPECT_EQ(*logger->entries[1].AnswerData, std::vector<std::string>{"mx.example.net."});

  // A request that does not parse in full gets no entry.
  logger->entries.clear();
  auto broken = Query("www.example.com", dns::kTypeA, {}, true);
  broken.erase(broken.end() - 3, broken.end());
  Serve(broken, w);
  EXPECT_TRUE(logger->entries.empty());
  EXPECT_EQ(w.Reply().header.rcode, dns::kRcodeFormErr);
}

TEST_F(ServeTest, StatisticsRingsGetTheLabelAndThePeersText) {
  const std::shared_ptr<zones::ZoneStats> stats = zd_->StatsOf("example.com");
  ASSERT_NE(stats, nullptr);
  // Peers alternating and repeating, a client subnet that must not be taken for the peer.
  // An IPv4-mapped peer is written as its IPv4 address.
  const char* peers[] = {"198.51.100.7",        "198.51.100.7", "2001:db8::1", "198.51.100.8",
                         "::ffff:198.51.100.7", "198.51.100.7", "2001:db8::1"};
  const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> ecs = {
      {dns::kOptionClientSubnet, {0, 1, 24, 0, 192, 0, 2}}};
  for (const char* peer : peers) {
    BufferWriter w(Addr("udp", peer, 4242));
    Serve(Query("WWW.example.com", dns::kTypeA, ecs), w);
    Serve(Query("example.com", dns::kTypeNS), w);
  }
  const auto clients = stats->clients.Counts();
  EXPECT_EQ(clients, (std::unordered_map<std::string, int64_t>{
                         {"198.51.100.7", 8}, {"2001:db8::1", 4}, {"198.51.100.8", 2}}));
  const auto labels = stats->labels.Counts();
  EXPECT_EQ(labels, (std::unordered_map<std::string, int64_t>{{"www", 7}, {"", 7}}));
}

// A provider that puts every client in Germany.
class GermanyProvider final : public geo::Provider {
 public:
  geo::ASNResult GetASN(const geo::IP&) override { return {}; }
  geo::CountryResult GetCountry(const geo::IP&) override { return {"de", "europe", 16}; }
  base::Result<geo::Location> GetLocation(const geo::IP&) override {
    return base::Error::New("no location");
  }
  bool HasASN() override { return false; }
  bool HasCountry() override { return true; }
  bool HasLocation() override { return false; }
};

// Targeting asks the provider the server was given: with one, a German client gets the
// "de" variant and the _country answer names it; without one, the base label answers.
TEST_F(ServeTest, TargetingAsksTheServersGeoProvider) {
  std::ofstream(dir_ + "/geo.example.json") << R"({"targeting": "country @", "data": {
      "": {"ns": ["ns1.geo.example."]},
      "www": {"a": [["192.0.2.1"]]},
      "www.de": {"a": [["192.0.2.49"]]}}})";
  ASSERT_FALSE(zd_->Reload());
  for (const bool with_geo : {false, true}) {
    SCOPED_TRACE(with_geo);
    resolver_->SetGeoProvider(with_geo ? std::make_shared<GermanyProvider>() : nullptr);
    BufferWriter w(Addr("udp", "198.51.100.7", 4242));
    Serve(Query("www.geo.example", dns::kTypeA), w);
    ASSERT_EQ(w.Reply().answer.size(), 1u);
    EXPECT_EQ(geo::ToString(geo::IPFromBytes(w.Reply().answer[0].rdata)),
              with_geo ? "192.0.2.49" : "192.0.2.1");
    BufferWriter local(Addr("udp", "127.0.0.1", 4242));
    Serve(Query("_country.geo.example", dns::kTypeTXT), local);
    ASSERT_EQ(local.Reply().answer.size(), 1u);
    const dns::Bytes txt = local.Reply().answer[0].rdata;
    const std::string text(txt.begin(), txt.end());
    EXPECT_EQ(text.find("de @") != std::string::npos, with_geo) << text;
  }
}

TEST_F(ServeTest, QueryCounterLabels) {
  BufferWriter w(Addr("udp", "127.0.0.1", 4242));
  const double a = Count("A", "_", "NOERROR");
  const double mx = Count("MX", "_", "NOERROR");
  const double nx = Count("AAAA", "_error", "NXDOMAIN");
  Serve(Query("www.example.com", dns::kTypeA), w);
  Serve(Query("WWW.example.com", dns::kTypeA), w);
  Serve(Query("www.example.com", dns::kTypeMX), w);  // NODATA
  Serve(Query("nosuch.example.com", dns::kTypeAAAA), w);
  EXPECT_EQ(Count("A", "_", "NOERROR") - a, 2);
  EXPECT_EQ(Count("MX", "_", "NOERROR") - mx, 1);
  EXPECT_EQ(Count("AAAA", "_error", "NXDOMAIN") - nx, 1);

  resolver_->DetailedMetrics = true;
  const double detailed = Count("A", "www", "NOERROR");
  Serve(Query("Www.example.com", dns::kTypeA), w);
  EXPECT_EQ(Count("A", "www", "NOERROR") - detailed, 1);
}

uint64_t FrozenClock() { return 3600'000'000; }

// Rate limiting on the query path, with the limiter's clock frozen: one reply a second
// per bucket, so the second reply of a bucket is limited (dropped, Slip 2) and the third
// slips. Over TCP nothing is limited; the query log tells each reply's fate.
TEST_F(ServeTest, RateLimitedReplies) {
  Reconfigure("[RRL]\nResponsesPerSecond = 1\nSlip = 2\n");
  ASSERT_NE(resolver_->rateLimiter(), nullptr);
  resolver_->rateLimiter()->SetClockForTest(&FrozenClock);
  auto logger = std::make_shared<MemoryLogger>();
  resolver_->SetQueryLogger(logger);
  BufferWriter udp(Addr("udp", "198.51.100.7", 4242));
  BufferWriter udp_neighbour(Addr("udp", "198.51.100.200", 53));
  BufferWriter tcp(Addr("tcp", "198.51.100.7", 4242));
  struct Case {
    const char* what;
    BufferWriter& w;
    std::string name;
    uint16_t qtype;
    const char* want;    // "full", "slip", "none"
    const char* logged;  // the entry's RateLimited; null: no entry (REFUSED)
  };
  const Case cases[] = {
      {"first answer", udp, "www.example.com", dns::kTypeA, "full", ""},
      {"second: dropped", udp, "www.example.com", dns::kTypeA, "none", "drop"},
      {"third: slipped", udp, "WWW.example.com", dns::kTypeA, "slip", "slip"},
      {"the same /24", udp_neighbour, "www.example.com", dns::kTypeA, "none", "drop"},
      {"TCP is never limited", tcp, "www.example.com", dns::kTypeA, "full", ""},
      {"another type", udp, "www.example.com", dns::kTypeAAAA, "full", ""},
      {"NXDOMAIN", udp, "nosuch1.example.com", dns::kTypeA, "full", ""},
      {"NXDOMAIN of another name, one zone", udp, "nosuch2.example.com", dns::kTypeA, "none",
       "drop"},
      {"REFUSED", udp, "example.org", dns::kTypeA, "full", nullptr},
      {"REFUSED of another name, one network", udp, "other.example.org", dns::kTypeA, "none",
       nullptr},
      {"REFUSED slips too", udp_neighbour, "example.net", dns::kTypeA, "slip", nullptr},
  };
  std::vector<std::string> want_logged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int writes = c.w.writes;
    Serve(Query(c.name, c.qtype, {}, /*edns=*/true), c.w);
    if (c.logged != nullptr) want_logged.push_back(c.logged);
    if (std::string_view(c.want) == "none") {
      EXPECT_EQ(c.w.writes, writes);
      continue;
    }
    ASSERT_EQ(c.w.writes, writes + 1);
    const dns::Message& reply = c.w.Reply();
    ASSERT_EQ(reply.question.size(), 1u);
    EXPECT_EQ(reply.edns.udp_size != 0, true) << "the OPT record is kept";
    if (std::string_view(c.want) == "slip") {
      EXPECT_TRUE(reply.header.tc);
      EXPECT_TRUE(reply.answer.empty());
      EXPECT_TRUE(reply.authority.empty());
    } else {
      EXPECT_FALSE(reply.header.tc);
      EXPECT_FALSE(reply.answer.empty() && reply.authority.empty() &&
                   reply.header.rcode != dns::kRcodeRefused);
    }
  }
  std::vector<std::string> logged;
  for (const querylog::Entry& e : logger->entries) logged.push_back(e.RateLimited);
  EXPECT_EQ(logged, want_logged);
}

// Limited or not, a warmed-up query allocates nothing: the table is fixed and the log
// line (once a second per network) was written in the first round.
TEST_F(ServeTest, RateLimitedQueriesAllocateNothing) {
  Reconfigure("[RRL]\nResponsesPerSecond = 1\nSlip = 2\n");
  resolver_->rateLimiter()->SetClockForTest(&FrozenClock);
  BufferWriter w(Addr("udp", "198.51.100.7", 4242));
  const std::vector<std::vector<uint8_t>> queries = {Query("www.example.com", dns::kTypeA),
                                                     Query("nosuch.example.com", dns::kTypeA),
                                                     Query("example.org", dns::kTypeA)};
  for (int round = 0; round < 2; ++round) {
    for (const auto& q : queries) Serve(q, w);
  }
  for (const auto& q : queries) {
    t_allocations = 0;
    t_counting = true;
    Serve(q, w);
    t_counting = false;
    EXPECT_EQ(t_allocations, 0u);
  }
}

TEST_F(ServeTest, MinimalANYOverUDPOnly) {
  Reconfigure("[DNS]\nMinimalANY = true\n");
  BufferWriter udp(Addr("udp", "198.51.100.7", 4242));
  BufferWriter tcp(Addr("tcp", "198.51.100.7", 4242));
  struct Case {
    const char* what;
    BufferWriter& w;
    std::string name;
    std::vector<uint16_t> types;  // of the answer's records, in order
  };
  const Case cases[] = {
      {"UDP: the first RRset", udp, "www.example.com", {dns::kTypeA, dns::kTypeA}},
      {"TCP: every RRset", tcp, "www.example.com", {dns::kTypeA, dns::kTypeA, dns::kTypeAAAA}},
      {"the apex over UDP", udp, "example.com", {dns::kTypeNS}},
      {"a CNAME answers as before", udp, "blog.example.com", {dns::kTypeCNAME}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(Query(c.name, dns::kTypeANY), c.w);
    std::vector<uint16_t> types;
    for (const dns::RR& rr : c.w.Reply().answer) types.push_back(rr.type);
    EXPECT_EQ(types, c.types);
  }
}

TEST_F(ServeTest, WriteErrorFallsBackToServfail) {
  BufferWriter w(Addr("udp", "127.0.0.1", 4242));
  w.fail_writes = 1;
  Serve(Query("www.example.com", dns::kTypeA), w);
  EXPECT_EQ(w.writes, 2);
  const dns::Message& reply = w.Reply();
  EXPECT_EQ(reply.header.rcode, dns::kRcodeServFail);
  EXPECT_TRUE(reply.answer.empty());
  ASSERT_EQ(reply.question.size(), 1u);
}

TEST_F(ServeTest, WarmedUpQueriesAllocateNothing) {
  BufferWriter w(Addr("udp", "198.51.100.7", 4242));
  const std::vector<std::vector<uint8_t>> queries = {
      Query("www.example.com", dns::kTypeA),
      Query("WWW.EXAMPLE.COM", dns::kTypeAAAA, {}, true),
      Query("www.example.com", dns::kTypeMX),  // NODATA
      Query("nosuch.example.com", dns::kTypeA),
      Query("checked.example.com", dns::kTypeA),  // health-tested records
      Query("www.example.com", dns::kTypeA,
            {{dns::kOptionNSID, {}},
             {dns::kOptionClientSubnet, {0, 1, 24, 0, 192, 0, 2}},
             {dns::kOptionCookie, {1, 2, 3, 4, 5, 6, 7, 8}}}),
  };
  // The counter sees what the heap serves on this thread.
  t_allocations = 0;
  t_counting = true;
  auto probe = std::make_unique<std::string>(100, 'x');
  t_counting = false;
  ASSERT_EQ(t_allocations, 2u);
  probe.reset();

  // The query log on too: the entry is the worker's own, reused query after query, and
  // the JSON-lines and Avro loggers append to the worker's own buffer.
  auto checking = std::make_shared<CheckingLogger>();
  char tmpl[] = "/tmp/serve-test-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto json = std::make_shared<querylog::FileLogger>(dir + "/query.log", 0, 0);
  auto avro = querylog::NewAvroLogger(dir, 1 << 30, std::chrono::hours(1));
  ASSERT_TRUE(avro.ok());
  const std::pair<const char*, std::shared_ptr<querylog::QueryLogger>> loggers[] = {
      {"query log off", nullptr},
      {"query log on", checking},
      {"JSON lines", json},
      {"Avro", *avro}};
  for (const auto& [what, logger] : loggers) {
    SCOPED_TRACE(what);
    resolver_->SetQueryLogger(logger);
    // The first round fills the per-thread caches (counter children, routing table, the
    // entry's texts, the log's buffer).
    for (const auto& q : queries) Serve(q, w);
    for (const auto& q : queries) {
      t_allocations = 0;
      t_counting = true;
      Serve(q, w);
      t_counting = false;
      EXPECT_EQ(t_allocations, 0u);
      EXPECT_EQ(w.Reply().header.qr, true);
    }
    const dns::Message& reply = w.Reply();
    EXPECT_EQ(reply.answer.size(), 2u);
    ASSERT_EQ(reply.options.size(), 3u);
    EXPECT_EQ(std::string(reply.options[0].data.begin(), reply.options[0].data.end()), "pop1");
  }
  resolver_->SetQueryLogger(nullptr);
  EXPECT_EQ(checking->written, 2 * queries.size());
  EXPECT_EQ(checking->last_label, "www");
  ASSERT_FALSE(json->Close());
  std::ifstream log(dir + "/query.log");
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(log), {}, '\n'), 2 * queries.size());
  ASSERT_FALSE((*avro)->Close());
  std::filesystem::remove_all(dir);

  // The health-tested answer holds the two healthy records only.
  Serve(queries[4], w);
  std::vector<std::string> got;
  for (const dns::RR& rr : w.Reply().answer) {
    got.push_back(geo::ToString(geo::IPFromBytes(rr.rdata)));
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.21", "192.0.2.22"}));
}

TEST(QuestionLabel, RelativeToTheZone) {
  struct Case {
    const char* name;
    size_t zone_labels;
    const char* want;
  };
  const Case cases[] = {
      {"www.example.com", 2, "www"},
      {"example.com", 2, ""},
      {"a.b.example.com", 2, "a.b"},
      {"_status.tarvosk", 1, "_status"},
      {"www.example.com", 0, "www.example.com"},
  };
  for (const Case& c : cases) {
    auto wire = testing::WireName(c.name);
    char buf[dns::kMaxNameLength];
    EXPECT_EQ(getQuestionName(dns::WireName(wire), c.zone_labels, buf), c.want) << c.name;
  }
}

}  // namespace
}  // namespace server
