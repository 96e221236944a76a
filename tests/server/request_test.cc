#include "server/request.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace server {
namespace {

using testing::Query;
using testing::QueryOptions;
using testing::RecordingWriter;

TEST(ParseRequest, Verdicts) {
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
    Verdict want;
  };
  auto q = [](QueryOptions o) { return Query("www.example.com", o); };
  std::vector<uint8_t> truncated_question = Query("www.example.com");
  truncated_question.resize(truncated_question.size() - 3);
  // A question name made of a pointer to itself.
  std::vector<uint8_t> loop = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  std::vector<uint8_t> long_label = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 64};
  long_label.resize(long_label.size() + 64 + 5, 'a');
  // Names of 255 bytes (the most a name may have) and 256 in wire form.
  auto name_of = [](size_t last_label) {
    std::string name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                       std::string(63, 'c') + "." + std::string(last_label, 'd');
    return Query(name);
  };
  const std::vector<uint8_t> longest = name_of(61), too_long = name_of(62);
  const Case cases[] = {
      {"empty", {}, Verdict::kDrop},
      {"shorter than a header", {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0}, Verdict::kDrop},
      {"response", q({.qr = true}), Verdict::kDrop},
      {"response with a bad opcode", q({.opcode = 5, .qr = true}), Verdict::kDrop},
      {"update", q({.opcode = dns::kOpcodeUpdate}), Verdict::kNotImp},
      {"status", q({.opcode = dns::kOpcodeStatus}), Verdict::kNotImp},
      {"no question", q({.qdcount = 0}), Verdict::kFormErr},
      {"two questions", q({.qdcount = 2}), Verdict::kFormErr},
      {"question cut short", truncated_question, Verdict::kFormErr},
      {"pointer loop", loop, Verdict::kFormErr},
      {"label over 63 bytes", long_label, Verdict::kFormErr},
      {"name of 255 bytes", longest, Verdict::kServe},
      {"name of 256 bytes", too_long, Verdict::kFormErr},
      {"query", q({}), Verdict::kServe},
      {"notify", q({.opcode = dns::kOpcodeNotify}), Verdict::kServe},
  };
  for (const auto& c : cases) {
    Request req;
    EXPECT_EQ(ParseRequest(dns::Bytes(c.wire), req), c.want) << c.what;
  }
}

TEST(ParseRequest, QuestionAndEdns) {
  auto wire =
      Query("WWW.Example.COM",
            {.rd = true, .qtype = dns::kTypeAAAA, .edns = true, .do_bit = true, .udp_size = 4096});
  Request req;
  ASSERT_EQ(ParseRequest(dns::Bytes(wire), req), Verdict::kServe);
  EXPECT_EQ(req.header.id, 0x1234);
  EXPECT_TRUE(req.header.rd);
  EXPECT_EQ(req.question.qtype, dns::kTypeAAAA);
  EXPECT_EQ(std::vector<uint8_t>(req.question.name.begin(), req.question.name.end()),
            testing::WireName("WWW.Example.COM"));
  EXPECT_EQ(std::vector<uint8_t>(req.lower_name.begin(), req.lower_name.end()),
            testing::WireName("www.example.com"));
  EXPECT_EQ(req.edns.udp_size, 4096);
  EXPECT_TRUE(req.edns.do_bit());
  EXPECT_EQ(req.raw.size(), wire.size());

  // Only A to Z are lower-cased: not the bytes next to them, nor bytes above 127. Every
  // byte value, at every position of the 8-byte words the name is copied in.
  for (int first : {0, 128}) {
    for (size_t shift = 0; shift < 8; ++shift) {
      std::vector<uint8_t> content(shift, 'Q');
      for (int b = first; b < first + 128; ++b) content.push_back(static_cast<uint8_t>(b));
      std::vector<uint8_t> msg = {0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      for (size_t i = 0; i < content.size(); i += 63) {
        const size_t len = std::min<size_t>(63, content.size() - i);
        msg.push_back(static_cast<uint8_t>(len));
        msg.insert(msg.end(), content.begin() + i, content.begin() + i + len);
      }
      msg.push_back(0);
      const std::vector<uint8_t> name(msg.begin() + 12, msg.end());
      std::vector<uint8_t> want = name;
      for (size_t i = 0; i < want.size(); i += 64) {  // labels start every 64 bytes
        for (size_t j = i + 1; j < std::min(want.size(), i + 64); ++j) {
          if (want[j] >= 'A' && want[j] <= 'Z') want[j] = static_cast<uint8_t>(want[j] + 32);
        }
      }
      msg.insert(msg.end(), {0, 1, 0, 1});
      ASSERT_EQ(ParseRequest(dns::Bytes(msg), req), Verdict::kServe) << first << " " << shift;
      EXPECT_EQ(std::vector<uint8_t>(req.question.name.begin(), req.question.name.end()), name);
      EXPECT_EQ(std::vector<uint8_t>(req.lower_name.begin(), req.lower_name.end()), want)
          << first << " " << shift;
      EXPECT_EQ(req.question.qtype, dns::kTypeA);
    }
  }

  // Without OPT record: no EDNS; a small advertised size counts as 512.
  auto plain = Query("example.com");
  ASSERT_EQ(ParseRequest(dns::Bytes(plain), req), Verdict::kServe);
  EXPECT_EQ(req.edns.udp_size, 0);
  auto tiny = Query("example.com", {.edns = true, .udp_size = 100});
  ASSERT_EQ(ParseRequest(dns::Bytes(tiny), req), Verdict::kServe);
  EXPECT_EQ(req.edns.udp_size, 512);
}

TEST(ServeMessage, RefusedBeforeHandlerRepliesEchoOnlyIdOpcodeRdCd) {
  struct Case {
    const char* what;
    QueryOptions opts;
    uint16_t rcode;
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
  };
  struct NeverCalled : Handler {
    void ServeDNS(ResponseWriter&, const Request&) override { ADD_FAILURE() << "handler ran"; }
  } handler;
  for (const auto& c : cases) {
    auto wire = Query("example.com", c.opts);
    Request req;
    base::Arena arena;
    RecordingWriter w;
    ServeMessage(dns::Bytes(wire), req, arena, w, handler);
    ASSERT_EQ(w.replies.size(), 1u) << c.what;
    const auto& h = w.replies[0].header;
    EXPECT_EQ(h.id, 0x1234) << c.what;
    EXPECT_EQ(h.opcode, c.opts.opcode) << c.what;
    EXPECT_EQ(h.rcode, c.rcode) << c.what;
    EXPECT_TRUE(h.qr) << c.what;
    EXPECT_FALSE(h.aa || h.tc || h.ra || h.z || h.ad) << c.what;
    EXPECT_EQ(h.rd, c.rd_cd_echoed) << c.what;
    EXPECT_EQ(h.cd, c.rd_cd_echoed) << c.what;
    EXPECT_TRUE(w.replies[0].question_names.empty()) << c.what;
  }
  // A response is dropped without a reply.
  auto response = Query("example.com", {.qr = true});
  Request req;
  base::Arena arena;
  RecordingWriter w;
  ServeMessage(dns::Bytes(response), req, arena, w, handler);
  EXPECT_TRUE(w.replies.empty());
}

}  // namespace
}  // namespace server
