// Query resolution through a real Server and zone directory with a writer that packs the
// reply: the client-subnet rules, the query log entry, the query counter, the SERVFAIL
// fall-back, and that a warmed-up query allocates nothing on the heap.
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
#include "server/request.h"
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

using testing::Addr;
using testing::MemoryLogger;
using testing::PackingWriter;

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
    srv_ = NewServer(appconfig::AppConfig{}, info_);
    auto zd = zones::NewZoneDirectory(dir_, *srv_, statuses_);
    ASSERT_FALSE(zd.err);
    zd_ = std::move(zd.directory);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Serves one query through the listener's path with the worker's scratch.
  void Serve(const std::vector<uint8_t>& wire, PackingWriter& w) {
    ServeMessage(dns::Bytes(wire), *scratch_.request, scratch_.arena, w, *srv_);
  }

  double Count(const std::string& qtype, const std::string& qname, const std::string& rcode) {
    return srv_->metrics()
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
  std::unique_ptr<zones::ZoneDirectory> zd_;
  WorkerScratch scratch_;
};

TEST_F(ServeTest, ClientSubnetRulesAndTheLogEntry) {
  auto logger = std::make_shared<MemoryLogger>();
  srv_->SetQueryLogger(logger);
  PackingWriter w(Addr("udp", "127.0.0.1", 53), Addr("udp", "198.51.100.7", 4242));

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
    ASSERT_TRUE(e.Targets.has_value());
    EXPECT_EQ(*e.Targets, std::vector<std::string>{"@"});
    ASSERT_TRUE(e.AnswerData.has_value());
    std::vector<std::string> data = *e.AnswerData;
    std::sort(data.begin(), data.end());
    EXPECT_EQ(data, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
    const dns::Message& reply = w.Reply();
    if (c.has_ecs) {
      ASSERT_EQ(reply.options.size(), 1u);
      EXPECT_EQ(reply.options[0].subnet.scope_prefix, 16);
    }
  }

  // NXDOMAIN over TCP: the label's first part, no answers, AnswerData never filled.
  logger->entries.clear();
  PackingWriter tcp(Addr("tcp", "127.0.0.1", 53), Addr("tcp", "2001:db8::1", 4242));
  Serve(Query("a.nosuch.example.com", dns::kTypeTXT), tcp);
  ASSERT_EQ(logger->entries.size(), 1u);
  EXPECT_EQ(logger->entries[0].Rcode, dns::kRcodeNXDomain);
  EXPECT_EQ(logger->entries[0].LabelName, "a");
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
  const zones::Zone& zone = *zd_->Zones().at("example.com");
  ASSERT_NE(zone.Metrics.LabelStats, nullptr);
  ASSERT_NE(zone.Metrics.ClientStats, nullptr);
  // Peers alternating and repeating, a client subnet that must not be taken for the peer.
  // An IPv4-mapped peer is written as its IPv4 address.
  const char* peers[] = {"198.51.100.7",        "198.51.100.7", "2001:db8::1", "198.51.100.8",
                         "::ffff:198.51.100.7", "198.51.100.7", "2001:db8::1"};
  const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> ecs = {
      {dns::kOptionClientSubnet, {0, 1, 24, 0, 192, 0, 2}}};
  for (const char* peer : peers) {
    PackingWriter w(Addr("udp", "127.0.0.1", 53), Addr("udp", peer, 4242));
    Serve(Query("WWW.example.com", dns::kTypeA, ecs), w);
    Serve(Query("example.com", dns::kTypeNS), w);
  }
  const auto clients = zone.Metrics.ClientStats->Counts();
  EXPECT_EQ(clients, (std::unordered_map<std::string, int64_t>{
                         {"198.51.100.7", 8}, {"2001:db8::1", 4}, {"198.51.100.8", 2}}));
  const auto labels = zone.Metrics.LabelStats->Counts();
  EXPECT_EQ(labels, (std::unordered_map<std::string, int64_t>{{"www", 7}, {"", 7}}));
}

