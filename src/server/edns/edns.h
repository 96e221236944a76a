// The reply skeleton and the EDNS(0) echo of every reply: the version check
// (BADVERS), the mirrored UDP payload size and DO bit, and the options that are
// carried over (NSID, client subnet, COOKIE). Keeps no state between calls.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <vector>

#include "base/error.h"
#include "dns/message.h"

namespace edns {

// A reply skeleton for `request`, using the request's memory resource: ID, opcode,
// RD, CD, DO and the question list (the same entries) copied; QR set; AA, TC, RA, Z,
// AD clear; rcode 0; no records and no options; for opcodes other than QUERY, RD, CD
// and every EDNS flag cleared as well. The skeleton has no UDP payload size.
dns::Message NewReply(const dns::Message& request);
// The same, written into an existing message (cleared first), so a caller can keep
// the message object in its own storage.
void NewReplyInto(const dns::Message& request, dns::Message& reply);

// BADVERS: when the request carried EDNS with a version other than 0, `reply` becomes
// the skeleton with an empty question list and rcode 16, and the error "EDNS0 BADVERS"
// is returned. Otherwise nothing is changed and no error returned.
base::Error Version(const dns::Message& request, dns::Message& reply);
const base::Error& ErrBadVers();

// Indexes into reply.options of the options SetSizeAndDo carried over; the caller
// edits those entries in place (scope prefix, NSID payload) before the reply is packed.
using OptionRefs = std::pmr::vector<size_t>;

// When the request carried EDNS: reply version 0, payload size = the request's,
// flags cleared except DO = the request's, and the request's supported options
// appended (in order) behind the reply's own. Returns where they now sit.
// Without EDNS in the request, nothing changes and the list is empty.
OptionRefs SetSizeAndDo(const dns::Message& request, dns::Message& reply);

// Whether an option with `code` is carried over into the reply: 3 (NSID), 8 (client
// subnet) and 10 (COOKIE).
bool IsSupportedOption(uint16_t code);

// The options with codes 3 (NSID), 8 (client subnet) and 10 (COOKIE), in order.
std::pmr::vector<dns::EdnsOption> SupportedOptions(const std::pmr::vector<dns::EdnsOption>& opts);

}  // namespace edns
