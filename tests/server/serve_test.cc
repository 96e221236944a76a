// Query resolution through a real Server and zone manager with a writer that packs the
// reply: the client-subnet rules, the query log entry, the query counter, the SERVFAIL
// fall-back, and that a warmed-up query allocates nothing on the heap.
#include "server/serve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <vector>

#include "dns/message.h"
#include "metrics/registry.h"
#include "server/request.h"
#include "server/server.h"
#include "server/worker.h"
#include "targeting/geo/ip.h"
#include "test_util.h"
#include "zones/muxmanager.h"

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
void* operator new(size_t n, std::align_val_t a) {
  return countedAlloc(n, static_cast<size_t>(a));
}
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
    std::ofstream(dir_ + "/example.com.json") << R"({
      "targeting": "@",
      "data": {
        "": {"ns": ["ns1.example.com."]},
        "www": {"a": [["192.0.2.10"], ["192.0.2.11"]], "aaaa": [["2001:db8::10"]]},
        "txt": {"txt": ["hello world"]},
        "mail": {"mx": [{"preference": 10, "mx": "mx.example.net."}]}
      }})";
    std::ofstream(dir_ + "/waypost.conf") << "";
    info_.ID = "pop1";
    info_.Version = "v-test";
    srv_ = NewServer(appconfig::AppConfig{}, info_);
    auto mm = zones::NewMuxManager(dir_, *srv_);
    ASSERT_FALSE(mm.err);
    mm_ = std::move(mm.manager);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Serves one query through the listener's path with the worker's scratch.
  void Serve(const std::vector<uint8_t>& wire, PackingWriter& w) {
    ServeMessage(dns::Bytes(wire), *scratch_.request, scratch_.arena, w, *srv_);
  }

  double Count(const std::string& qtype, const std::string& qname, const std::string& rcode) {
    return srv_->metrics()
        .Queries.Add({{"zone", "example.com"}, {"qtype", qtype}, {"qname", qname},
                      {"rcode", rcode}})
        .Value();
  }

  std::string dir_;
  monitor::ServerInfo info_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<zones::MuxManager> mm_;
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
      {{0, 1, 24, 0, 192, 0, 2}, "192.0.2.0/24", true},       // documentation, public
      {{0, 1, 8, 0, 10}, "198.51.100.7/32", true},            // RFC 1918
      {{0, 1, 16, 0, 172, 16}, "198.51.100.7/32", true},      // RFC 1918
      {{0, 1, 16, 0, 192, 168}, "198.51.100.7/32", true},     // RFC 1918
      {{0, 1, 16, 0, 169, 254}, "198.51.100.7/32", true},     // link-local
      {{0, 1, 8, 0, 127}, "198.51.100.7/32", true},           // loopback
      {{0, 1, 8, 0, 224}, "198.51.100.7/32", true},           // multicast
      {{0, 1, 0, 0}, "198.51.100.7/32", true},                // 0.0.0.0
      {{0, 1, 16, 0, 172, 32}, "172.32.0.0/16", true},        // just outside 172.16/12
      {{0, 2, 32, 0, 0x20, 0x01, 0x0d, 0xb8}, "2001:db8::/32", true},
      {{0, 2, 8, 0, 0xfd}, "198.51.100.7/32", true},          // fc00::/7
      {{0, 2, 10, 0, 0xfe, 0x80}, "198.51.100.7/32", true},   // link-local
      {{0, 2, 16, 0, 0xff, 0x01}, "198.51.100.7/32", true},   // interface-local multicast
      {{0, 2, 16, 0, 0xff, 0x02}, "198.51.100.7/32", true},   // link-local multicast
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
  broken.resize(broken.size() - 3);
  Serve(broken, w);
  EXPECT_TRUE(logger->entries.empty());
  EXPECT_EQ(w.Reply().header.rcode, dns::kRcodeFormErr);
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
  auto options = testing::QueryWithOptions(
      "www.example.com", dns::kTypeAAAA,
      {{dns::kOptionNSID, {}}, {dns::kOptionClientSubnet, {0, 1, 24, 0, 81, 2, 69}},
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
  std::vector<uint8_t> compressed = {0x01, 0x61, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                     3,    'w',  'w', 'w', 0xC0, 0, 0, 1, 0, 1};
  const Case cases[] = {{"plain", plain},         {"trailing", trailing},
                        {"edns", edns},           {"options", options},
                        {"bad subnet", bad_subnet}, {"short count", short_count},
                        {"extended rcode", ext_rcode}, {"compressed", compressed}};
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
      {"www.example.com", 2, "www"}, {"example.com", 2, ""},
      {"a.b.example.com", 2, "a.b"}, {"_status.tarvosk", 1, "_status"},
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
