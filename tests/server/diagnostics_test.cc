// Diagnostic names: who may ask what (the loopback rule with peers that a system test
// on this machine cannot produce: every 127/8 source is loopback), the status JSON and
// its escaping, the TXT splitting, and _country/_status through query resolution with
// public IPv4 and IPv6 peers.
#include "server/diagnostics.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/arena.h"
#include "dns/message.h"
#include "server/explain.h"
#include "server/request.h"
#include "server/serve.h"
#include "server/server.h"
#include "server/worker.h"
#include "targeting/geo/ip.h"
#include "test_util.h"
#include "zones/directory.h"

namespace server {
namespace {

// The character strings of TXT RDATA.
std::vector<std::string> Strings(dns::Bytes rdata) {
  // Each string is a length byte followed by that many bytes, so the walk moves on by 1 + n. RDATA
  // 01 61 00 gives "a" from offset 0 and an empty string from offset 2.
  std::vector<std::string> out;
  size_t off = 0;
  while (off < rdata.size()) {
    const size_t n = rdata[off];
    // EXPECT_LE only records the failure and goes on, so the break below is what keeps a length
    // byte that points past the end from being read.
    EXPECT_LE(off + 1 + n, rdata.size());
    if (off + 1 + n > rdata.size()) break;
    out.emplace_back(reinterpret_cast<const char*>(rdata.data() + off + 1), n);
    off += 1 + n;
  }
  return out;
}

TEST(DiagnosticsPermitted, LoopbackPeersOrPublicDebugQueries) {
  struct Case {
    bool public_debug;
    geo::IP peer;
    bool want;
  };
  // A default-constructed address stands for a peer whose address is not known. The loopback rule
  // refuses it, and public debugging lets it through.
  const geo::IP invalid;
  const Case cases[] = {
      {false, geo::ParseIP("127.0.0.1"), true},
      {false, geo::ParseIP("127.255.3.9"), true},
      {false, geo::ParseIP("::1"), true},
      {false, geo::ParseIP("::ffff:127.0.0.2"), true},
      {false, geo::ParseIP("198.51.100.7"), false},
      {false, geo::ParseIP("128.0.0.1"), false},
      {false, geo::ParseIP("10.0.0.1"), false},
      {false, geo::ParseIP("2001:db8::1"), false},
      {false, geo::ParseIP("::"), false},
      {false, geo::ParseIP("::2"), false},
      {false, geo::ParseIP("::ffff:198.51.100.7"), false},
      {false, invalid, false},
      {true, geo::ParseIP("198.51.100.7"), true},
      {true, geo::ParseIP("2001:db8::1"), true},
      {true, invalid, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiagnosticsPermitted(c.public_debug, c.peer), c.want)
        << geo::ToString(c.peer) << " public=" << c.public_debug;
  }
}

// The second argument says whether the peer is permitted; without it only _country is still
// recognised. The comparison here is case-sensitive, yet the _Explain and _COUNTRY queries further
// down are answered, so folding the case is not this function's work.
TEST(DiagnosticFor, FirstPartComparedExactly) {
  EXPECT_EQ(diagnosticFor("_status", true), Diagnostic::kStatus);
  EXPECT_EQ(diagnosticFor("_health", true), Diagnostic::kHealth);
  EXPECT_EQ(diagnosticFor("_country", true), Diagnostic::kCountry);
  EXPECT_EQ(diagnosticFor("_status", false), Diagnostic::kNone);
  EXPECT_EQ(diagnosticFor("_health", false), Diagnostic::kNone);
  EXPECT_EQ(diagnosticFor("_country", false), Diagnostic::kCountry);
  EXPECT_EQ(diagnosticFor("_explain", true), Diagnostic::kExplain);
  EXPECT_EQ(diagnosticFor("_explain", false), Diagnostic::kNone);
  // Near misses: a bare underscore, one letter too few, one too many, no underscore and a capital
  // letter. They would catch a prefix match or a case-insensitive one.
  for (std::string_view other : {"", "_", "_statu", "_statuss", "status", "_Status", "www"}) {
    EXPECT_EQ(diagnosticFor(other, true), Diagnostic::kNone) << other;
  }
}

TEST(MarshalStatus, SortedCompactAndEscapedAsGoDoes) {
  monitor::ServerInfo info;
  const auto now = std::chrono::system_clock::now();
  // 90.7 seconds must come out as "90": the uptime is cut to whole seconds, not rounded to 91. The
  // same `now` goes to marshalStatus, so the result does not depend on how long the test takes.
  info.Started = now - std::chrono::milliseconds(90'700);
  info.ID = "a<b>&c\"d\\e";
  // The version mixes a newline, a control byte, a tab, a byte that is not valid UTF-8, then
  // U+2028 and é in UTF-8.
  info.Version = std::string("v1\n\x01\t\xff") + "\xe2\x80\xa8" + "\xc3\xa9";
  auto with_host = marshalStatus(info, now, std::string("host.example"));
  ASSERT_TRUE(with_host.ok());
  EXPECT_EQ(*with_host, R"({"h":"host.example","id":"a\u003cb\u003e\u0026c\"d\\e","up":"90",)"
                        R"("v":"v1\n\u0001\t\ufffd\u2028)"
                        "\xc3\xa9\"}");
  info.ID = "pop1";
  info.Version = "2.0.0";
  // Without a host name the "h" key is left out entirely, not written as an empty string.
  auto without_host = marshalStatus(info, now, std::nullopt);
  ASSERT_TRUE(without_host.ok());
  EXPECT_EQ(*without_host, R"({"id":"pop1","up":"90","v":"2.0.0"})");
}

TEST(TxtRdata, LongStringsSplitIntoPiecesOf255) {
  base::Arena m;
  struct Case {
    size_t len;
    std::vector<size_t> pieces;
  };
  // An empty text still makes one empty string, as TXT RDATA needs at least one. 255 bytes fill a
  // piece exactly, 256 spill one byte into a second, and 510 end on a boundary without an empty
  // piece after it.
  const Case cases[] = {{0, {0}},        {1, {1}},          {255, {255}},
                        {256, {255, 1}}, {510, {255, 255}}, {600, {255, 255, 90}}};
  for (const Case& c : cases) {
    std::string text;
    // The letters repeat every 26 bytes and 255 is not a multiple of 26, so the second piece
    // starts with 'v' (255 % 26 = 21). Pieces swapped or cut at the wrong place would change the
    // joined text.
    for (size_t i = 0; i < c.len; ++i) text += static_cast<char>('a' + i % 26);
    std::string_view one[] = {text};
    auto rdata = txtRdata(one, m);
    ASSERT_TRUE(rdata.ok());
    auto strings = Strings(*rdata);
    ASSERT_EQ(strings.size(), c.pieces.size()) << c.len;
    std::string joined;
    for (size_t i = 0; i < strings.size(); ++i) {
      EXPECT_EQ(strings[i].size(), c.pieces[i]) << c.len;
      joined += strings[i];
    }
    EXPECT_EQ(joined, text);
  }
  // Several strings keep their order and boundaries.
  std::string_view several[] = {"a", "", std::string_view("bcd")};
  auto rdata = txtRdata(several, m);
  ASSERT_TRUE(rdata.ok());
  EXPECT_EQ(Strings(*rdata), (std::vector<std::string>{"a", "", "bcd"}));
  // RDATA over 65535 bytes cannot be sent.
  std::string huge(65535, 'x');
  // The text alone would fit, but it splits into 257 pieces of 255 bytes, and their length bytes
  // bring the RDATA to 65535 + 257 = 65792.
  std::string_view too_long[] = {huge};
  EXPECT_FALSE(txtRdata(too_long, m).ok());
}

using testing::Addr;
using testing::BufferWriter;
using testing::MemoryLogger;

// A query with a client-subnet option of payload `ecs` (none when empty).
std::vector<uint8_t> Query(std::string_view name, uint16_t qtype, std::vector<uint8_t> ecs = {}) {
  if (ecs.empty()) return testing::QueryWithOptions(name, qtype);
  return testing::QueryWithOptions(name, qtype, {{dns::kOptionClientSubnet, ecs}});
}

// Runs queries through the whole serving path without sockets. SetUp loads a one-zone directory
// into a resolver bound to the server's mux, and Serve hands wire bytes to ServeMessage with a
// BufferWriter that supplies the peer address and keeps the reply. That is how a test can pose as
// any public peer.
class DiagnosticServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/diagnostics_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The stream is a temporary that closes at the end of this statement, so the zone file is
    // complete on disk before NewZoneDirectory reads it below.
    std::ofstream(dir_ + "/example.com.json") << R"({
      "targeting": "@",
      "data": {"": {"ns": ["ns1.example.com."]}, "www": {"a": [["192.0.2.10"]]}}})";
    info_.ID = "pop1";
    info_.IP = "192.0.2.53";
    info_.Version = "v-test";
    info_.Started = std::chrono::system_clock::now();
    // The order matters from here on: the resolver needs the server's mux, and the zone directory
    // needs the resolver.
    srv_ = NewServer();
    resolver_ = NewResolver(appconfig::AppConfig{}, info_, srv_->mux());
    logger_ = std::make_shared<MemoryLogger>();
    resolver_->SetQueryLogger(logger_);
    auto zd = zones::NewZoneDirectory(dir_, *resolver_);
    ASSERT_FALSE(zd.err);
    zd_ = std::move(zd.directory);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // All queries of a test share one request object and one arena, so state left over from an
  // earlier query would show in a later reply.
  void Serve(const std::vector<uint8_t>& wire, BufferWriter& w) {
    ServeMessage(dns::Bytes(wire), w.remote(), *scratch_.request, scratch_.arena, w, *srv_);
  }
  // Reads the counter for names that do not exist, kept under the qname "_error". Several queries
  // of a test add to the same series, so callers compare the value before and after a query and
  // not with a fixed number.
  double ErrorCount(const std::string& qtype) {
    return resolver_->metrics()
        .Queries
        .Add(
            {{"zone", "example.com"}, {"qtype", qtype}, {"qname", "_error"}, {"rcode", "NXDOMAIN"}})
        .Value();
  }

  std::string dir_;
  monitor::ServerInfo info_;
  // Members are destroyed in reverse order of declaration: the zone directory goes before the
  // resolver it was built on, and the resolver before the server whose mux it holds.
  std::unique_ptr<Server> srv_;
  std::unique_ptr<Resolver> resolver_;  // registers the zones on srv_
  std::shared_ptr<MemoryLogger> logger_;
  std::unique_ptr<zones::ZoneDirectory> zd_;
  WorkerScratch scratch_;
};

