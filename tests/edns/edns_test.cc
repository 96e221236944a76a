#include "server/edns/edns.h"

#include <gtest/gtest.h>

namespace {

dns::Message Request(uint8_t opcode = dns::kOpcodeQuery) {
  static const uint8_t kName[] = {3, 'w', 'w', 'w', 0};
  dns::Message m;
  m.header.id = 4242;
  m.header.opcode = opcode;
  m.header.rd = true;
  m.header.cd = true;
  m.header.aa = true;
  m.header.tc = true;
  m.header.ra = true;
  m.header.z = true;
  m.header.ad = true;
  m.header.rcode = 3;
  m.question.push_back({dns::WireName(kName), dns::kTypeA, dns::kClassIN});
  return m;
}

dns::EdnsOption Opt(uint16_t code) {
  dns::EdnsOption o;
  o.code = code;
  return o;
}

TEST(Edns, ReplySkeletonEchoesIdOpcodeFlagsAndQuestion) {
  dns::Message req = Request();
  req.edns.udp_size = 1232;
  req.edns.flags = dns::Edns::kDO | 0x0001;
  req.answer.push_back({});
  dns::Message reply = edns::NewReply(req);
  EXPECT_EQ(reply.header.id, 4242);
  EXPECT_TRUE(reply.header.qr);
  EXPECT_TRUE(reply.header.rd);
  EXPECT_TRUE(reply.header.cd);
  EXPECT_FALSE(reply.header.aa || reply.header.tc || reply.header.ra || reply.header.z ||
               reply.header.ad);
  EXPECT_EQ(reply.header.rcode, 0);
  EXPECT_TRUE(reply.edns.do_bit());
  EXPECT_EQ(reply.edns.flags, dns::Edns::kDO);
  EXPECT_EQ(reply.edns.udp_size, 0);
  ASSERT_EQ(reply.question.size(), 1u);
  EXPECT_EQ(reply.question[0].name.data(), req.question[0].name.data());  // shared, not copied
  EXPECT_TRUE(reply.answer.empty());
}

TEST(Edns, NonQueryOpcodeClearsRdCdAndDo) {
  dns::Message req = Request(dns::kOpcodeNotify);
  req.edns.udp_size = 4096;
  req.edns.set_do(true);
  dns::Message reply = edns::NewReply(req);
  EXPECT_EQ(reply.header.opcode, dns::kOpcodeNotify);
  EXPECT_FALSE(reply.header.rd);
  EXPECT_FALSE(reply.header.cd);
  EXPECT_FALSE(reply.edns.do_bit());
}

TEST(Edns, VersionOtherThanZeroGivesBadVers) {
  dns::Message req = Request();
  req.edns.udp_size = 4096;
  req.edns.version = 1;
  req.edns.set_do(true);
  req.options.push_back(Opt(dns::kOptionNSID));
  dns::Message reply = edns::NewReply(req);
  const base::Error err = edns::Version(req, reply);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "EDNS0 BADVERS");
  EXPECT_EQ(reply.header.rcode, dns::kRcodeBadVers);
  EXPECT_EQ(reply.header.id, 4242);
  EXPECT_TRUE(reply.header.qr);
  EXPECT_TRUE(reply.question.empty());
  EXPECT_TRUE(reply.options.empty());
  EXPECT_EQ(reply.edns.udp_size, 0);
  EXPECT_FALSE(reply.edns.do_bit());

  // Version 0, and no EDNS at all, pass.
  for (uint16_t size : {uint16_t{0}, uint16_t{512}}) {
    dns::Message ok_req = Request();
    ok_req.edns.udp_size = size;
    ok_req.edns.version = size == 0 ? 3 : 0;  // a version without EDNS means nothing
    dns::Message ok_reply = edns::NewReply(ok_req);
    EXPECT_FALSE(edns::Version(ok_req, ok_reply));
    EXPECT_EQ(ok_reply.header.rcode, 0);
    EXPECT_EQ(ok_reply.question.size(), 1u);
  }
}

TEST(Edns, SetSizeAndDoMirrorsPayloadDoAndSupportedOptions) {
  dns::Message req = Request();
  req.edns.udp_size = 4096;
  req.edns.flags = dns::Edns::kDO | 0x4000 | 0x0002;
  for (uint16_t code : {3, 5, 8, 10, 12}) req.options.push_back(Opt(code));
  dns::Message reply = edns::NewReply(req);
  reply.options.push_back(Opt(99));  // something the reply held already
  const edns::OptionRefs refs = edns::SetSizeAndDo(req, reply);
  EXPECT_EQ(reply.edns.udp_size, 4096);
  EXPECT_EQ(reply.edns.version, 0);
  EXPECT_EQ(reply.edns.flags, dns::Edns::kDO);
  ASSERT_EQ(reply.options.size(), 4u);
  EXPECT_EQ(reply.options[0].code, 99);
  EXPECT_EQ(reply.options[1].code, 3);
  EXPECT_EQ(reply.options[2].code, 8);
  EXPECT_EQ(reply.options[3].code, 10);
  ASSERT_EQ(refs.size(), 3u);
  // The returned references are the entries that go out with the reply.
  reply.options[refs[1]].subnet.scope_prefix = 16;
  EXPECT_EQ(reply.options[2].subnet.scope_prefix, 16);

  req.edns.set_do(false);
  dns::Message no_do = edns::NewReply(req);
  edns::SetSizeAndDo(req, no_do);
  EXPECT_FALSE(no_do.edns.do_bit());
}

TEST(Edns, NoEdnsInRequestLeavesReplyWithout) {
  dns::Message req = Request();
  req.options.push_back(Opt(dns::kOptionNSID));  // not reachable without OPT, but must stay out
  dns::Message reply = edns::NewReply(req);
  EXPECT_TRUE(edns::SetSizeAndDo(req, reply).empty());
  EXPECT_EQ(reply.edns.udp_size, 0);
  EXPECT_TRUE(reply.options.empty());
}

TEST(Edns, SupportedOptionsKeepsOrder) {
  std::pmr::vector<dns::EdnsOption> in;
  for (uint16_t code : {10, 1, 3, 8, 65001, 8}) in.push_back(Opt(code));
  const auto out = edns::SupportedOptions(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].code, 10);
  EXPECT_EQ(out[1].code, 3);
  EXPECT_EQ(out[2].code, 8);
  EXPECT_EQ(out[3].code, 8);
}

}  // namespace
