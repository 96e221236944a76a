/*
 * Builds query messages byte by byte with the test helpers and checks what is decided about them
 * before any zone is consulted. The first test calls the parser directly and reads the fields it
 * fills in. The second sends messages through ServeMessage into a writer that records replies,
 * with a handler that fails the test if reached, so the replies seen come from ServeMessage
 * itself.
 */
#include "server/request.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace server {
namespace {

using testing::Query;
using testing::QueryOptions;
using testing::RecordingWriter;

TEST(ReadQuery, QuestionAndEdns) {
  auto wire =
      Query("WWW.Example.COM",
            {.rd = true, .qtype = dns::kTypeAAAA, .edns = true, .do_bit = true, .udp_size = 4096});
  dns::Query q;
  ASSERT_EQ(dns::ReadQuery(dns::Bytes(wire), q), dns::QueryVerdict::kServe);
  EXPECT_EQ(q.header.id, 0x1234);
  EXPECT_TRUE(q.header.rd);
  EXPECT_EQ(q.question.qtype, dns::kTypeAAAA);
  // The name is kept twice: as sent, so a reply can echo the client's spelling, and in lower case
  // for lookups.
  EXPECT_EQ(std::vector<uint8_t>(q.question.name.begin(), q.question.name.end()),
            testing::WireName("WWW.Example.COM"));
  EXPECT_EQ(std::vector<uint8_t>(q.lower_name.begin(), q.lower_name.end()),
            testing::WireName("www.example.com"));
  EXPECT_EQ(q.edns.udp_size, 4096);
  EXPECT_TRUE(q.edns.do_bit());
  EXPECT_EQ(q.raw.size(), wire.size());
  EXPECT_FALSE(q.error);

  // Without OPT record: no EDNS; a small advertised size counts as 512.
  auto plain = Query("example.com");
  // The same q is read into again, so a size of 0 here also shows that the 4096 from the first
  // message does not linger.
  ASSERT_EQ(dns::ReadQuery(dns::Bytes(plain), q), dns::QueryVerdict::kServe);
  EXPECT_EQ(q.edns.udp_size, 0);
  auto tiny = Query("example.com", {.edns = true, .udp_size = 100});
  ASSERT_EQ(dns::ReadQuery(dns::Bytes(tiny), q), dns::QueryVerdict::kServe);
  EXPECT_EQ(q.edns.udp_size, 512);

  // A request whose records do not parse is served (the zone's handler answers FORMERR
  // with the question): the error is kept.
  auto broken = Query("example.com", {.edns = true});
  // The OPT record ends the message, so the cut removes its two length bytes and the last TTL
  // byte, leaving header and question whole.
  broken.resize(broken.size() - 3);
  ASSERT_EQ(dns::ReadQuery(dns::Bytes(broken), q), dns::QueryVerdict::kServe);
  EXPECT_TRUE(q.error);
}

TEST(ServeMessage, RefusedBeforeHandlerRepliesEchoOnlyIdOpcodeRdCd) {
  struct Case {
    const char* what;
    QueryOptions opts;
    uint16_t rcode;
    // Compared directly with both reply bits, so a row with true here must set rd and cd in its
    // options.
    bool rd_cd_echoed;
  };
  const Case cases[] = {
      {"two questions",
       {.rd = true, .cd = true, .ad = true, .aa = true, .qdcount = 2},
       dns::kRcodeFormErr,
       true},
      {"no question", {.rd = true, .cd = true, .qdcount = 0}, dns::kRcodeFormErr, true},
      {"notify without question",
       {.opcode = dns::kOpcodeNotify, .rd = true, .cd = true, .qdcount = 0},
       dns::kRcodeFormErr,
       false},
      {"update", {.opcode = dns::kOpcodeUpdate, .rd = true, .cd = true}, dns::kRcodeNotImp, false},
      {"update with an OPT record",
       {.opcode = dns::kOpcodeUpdate, .edns = true, .do_bit = true, .udp_size = 4096},
       dns::kRcodeNotImp,
       false},
  };
  struct NeverCalled : Handler {
    void ServeDNS(ResponseWriter&, const Request&) override { ADD_FAILURE() << "handler ran"; }
  } handler;
  for (const auto& c : cases) {
    auto wire = Query("example.com", c.opts);
    Request req;
    base::Arena arena;
    RecordingWriter w;
    ServeMessage(dns::Bytes(wire), w.remote, req, arena, w, handler);
    ASSERT_EQ(w.replies.size(), 1u) << c.what;
    const auto& h = w.replies[0].header;
    EXPECT_EQ(h.id, 0x1234) << c.what;
    EXPECT_EQ(h.opcode, c.opts.opcode) << c.what;
    EXPECT_EQ(h.rcode, c.rcode) << c.what;
    EXPECT_TRUE(h.qr) << c.what;
    // The first row sets AA and AD in the request, which shows that these bits are not copied
    // back.
    EXPECT_FALSE(h.aa || h.tc || h.ra || h.z || h.ad) << c.what;
    EXPECT_EQ(h.rd, c.rd_cd_echoed) << c.what;
    EXPECT_EQ(h.cd, c.rd_cd_echoed) << c.what;
    // Differs from the mux's REFUSED reply, which does repeat the question.
    EXPECT_TRUE(w.replies[0].question_names.empty()) << c.what;
    // An OPT record in the request gets one in the reply (its payload size and DO).
    const dns::Edns& e = w.replies[0].edns;
    // Without OPT in the request the size must be 0, meaning no EDNS in the reply; the last row
    // expects its own 4096 back.
    EXPECT_EQ(e.udp_size, c.opts.edns ? c.opts.udp_size : 0) << c.what;
    EXPECT_EQ(e.do_bit(), c.opts.do_bit) << c.what;
  }
  // A response is dropped without a reply.
  auto response = Query("example.com", {.qr = true});
  Request req;
  base::Arena arena;
  RecordingWriter w;
  // Silence matters here: answering responses could keep two servers replying to each other
  // endlessly.
  ServeMessage(dns::Bytes(response), w.remote, req, arena, w, handler);
  EXPECT_TRUE(w.replies.empty());
}

}  // namespace
}  // namespace server
