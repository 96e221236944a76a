#include "server/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/request.h"
#include "test_util.h"

namespace server {
namespace {

using testing::Query;
using testing::QueryOptions;
using testing::RecordingWriter;

struct NamedHandler : Handler {
  explicit NamedHandler(std::string n) : name(std::move(n)) {}
  void ServeDNS(ResponseWriter&, const Request&) override { ++calls; }
  std::string name;
  std::atomic<int> calls{0};
};

// The handler name the mux picks for a question, or "REFUSED".
std::string Route(ServeMux& mux, std::string_view qname, uint16_t qtype = dns::kTypeA,
                  uint16_t qclass = dns::kClassIN) {
  auto wire = Query(qname, {.qtype = qtype, .qclass = qclass});
  dns::Query q;
  if (dns::ReadQuery(dns::Bytes(wire), q) != dns::QueryVerdict::kServe) return "unparsed";
  Handler* h = mux.Match(q.lower_name, q.question.qtype, q.question.qclass);
  return h == nullptr ? "REFUSED" : static_cast<NamedHandler*>(h)->name;
}

class MuxTest : public ::testing::Test {
 protected:
  void Register(std::string name) {
    ASSERT_FALSE(mux_.Handle(name, std::make_shared<NamedHandler>(name)));
  }
  ServeMux mux_;
};

TEST_F(MuxTest, LongestSuffixWins) {
  Register("example.com.");
  Register("b.example.com.");
  Register("org.");
  struct Case {
    const char* qname;
    const char* want;
  };
  const Case cases[] = {
      {"example.com", "example.com."},
      {"www.example.com", "example.com."},
      {"WWW.Example.COM", "example.com."},
      {"a.b.example.com", "b.example.com."},
      {"b.example.com", "b.example.com."},
      {"xb.example.com", "example.com."},
      {"www.other.org", "org."},
      {"com", "REFUSED"},
      {"example.net", "REFUSED"},
      {"notexample.com", "REFUSED"},
      {"", "REFUSED"},
  };
  for (const auto& c : cases) EXPECT_EQ(Route(mux_, c.qname), c.want) << c.qname;
}

TEST_F(MuxTest, RootZoneCatchesEverything) {
  Register(".");
  Register("example.com.");
  EXPECT_EQ(Route(mux_, "www.example.com"), "example.com.");
  EXPECT_EQ(Route(mux_, "www.example.net"), ".");
  EXPECT_EQ(Route(mux_, ""), ".");
}

TEST_F(MuxTest, DsAtAZoneNamePrefersTheEnclosingZone) {
  Register("example.com.");
  Register("sub.example.com.");
  EXPECT_EQ(Route(mux_, "sub.example.com", dns::kTypeDS), "example.com.");
  EXPECT_EQ(Route(mux_, "www.sub.example.com", dns::kTypeDS), "sub.example.com.");
  // No enclosing zone: the zone itself.
  EXPECT_EQ(Route(mux_, "example.com", dns::kTypeDS), "example.com.");
  // Other types at the zone name stay with the zone.
  EXPECT_EQ(Route(mux_, "sub.example.com", dns::kTypeSOA), "sub.example.com.");
}

TEST_F(MuxTest, OnlyClassIN) {
  Register("example.com.");
  EXPECT_EQ(Route(mux_, "www.example.com", dns::kTypeA, 3 /* CH */), "REFUSED");
  EXPECT_EQ(Route(mux_, "www.example.com", dns::kTypeA, 255 /* ANY */), "REFUSED");
}

TEST_F(MuxTest, OnlyCanonicalNames) {
  auto h = std::make_shared<NamedHandler>("x");
  for (const char* bad : {"Example.com.", "example.com", "", "a..b.", "\\065.com."}) {
    EXPECT_TRUE(mux_.Handle(bad, h)) << bad;
  }
  EXPECT_FALSE(mux_.Handle(".", h));
  EXPECT_FALSE(mux_.Handle("example.com.", h));
  EXPECT_FALSE(mux_.Handle("example.com.", nullptr).ok());
}

TEST_F(MuxTest, ReplaceAndRemove) {
  Register("example.com.");
  ASSERT_FALSE(mux_.Handle("example.com.", std::make_shared<NamedHandler>("second")));
  EXPECT_EQ(Route(mux_, "www.example.com"), "second");
  mux_.HandleRemove("example.com.");
  EXPECT_EQ(Route(mux_, "www.example.com"), "REFUSED");
  mux_.HandleRemove("never.registered.");  // ignored

  // Removing a name leaves names of the same length, and the names it covered go to
  // the enclosing zone.
  Register("example.org.");
  Register("example.net.");
  Register("a.example.org.");
  mux_.HandleRemove("example.net.");
  EXPECT_EQ(Route(mux_, "www.example.org"), "example.org.");
  EXPECT_EQ(Route(mux_, "www.example.net"), "REFUSED");
  EXPECT_EQ(Route(mux_, "www.a.example.org"), "a.example.org.");
  mux_.HandleRemove("a.example.org.");
  EXPECT_EQ(Route(mux_, "www.a.example.org"), "example.org.");
  // Names a byte longer or shorter than a zone's suffix are not taken for it.
  EXPECT_EQ(Route(mux_, "xample.org"), "REFUSED");
  EXPECT_EQ(Route(mux_, "www.eexample.org"), "REFUSED");
}

// Match takes any name: one longer than a DNS name is no error, and its suffixes of a
// DNS name's length are still looked up.
TEST_F(MuxTest, OverlongNamesAreLookedUpByTheirSuffixes) {
  Register(".");
  std::vector<uint8_t> name;
  for (int i = 0; i < 5; ++i) {
    name.push_back(63);
    name.insert(name.end(), 63, 'a');
  }
  name.push_back(0);
  ASSERT_GT(name.size(), dns::kMaxNameLength);
  Handler* h = mux_.Match(name, dns::kTypeA, dns::kClassIN);
  ASSERT_NE(h, nullptr);  // the root's suffix is still found
  EXPECT_EQ(static_cast<NamedHandler*>(h)->name, ".");
}

TEST_F(MuxTest, TwoMuxesOnOneThreadKeepTheirOwnTables) {
  ServeMux other;
  ASSERT_FALSE(other.Handle("example.com.", std::make_shared<NamedHandler>("other")));
  Register("example.com.");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Route(mux_, "example.com"), "example.com.");
    EXPECT_EQ(Route(other, "example.com"), "other");
  }
}