TEST_F(DiagnosticServeTest, PublicPeersGetCountryOnlyUnlessPublicDebugQueries) {
  for (const char* peer : {"198.51.100.7", "2001:db8::7"}) {
    BufferWriter w(Addr("udp", peer, 4242));
    for (const char* name :
         {"_status.example.com", "_health.www.example.com", "_explain.www.example.com"}) {
      const double before = ErrorCount("TXT");
      Serve(Query(name, dns::kTypeTXT), w);
      const dns::Message& r = w.Reply();
      EXPECT_EQ(r.header.rcode, dns::kRcodeNXDomain) << peer << " " << name;
      EXPECT_TRUE(r.header.aa);
      EXPECT_TRUE(r.answer.empty());
      // A refused diagnostic looks like any missing name: NXDOMAIN with the zone's SOA in the
      // authority section, and one more error counted.
      ASSERT_EQ(r.authority.size(), 1u);
      EXPECT_EQ(r.authority[0].type, dns::kTypeSOA);
      EXPECT_EQ(ErrorCount("TXT"), before + 1);
    }
    Serve(Query("_country.example.com", dns::kTypeTXT), w);
    const dns::Message& r = w.Reply();
    EXPECT_EQ(r.header.rcode, dns::kRcodeNoError);
    EXPECT_TRUE(r.header.aa);
    ASSERT_EQ(r.answer.size(), 1u);
    const std::string peer_port = std::string_view(peer).find(':') == std::string_view::npos
                                      ? std::string(peer) + ":4242"
                                      : "[" + std::string(peer) + "]:4242";
    EXPECT_EQ(Strings(r.answer[0].rdata),
              (std::vector<std::string>{peer_port, peer, "@", "/0", "pop1", "192.0.2.53", "()"}));
    EXPECT_EQ(r.answer[0].ttl, 1u);
  }

  // The switch is flipped on the live resolver, so a peer refused in the loop above is now
  // answered without loading the zones again.
  resolver_->PublicDebugQueries = true;
  BufferWriter w(Addr("udp", "198.51.100.7", 4242));
  const double before = ErrorCount("TXT");
  Serve(Query("_status.example.com", dns::kTypeTXT), w);
  ASSERT_EQ(w.Reply().answer.size(), 1u);
  EXPECT_EQ(dns::NameToText(w.Reply().answer[0].name), "_status.example.com.");
  EXPECT_EQ(ErrorCount("TXT"), before);
  ASSERT_FALSE(logger_->entries.empty());
  // The queries of the loop went to the same logger, so the entry wanted is the last one.
  const querylog::Entry& e = logger_->entries.back();
  EXPECT_EQ(e.LabelName, "_status");
  EXPECT_EQ(e.Rcode, dns::kRcodeNoError);
  ASSERT_TRUE(e.AnswerData.has_value());
  ASSERT_EQ(e.AnswerData->size(), 1u);
  // Only the id is looked for, since the uptime in the same JSON depends on the clock.
  EXPECT_NE(e.AnswerData->front().find("\"id\":\"pop1\""), std::string::npos);

  // _explain answers for the peer itself, with TTL 0; any other type gets the SOA.
  Serve(Query("_Explain.WWW.example.com", dns::kTypeTXT), w);
  ASSERT_EQ(w.Reply().answer.size(), 1u);
  // The owner name repeats the letter case of the query, while the chain in the strings below
  // shows the label folded to "www".
  EXPECT_EQ(dns::NameToText(w.Reply().answer[0].name), "_Explain.WWW.example.com.");
  EXPECT_EQ(w.Reply().answer[0].ttl, 0u);
  EXPECT_EQ(Strings(w.Reply().answer[0].rdata),
            (std::vector<std::string>{"client=198.51.100.7 peer", "targets=@", "chain=www:answered",
                                      "drop=", "pick=192.0.2.10", "scope=none"}));
  Serve(Query("_explain.www.example.com", dns::kTypeA), w);
  EXPECT_TRUE(w.Reply().answer.empty());
  ASSERT_EQ(w.Reply().authority.size(), 1u);
  EXPECT_EQ(w.Reply().authority[0].type, dns::kTypeSOA);
}