TEST_F(ServeTest, QueryCounterLabels) {
  PackingWriter w(Addr("udp", "127.0.0.1", 53), Addr("udp", "127.0.0.1", 4242));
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

  srv_->DetailedMetrics = true;
  const double detailed = Count("A", "www", "NOERROR");
  Serve(Query("Www.example.com", dns::kTypeA), w);
  EXPECT_EQ(Count("A", "www", "NOERROR") - detailed, 1);
}

TEST_F(ServeTest, WriteErrorFallsBackToServfail) {
  PackingWriter w(Addr("udp", "127.0.0.1", 53), Addr("udp", "127.0.0.1", 4242));
  w.fail_writes = 1;
  Serve(Query("www.example.com", dns::kTypeA), w);
  EXPECT_EQ(w.writes, 2);
  const dns::Message& reply = w.Reply();
  EXPECT_EQ(reply.header.rcode, dns::kRcodeServFail);
  EXPECT_TRUE(reply.answer.empty());
  ASSERT_EQ(reply.question.size(), 1u);
}

TEST_F(ServeTest, WarmedUpQueriesAllocateNothing) {
  PackingWriter w(Addr("udp", "127.0.0.1", 53), Addr("udp", "198.51.100.7", 4242));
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

  // Both ways of writing the reply: packed from a message, and as wire bytes.
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "wire bytes" : "packed");
    w.direct = direct;
    // The first round fills the per-thread caches (counter children, routing table).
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
  EXPECT_GT(w.wire_writes, 0);

  // The health-tested answer holds the two healthy records only.
  Serve(queries[4], w);
  std::vector<std::string> got;
  for (const dns::RR& rr : w.Reply().answer) {
    got.push_back(geo::ToString(geo::IPFromBytes(rr.rdata)));
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.21", "192.0.2.22"}));
}

