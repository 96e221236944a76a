// The reply skeleton and the EDNS echo, decided from requests read as the listener reads
// them.
#include "server/edns/edns.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks how a reply is derived from a request, using hand-built wire bytes instead of filled-in
// structs. Request() lays out the bytes, Read() parses them into one static query, and
// edns::NewReply() starts a reply that edns::Version() or edns::SetSizeAndDo() then changes in
// place. Carried() needs both query and reply, because the reply holds only a flag for the options
// while the options themselves stay with the query. As the query is shared, each Read() replaces
// what earlier references show, so a test finishes its checks on one request before reading the
// next.
struct Opt {
  uint16_t code;
  std::vector<uint8_t> data;
};

// A query for "www" A with every header flag set, rcode 3, and an OPT record when
// `udp_size` is not 0.
std::vector<uint8_t> Request(uint8_t opcode, uint16_t udp_size = 0, uint8_t version = 0,
                             uint16_t flags = 0, const std::vector<Opt>& options = {}) {
  // The flag bytes set AA, TC, RD, RA, Z, AD and CD but leave QR clear, so the message still
  // counts as a query. The noise lets a test tell a copied field from a reset one.
  std::vector<uint8_t> m = {0x10,
                            0x92,  // ID 4242
                            static_cast<uint8_t>(opcode << 3 | 0x04 | 0x02 | 0x01),
                            0x80 | 0x40 | 0x20 | 0x10 | 3,
                            0,
                            1,
                            0,
                            0,
                            0,
                            0,
                            0,
                            static_cast<uint8_t>(udp_size != 0 ? 1 : 0),
                            3,
                            'w',
                            'w',
                            'w',
                            0,
                            0,
                            1,
                            0,
                            1};
  // Without an OPT record the version, flags and options arguments have no effect.
  if (udp_size == 0) return m;
  std::vector<uint8_t> rdata;
  for (const Opt& o : options) {
    // Each option is a two-byte code and a two-byte length, high byte first, then its data: code
    // 10 with 8 bytes starts 0, 10, 0, 8.
    rdata.insert(rdata.end(),
                 {static_cast<uint8_t>(o.code >> 8), static_cast<uint8_t>(o.code),
                  static_cast<uint8_t>(o.data.size() >> 8), static_cast<uint8_t>(o.data.size())});
    rdata.insert(rdata.end(), o.data.begin(), o.data.end());
  }
  // OPT reuses the ordinary record fields: root name, type 41, the payload size as class, then
  // upper rcode bits, version and flags where a TTL would be. 4096 goes out as 16, 0.
  m.insert(m.end(), {0, 0, 41, static_cast<uint8_t>(udp_size >> 8), static_cast<uint8_t>(udp_size),
                     0, version, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags),
                     static_cast<uint8_t>(rdata.size() >> 8), static_cast<uint8_t>(rdata.size())});
  m.insert(m.end(), rdata.begin(), rdata.end());
  return m;
}

// Reads `wire` as the listener does.
const dns::Query& Read(const std::vector<uint8_t>& wire) {
  static dns::Query q;
  // These expectations are not fatal, so a request that fails to parse is reported here and the
  // test still runs on with whatever was read.
  EXPECT_EQ(dns::ReadQuery(dns::Bytes(wire), q), dns::QueryVerdict::kServe);
  EXPECT_FALSE(q.error) << q.error.Message();
  return q;
}

std::vector<uint16_t> Codes(const dns::OptionList& options) {
  std::vector<uint16_t> out;
  for (const dns::EdnsOption& o : options) out.push_back(o.code);
  return out;
}

// The codes of the options `reply` carries over from `q`.
std::vector<uint16_t> Carried(const dns::Query& q, const edns::Reply& reply) {
  if (!reply.carry_options) return {};
  return Codes(edns::SupportedOptions(q.options));
}

// The request has AA set, rcode 3, a stray flag bit 0x0001 and an NSID option, none of which may
// reach the skeleton.
TEST(Edns, ReplySkeletonEchoesIdOpcodeFlagsAndQuestion) {
  const auto wire =
      Request(dns::kOpcodeQuery, 1232, 0, dns::Edns::kDO | 0x0001, {{dns::kOptionNSID, {}}});
  const dns::Query& q = Read(wire);
  const edns::Reply reply = edns::NewReply(q);
  EXPECT_EQ(reply.id, 4242);
  EXPECT_TRUE(reply.rd);
  EXPECT_TRUE(reply.cd);
  EXPECT_FALSE(reply.aa);
  EXPECT_EQ(reply.rcode, 0);
  EXPECT_TRUE(reply.question);
  EXPECT_EQ(reply.flags, dns::Edns::kDO);  // DO only
  EXPECT_EQ(reply.udp_size, 0);
  EXPECT_TRUE(Carried(q, reply).empty());
  EXPECT_TRUE(reply.HasOpt());  // to carry DO

  // The request's 1232 is not copied by NewReply, so the size gives no reason for an OPT record
  // either.
  const auto plain = Request(dns::kOpcodeQuery, 1232);
  EXPECT_FALSE(edns::NewReply(Read(plain)).HasOpt());  // a clear DO goes out without OPT
}

TEST(Edns, NonQueryOpcodeClearsRdCdAndDo) {
  const auto wire = Request(dns::kOpcodeNotify, 4096, 0, dns::Edns::kDO);
  const edns::Reply reply = edns::NewReply(Read(wire));
  EXPECT_EQ(reply.opcode, dns::kOpcodeNotify);
  EXPECT_FALSE(reply.rd);
  EXPECT_FALSE(reply.cd);
  EXPECT_EQ(reply.flags, 0);
}