// An explanation of a diagnostic name answers it as a query from the same peer gets it:
// the same permission, rcode and record (but for _country's first string, the peer's
// port, and _status's uptime), and says which diagnostic answered.
TEST_F(DiagnosticServeTest, ExplanationsAnswerDiagnosticNamesAsQueries) {
  struct Case {
    const char* name;
    // The name the explanation reports, or null for a label that is no diagnostic and must get
    // NXDOMAIN from every peer.
    const char* diagnostic;
    bool for_everyone;
  };
  const Case cases[] = {{"_status.example.com", "status", false},
                        {"_health.www.example.com", "health", false},
                        {"_country.example.com", "country", true},
                        {"_explain.www.example.com", "explain", false},
                        {"_other.example.com", nullptr, false}};
  for (const bool public_debug : {false, true}) {
    resolver_->PublicDebugQueries = public_debug;
    for (const char* peer : {"127.0.0.1", "198.51.100.7", "2001:db8::7"}) {
      // Works out the permission rule separately, so that the test does not lean on
      // DiagnosticsPermitted.
      const bool permitted = public_debug || std::string_view(peer) == "127.0.0.1";
      for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} from {}, PublicDebugQueries {}", c.name, peer, public_debug));
        BufferWriter w(Addr("udp", peer, 4242));
        Serve(Query(c.name, dns::kTypeTXT), w);
        const dns::Message& r = w.Reply();
        // The peer goes in as the resolver and the client stays empty, which matches a query
        // without a subnet option.
        auto req = ParseExplainRequest(c.name, "TXT", "", peer, "");
        ASSERT_TRUE(req.ok());
        const auto doc = nlohmann::json::parse(ExplainJSON(*resolver_, srv_->mux(), *req));
        EXPECT_EQ(doc["rcode"], dns::RcodeString(r.header.rcode));
        const bool answered = c.diagnostic != nullptr && (permitted || c.for_everyone);
        // A default-constructed json is null, so the field has to be null when nothing answered.
        EXPECT_EQ(doc["diagnostic"], answered ? nlohmann::json(c.diagnostic) : nlohmann::json());
        EXPECT_EQ(r.header.rcode, answered ? dns::kRcodeNoError : dns::kRcodeNXDomain);
        ASSERT_EQ(doc["answer"].size(), r.answer.size());
        if (!answered) continue;
        ASSERT_EQ(r.answer.size(), 1u);
        const std::string served = dns::RRText(r.answer[0]);
        const std::string explained = doc["answer"][0];
        if (std::string_view(c.diagnostic) == "health" ||
            std::string_view(c.diagnostic) == "explain") {
          EXPECT_EQ(explained, served);
        } else if (std::string_view(c.diagnostic) == "country") {
          // The peer's port: 4242 for the query, 53 for the explanation.
          const size_t port = served.find(":4242\"");
          ASSERT_NE(port, std::string::npos) << served;
          // The text searched for, :4242 and its closing quote, is 6 characters long, so port + 6
          // resumes just after the first string.
          EXPECT_EQ(explained, served.substr(0, port) + ":53\"" + served.substr(port + 6));
        } else {
          // RRText puts a backslash before each quote of the JSON inside the TXT string, so the
          // search text carries those backslashes. The uptime may differ between the two, which
          // rules out comparing whole records.
          EXPECT_NE(explained.find("\\\"id\\\":\\\"pop1\\\""), std::string::npos) << explained;
        }
      }
    }
  }
}

