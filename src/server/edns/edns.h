// The reply skeleton and the EDNS(0) echo of every reply: what a reply echoes of its
// request (ID, opcode, RD, CD, the question), the version check (BADVERS), and the
// mirrored UDP payload size, DO bit and the options that are carried over (NSID,
// client subnet, COOKIE). Decisions only: the server's answer encoder writes the bytes.
//
// Keeps no state between calls and allocates nothing; safe from any thread. The steps
// are inline: they run for every query and are a few stores each.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "dns/message.h"
#include "dns/query.h"

namespace edns {

// The header and OPT record of a reply, as decided from its request.
struct Reply {
  uint16_t id = 0;
  uint8_t opcode = 0;
  bool aa = false, rd = false, cd = false;
  // Up to 12 bits; the bits above the lowest 4 travel in the OPT record (16: BADVERS).
  uint16_t rcode = 0;
  // The request's question is echoed.
  bool question = false;

  // The OPT record: the payload size to advertise (0: none, written as 512 when an OPT
  // record goes out for another reason; SetSizeAndDo sets it for every request that
  // carried an OPT record), the EDNS flags (DO), and whether the request's supported options
  // are carried over, in their order (SetSizeAndDo; the options themselves stay in the
  // request). Each carried NSID option gets `nsid` as its payload; each carried
  // client-subnet option gets `subnet_scope` as its scope prefix length, or keeps the
  // request's when it is negative.
  uint16_t udp_size = 0;
  uint16_t flags = 0;
  bool carry_options = false;
  std::string_view nsid;
  int subnet_scope = -1;
  // What SetSizeAndDo found of the carried options: how many of them are NSID options,
  // and the bytes the others take in the OPT record (code and length included, so not 0
  // when there is one), so that the OPT record is measured without a walk.
  size_t carried_nsid = 0;
  size_t carried_bytes = 0;

  // Whether the reply carries an OPT record: a payload size (the request carried an OPT
  // record: RFC 6891 section 7 wants one in every reply to it), an EDNS flag, an rcode
  // above 15 or a carried option.
  bool HasOpt() const {
    return udp_size != 0 || flags != 0 || rcode > 15 || carried_nsid != 0 || carried_bytes != 0;
  }
};

// The reply skeleton for `request`: ID and opcode echoed, RD, CD and DO echoed for
// opcode QUERY (cleared for any other), the question echoed; AA, TC, RA, Z and AD clear;
// rcode 0; no payload size and no options of its own.
inline Reply NewReply(const dns::Query& request) {
  Reply r;
  r.id = request.header.id;
  r.opcode = request.header.opcode;
  r.question = true;
  if (request.header.opcode == dns::kOpcodeQuery) {
    r.rd = request.header.rd;
    r.cd = request.header.cd;
    r.flags = request.edns.flags & dns::Edns::kDO;
  }
  return r;
}

// BADVERS: when the request carried EDNS with a version other than 0, `reply` becomes
// the skeleton without the question, with rcode 16 and no EDNS flag, and the error
// "EDNS0 BADVERS" is returned. Otherwise nothing is changed and no error returned.
const base::Error& ErrBadVers();
inline base::Error Version(const dns::Query& request, Reply& reply) {
  if (request.edns.udp_size == 0 || request.edns.version == 0) return {};
  reply = NewReply(request);
  reply.question = false;
  // Only the rcode travels; the OPT record that carries its upper bits is the encoder's.
  reply.flags = 0;
  reply.rcode = dns::kRcodeBadVers;
  return ErrBadVers();
}

// The options that a reply carries over, in their order: codes 3 (NSID), 8 (client
// subnet) and 10 (COOKIE). A view of the same bytes.
inline dns::OptionList SupportedOptions(const dns::OptionList& options) {
  constexpr uint64_t kSupported = uint64_t{1} << dns::kOptionNSID |
                                  uint64_t{1} << dns::kOptionClientSubnet |
                                  uint64_t{1} << dns::kOptionCookie;
  return options.Filtered(kSupported);
}

// When the request carried EDNS: the reply advertises the request's payload size, its
// DO bit is the request's (every other EDNS flag clear), and it carries the request's
// supported options (`carry_options` and the counts beside it). Without EDNS in the request
// nothing changes. The request's options are read as dns::ReadQuery reads them, so a
// carried option takes as many bytes as it came with.
inline void SetSizeAndDo(const dns::Query& request, Reply& reply) {
  if (request.edns.udp_size == 0) return;
  reply.udp_size = request.edns.udp_size;
  reply.flags = request.edns.flags & dns::Edns::kDO;
  reply.carry_options = true;
  // The reading counted them: NSID options, and the bytes of the client-subnet and
  // COOKIE ones (the supported options but NSID).
  reply.carried_nsid = request.option_facts.nsids;
  reply.carried_bytes = request.option_facts.subnet_and_cookie_bytes;
}

}  // namespace edns