TEST_F(MuxTest, RefusedEchoesIdOpcodeRdCdQuestionAndOpt) {
  struct Case {
    const char* what;
    QueryOptions opts;
    bool echo_flags;
  };
  const Case cases[] = {
      {"query, all flags",
       {.rd = true, .cd = true, .ad = true, .aa = true, .edns = true, .do_bit = true},
       true},
      {"query, no flags, payload 512", {.edns = true, .udp_size = 512}, true},
      {"notify",
       {.opcode = dns::kOpcodeNotify, .rd = true, .cd = true, .edns = true, .do_bit = true},
       false},
  };
  for (const auto& c : cases) {
    auto wire = Query("WWW.Example.net", c.opts);
    Request req;
    base::Arena arena;
    RecordingWriter w;
    ServeMessage(dns::Bytes(wire), w.remote, req, arena, w, mux_);
    ASSERT_EQ(w.replies.size(), 1u) << c.what;
    const auto& r = w.replies[0];
    EXPECT_EQ(r.header.id, 0x1234) << c.what;
    EXPECT_EQ(r.header.opcode, c.opts.opcode) << c.what;
    EXPECT_EQ(r.header.rcode, dns::kRcodeRefused) << c.what;
    EXPECT_TRUE(r.header.qr) << c.what;
    EXPECT_FALSE(r.header.aa || r.header.tc || r.header.ra || r.header.z || r.header.ad) << c.what;
    EXPECT_EQ(r.header.rd, c.echo_flags && c.opts.rd) << c.what;
    EXPECT_EQ(r.header.cd, c.echo_flags && c.opts.cd) << c.what;
    // A request with an OPT record gets one (RFC 6891 section 7): its payload size and
    // DO bit, whatever the opcode.
    EXPECT_EQ(r.edns.do_bit(), c.opts.do_bit) << c.what;
    EXPECT_EQ(r.edns.udp_size, c.opts.udp_size) << c.what;
    ASSERT_EQ(r.question_names.size(), 1u) << c.what;
    EXPECT_EQ(r.question_names[0], testing::WireName("WWW.Example.net")) << c.what;
  }
}

// Queries keep routing while zones come and go; a handler is never used after it is
// gone (AddressSanitizer would see it).
TEST_F(MuxTest, RegistrationWhileQueriesRun) {
  Register("example.com.");
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&] {
      auto wire = Query("www.sub.example.com");
      Request req;
      base::Arena arena;
      while (!stop.load()) {
        RecordingWriter w;
        ServeMessage(dns::Bytes(wire), w.remote, req, arena, w, mux_);
        if (!w.replies.empty()) ++refused;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    ASSERT_FALSE(mux_.Handle("sub.example.com.", std::make_shared<NamedHandler>("sub")));
    mux_.HandleRemove("sub.example.com.");
  }
  stop.store(true);
  for (auto& t : workers) t.join();
  // example.com. stayed registered throughout: nothing was refused.
  EXPECT_EQ(refused.load(), 0);
}

}  // namespace
}  // namespace server