TEST_F(DiagnosticServeTest, CountryShowsTheSubnetClientAndThePeer) {
  // The option payloads below hold a two-byte family (1 is IPv4), the source prefix length, a
  // scope of 0, and only the address bytes the prefix covers: three for /24, one for /8.
  BufferWriter w(Addr("udp", "198.51.100.7", 4242));
  // 192.0.2.0/24 is accepted as the client; 10.0.0.0/8 is private, so the peer stays.
  Serve(Query("_COUNTRY.example.com", dns::kTypeANY, {0, 1, 24, 0, 192, 0, 2}), w);
  ASSERT_EQ(w.Reply().answer.size(), 1u);
  EXPECT_EQ(dns::NameToText(w.Reply().answer[0].name), "_COUNTRY.example.com.");
  auto strings = Strings(w.Reply().answer[0].rdata);
  ASSERT_EQ(strings.size(), 7u);
  // The subnet replaces only the client in the second string; the first stays the real peer and
  // port.
  EXPECT_EQ(strings[0], "198.51.100.7:4242");
  EXPECT_EQ(strings[1], "192.0.2.0");
  Serve(Query("_country.example.com", dns::kTypeTXT, {0, 1, 8, 0, 10}), w);
  strings = Strings(w.Reply().answer[0].rdata);
  ASSERT_EQ(strings.size(), 7u);
  EXPECT_EQ(strings[1], "198.51.100.7");
}

}  // namespace
}  // namespace server