// A writer that offers its buffer gets an answer written as wire bytes; one that takes
// only messages gets it packed. From the same random draws, the bytes must be the same,
// and requests or replies the short way does not take must still come out alike.
TEST_F(ServeTest, DirectRepliesAreThePackedMessagesBytes) {
  using testing::QueryOptions;
  auto with = [](std::string_view name, QueryOptions o) { return testing::Query(name, o); };
  QueryOptions edns512;
  edns512.edns = true;
  edns512.udp_size = 512;
  QueryOptions edns_do;
  edns_do.edns = true;
  edns_do.do_bit = true;
  edns_do.udp_size = 4096;
  edns_do.rd = edns_do.cd = true;
  QueryOptions small;  // a payload size below 512 counts as 512
  small.edns = true;
  small.udp_size = 100;
  QueryOptions notify;
  notify.opcode = dns::kOpcodeNotify;

  auto opt_owner_pointer = Query("www.example.com", dns::kTypeA, {}, true);
  opt_owner_pointer[opt_owner_pointer.size() - 11] = 0xC0;          // the OPT owner as a pointer
  opt_owner_pointer.insert(opt_owner_pointer.end() - 10, 12 + 16);  // the question's root label
  auto badvers = Query("www.example.com", dns::kTypeA, {}, true);
  badvers[badvers.size() - 5] = 1;
  auto extra_record = Query("www.example.com", dns::kTypeA);
  extra_record[11] = 1;  // ARCOUNT 1: an A record in the additional section
  for (uint8_t b : {0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 99}) extra_record.push_back(b);
  auto trailing =
      Query("www.example.com", dns::kTypeA, {{dns::kOptionCookie, {1, 2, 3, 4, 5, 6, 7, 8}}});
  trailing.push_back(0xEE);

  struct Case {
    const char* what;
    std::vector<uint8_t> query;
    bool direct;  // answered the short way
    size_t limit = dns::kMaxTcpMessage;
  };
  const std::vector<Case> cases = {
      {"plain A", Query("www.example.com", dns::kTypeA), true},
      {"name case kept", Query("wWw.ExAmple.COM", dns::kTypeAAAA), true},
      {"EDNS 512 without flags: no OPT back", with("www.example.com", edns512), true},
      {"DO, RD, CD, 4096", with("www.example.com", edns_do), true},
      {"payload below 512", with("www.example.com", small), true},
      {"weighted pool", Query("pool.example.com", dns::kTypeA), true},
      {"MX", Query("mail.example.com", dns::kTypeMX), true},
      {"CNAME for any type", Query("blog.example.com", dns::kTypeAAAA), true},
      {"alias", Query("web.example.com", dns::kTypeA), true},
      {"apex NS", Query("example.com", dns::kTypeNS), true},
      {"NSID, client subnet, COOKIE kept in order, others dropped",
       Query("www.example.com", dns::kTypeA,
             {{dns::kOptionCookie, {1, 2, 3, 4, 5, 6, 7, 8}},
              {12, {0, 0, 0}},
              {dns::kOptionClientSubnet, {0, 1, 24, 0, 81, 2, 69}},
              {dns::kOptionNSID, {}}}),
       true},
      {"client subnet /20, IPv6, private",
       Query("www.example.com", dns::kTypeA,
             {{dns::kOptionClientSubnet, {0, 1, 20, 0, 81, 2, 64}},
              {dns::kOptionClientSubnet, {0, 2, 32, 0, 0x20, 0x01, 0x0d, 0xb8}},
              {dns::kOptionClientSubnet, {0, 1, 8, 0, 10}}}),
       true},
      {"trailing bytes", trailing, true},
      {"TXT over the client's size: cut", Query("big.example.com", dns::kTypeTXT), false, 512},
      {"TXT within 4096",
       with("big.example.com",
            [] {
              QueryOptions o;
              o.edns = true;
              o.udp_size = 4096;
              o.qtype = dns::kTypeTXT;
              return o;
            }()),
       true, 4096},
      {"NODATA", Query("www.example.com", dns::kTypeMX), false},
      {"NXDOMAIN", Query("nosuch.example.com", dns::kTypeA), false},
      {"five options",
       Query("www.example.com", dns::kTypeA,
             {{dns::kOptionNSID, {}}, {1, {}}, {2, {}}, {4, {}}, {5, {}}}),
       false},
      {"bad client subnet: FORMERR",
       Query("www.example.com", dns::kTypeA, {{dns::kOptionClientSubnet, {0, 1, 24, 0, 81, 2}}}),
       false},
      {"option running past the OPT data: FORMERR",
       [] {
         auto q = Query("www.example.com", dns::kTypeA, {{dns::kOptionCookie, {1, 2, 3, 4}}});
         q[q.size() - 5] = 9;
         return q;
       }(),
       false},
      {"BADVERS", badvers, false},
      {"OPT owner written as a pointer", opt_owner_pointer, false},
      {"an A record in the additional section", extra_record, false},
      {"NOTIFY", with("www.example.com", notify), false},
  };
  PackingWriter direct(Addr("udp", "127.0.0.1", 53), Addr("udp", "198.51.100.7", 4242));
  PackingWriter packed(Addr("udp", "127.0.0.1", 53), Addr("udp", "198.51.100.7", 4242));
  direct.direct = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    direct.limit = packed.limit = c.limit;
    const int wire_writes = direct.wire_writes;
    base::ThreadRandom() = base::Xoshiro256(7);
    Serve(c.query, direct);
    base::ThreadRandom() = base::Xoshiro256(7);
    Serve(c.query, packed);
    EXPECT_EQ(direct.wire_writes - wire_writes, c.direct ? 1 : 0);
    EXPECT_EQ(packed.wire_writes, 0);
    EXPECT_EQ(direct.Wire(), packed.Wire());
    ASSERT_GE(packed.Wire().size(), dns::kHeaderLength);
  }
  // The cut answer carries TC, the bad ones FORMERR: the cases reached what they name.
  direct.limit = 512;
  Serve(Query("big.example.com", dns::kTypeTXT), direct);
  EXPECT_TRUE(direct.Reply().header.tc);
  Serve(std::find_if(cases.begin(), cases.end(),
                     [](const Case& c) { return std::string_view(c.what).starts_with("bad"); })
            ->query,
        direct);
  EXPECT_EQ(direct.Reply().header.rcode, dns::kRcodeFormErr);
}