// NewReply has already copied DO and the question; Version must take both back when it refuses.
// BADVERS is 16, which does not fit the header's four rcode bits: the header gets 0 and the OPT
// record the upper 1.
TEST(Edns, VersionOtherThanZeroGivesBadVers) {
  const auto wire = Request(dns::kOpcodeQuery, 4096, 1, dns::Edns::kDO, {{dns::kOptionNSID, {}}});
  const dns::Query& q = Read(wire);
  edns::Reply reply = edns::NewReply(q);
  const base::Error err = edns::Version(q, reply);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(edns::ErrBadVers()));
  EXPECT_EQ(err.Message(), "EDNS0 BADVERS");
  EXPECT_EQ(reply.rcode, dns::kRcodeBadVers);
  EXPECT_EQ(reply.id, 4242);
  EXPECT_FALSE(reply.question);
  EXPECT_TRUE(Carried(q, reply).empty());
  EXPECT_EQ(reply.udp_size, 0);
  EXPECT_EQ(reply.flags, 0);
  EXPECT_TRUE(reply.HasOpt());  // the OPT record carries the upper rcode bits

  // Version 0, and no EDNS at all, pass.
  for (const auto& ok_wire : {Request(dns::kOpcodeQuery, 512), Request(dns::kOpcodeQuery)}) {
    const dns::Query& ok = Read(ok_wire);
    edns::Reply ok_reply = edns::NewReply(ok);
    EXPECT_FALSE(edns::Version(ok, ok_reply));
    EXPECT_EQ(ok_reply.rcode, 0);
    EXPECT_TRUE(ok_reply.question);
  }
}

TEST(Edns, SetSizeAndDoMirrorsPayloadDoAndSupportedOptions) {
  // Options 5 and 12 and the flag bits 0x4000 and 0x0002 are there to be dropped.
  const auto wire =
      Request(dns::kOpcodeQuery, 4096, 0, dns::Edns::kDO | 0x4000 | 0x0002,
              {{3, {}}, {5, {1}}, {8, {0, 1, 0, 0}}, {10, {1, 2, 3, 4, 5, 6, 7, 8}}, {12, {0, 0}}});
  const dns::Query& q = Read(wire);
  edns::Reply reply = edns::NewReply(q);
  edns::SetSizeAndDo(q, reply);
  EXPECT_EQ(reply.udp_size, 4096);
  EXPECT_EQ(reply.flags, dns::Edns::kDO);
  EXPECT_EQ(Carried(q, reply), (std::vector<uint16_t>{3, 8, 10}));
  EXPECT_EQ(reply.carried_nsid, 1u);
  // Each option counts its four-byte code and length plus its data, 20 in total here. NSID is left
  // out of this sum and counted in carried_nsid.
  EXPECT_EQ(reply.carried_bytes, (4u + 4u) + (4u + 8u));  // client subnet, COOKIE
  // The carried options are the request's own bytes: a COOKIE comes back as sent.
  for (const dns::EdnsOption& o : edns::SupportedOptions(q.options)) {
    if (o.code == dns::kOptionCookie) {
      EXPECT_EQ(std::vector<uint8_t>(o.data.begin(), o.data.end()),
                (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    }
  }

  const auto no_do_wire = Request(dns::kOpcodeQuery, 4096);
  const dns::Query& no_do = Read(no_do_wire);
  edns::Reply no_do_reply = edns::NewReply(no_do);
  edns::SetSizeAndDo(no_do, no_do_reply);
  EXPECT_EQ(no_do_reply.flags, 0);
  EXPECT_TRUE(no_do_reply.HasOpt());  // the payload size above 512

  // NOTIFY: the skeleton clears DO, the echo mirrors it again.
  const auto notify_wire = Request(dns::kOpcodeNotify, 1232, 0, dns::Edns::kDO);
  const dns::Query& notify = Read(notify_wire);
  edns::Reply notify_reply = edns::NewReply(notify);
  edns::SetSizeAndDo(notify, notify_reply);
  EXPECT_EQ(notify_reply.flags, dns::Edns::kDO);
}

TEST(Edns, NoEdnsInRequestLeavesReplyWithout) {
  const dns::Query& q = Read(Request(dns::kOpcodeQuery));
  edns::Reply reply = edns::NewReply(q);
  edns::SetSizeAndDo(q, reply);
  EXPECT_EQ(reply.udp_size, 0);
  EXPECT_TRUE(Carried(q, reply).empty());
  EXPECT_FALSE(reply.HasOpt());
}

TEST(Edns, SupportedOptionsKeepsOrder) {
  // Six options in wire order: 10, 1, 3, 8, 65001 (0xFD, 0xE9) and 8 again. The two client subnets
  // differ in family, 1 and 2, and a repeated code is kept, not merged.
  const std::vector<uint8_t> data = {0, 10, 0, 0, 0,    1,    0, 0, 0, 3, 0, 0, 0, 8, 0, 4,
                                     0, 1,  0, 0, 0xFD, 0xE9, 0, 0, 0, 8, 0, 4, 0, 2, 0, 0};
  const dns::OptionList all{dns::Bytes(data)};
  EXPECT_EQ(Codes(edns::SupportedOptions(all)), (std::vector<uint16_t>{10, 3, 8, 8}));
  // Filtering leaves the full list as it was.
  EXPECT_EQ(Codes(all), (std::vector<uint16_t>{10, 1, 3, 8, 65001, 8}));
}

}  // namespace