// The request as serve reads it must be what a full parse of the message gives, or the
// same failure, whether the listener's parse of the question is reused or not.
TEST(UnpackRequest, IsExactlyWhatAFullParseGives) {
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
  };
  auto plain = testing::Query("WwW.Example.com", {.id = 7, .rd = true, .cd = true});
  auto trailing = plain;
  trailing.insert(trailing.end(), {1, 2, 3});
  auto edns = testing::Query("www.example.com", {.edns = true, .do_bit = true});
  auto options = testing::QueryWithOptions("www.example.com", dns::kTypeAAAA,
                                           {{dns::kOptionNSID, {}},
                                            {dns::kOptionClientSubnet, {0, 1, 24, 0, 81, 2, 69}},
                                            {dns::kOptionCookie, {1, 2, 3, 4, 5, 6, 7, 8}}});
  // A client subnet with bits set past its /23 source prefix: the OPT does not parse.
  auto bad_subnet = testing::QueryWithOptions(
      "www.example.com", dns::kTypeA, {{dns::kOptionClientSubnet, {0, 1, 23, 0, 81, 2, 69}}});
  // An additional count promising a record that is not there.
  auto short_count = plain;
  short_count[11] = 1;
  // An extended rcode in the OPT's TTL field joins the header's rcode.
  auto ext_rcode = edns;
  ext_rcode[ext_rcode.size() - 6] = 1;
  // The question name "www" followed by a pointer into the header's bytes 4-5 (0x00 0x01
  // would not do; the ID bytes make a label): compressed, so parsed in full.
  std::vector<uint8_t> compressed = {0x01, 0x61, 0,   0,   0,   1,    0, 0, 0, 0, 0,
                                     0,    3,    'w', 'w', 'w', 0xC0, 0, 0, 1, 0, 1};
  const Case cases[] = {{"plain", plain},
                        {"trailing", trailing},
                        {"edns", edns},
                        {"options", options},
                        {"bad subnet", bad_subnet},
                        {"short count", short_count},
                        {"extended rcode", ext_rcode},
                        {"compressed", compressed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request req;
    ASSERT_EQ(ParseRequest(dns::Bytes(c.wire), req), Verdict::kServe);
    dns::Message got, full;
    const base::Error err = unpackRequest(req, got);
    const base::Error want = dns::Unpack(dns::Bytes(c.wire), full);
    ASSERT_EQ(static_cast<bool>(err), static_cast<bool>(want));
    if (want) {
      EXPECT_EQ(err.Message(), want.Message());
      continue;
    }
    EXPECT_EQ(dns::ToText(got), dns::ToText(full));
    EXPECT_EQ(got.header.rcode, full.header.rcode);
    EXPECT_EQ(got.edns.udp_size, full.edns.udp_size);
    EXPECT_EQ(got.edns.flags, full.edns.flags);
    EXPECT_EQ(got.edns.version, full.edns.version);
    ASSERT_EQ(got.options.size(), full.options.size());
    for (size_t i = 0; i < got.options.size(); ++i) {
      EXPECT_EQ(got.options[i].code, full.options[i].code);
      EXPECT_TRUE(std::ranges::equal(got.options[i].data, full.options[i].data));
      EXPECT_EQ(got.options[i].subnet.address, full.options[i].subnet.address);
    }
    ASSERT_EQ(got.question.size(), 1u);
    EXPECT_TRUE(std::ranges::equal(got.question[0].name, full.question[0].name));
    EXPECT_EQ(got.question[0].qtype, full.question[0].qtype);
    EXPECT_EQ(got.raw.data(), full.raw.data());
  }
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
    EXPECT_EQ(questionLabel(dns::WireName(wire), c.zone_labels, buf), c.want) << c.name;
  }
}

}  // namespace
}  // namespace server
