// The one writer of replies: an Answer (answer.h) in wire form, for every reply the
// server sends (answers, NODATA, NXDOMAIN, diagnostics, BADVERS, FORMERR, NOTIMP,
// REFUSED, SERVFAIL), over UDP and TCP, whatever the logs are doing.
//
// The question is written as received; the zone's records follow, owned by a pointer
// to the question name; a record with an owner of its own (the SOA, a diagnostic
// answer) is compressed against the names before it. A reply larger than the client
// takes is cut to whole records and gets TC; the OPT record is kept and comes last. A
// reply that rate limiting slipped is the header with TC, the question and the OPT record.
//
// Cost: the usual answer (the question and records owned by it) is written straight,
// with one check of its size and no compression table. Nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "dns/message.h"
#include "dns/query.h"
#include "server/answer.h"
#include "server/handler.h"

namespace server {

// What Encode wrote: `size` bytes, or none (0) and why not.
struct Encoded {
  size_t size = 0;
  const char* error = nullptr;
};

// Writes the reply to `q` that `a` describes into `out`, whose size is the most the
// client takes (its UDP payload size, at least 512; 65535 on TCP). `q` is as
// dns::ReadQuery read it (its options are carried back as they came, but for NSID's
// payload and the client subnet's scope). Errors: the header, the question and the OPT
// record alone do not fit, or an EDNS option or the OPT data is longer than 65535 bytes.
Encoded Encode(const Answer& a, const dns::Query& q, std::span<uint8_t> out);

// Encodes `a` into `w`'s buffer and commits it.
inline base::Error WriteAnswer(ResponseWriter& w, const Answer& a, const dns::Query& q) {
  const Encoded e = Encode(a, q, w.Buffer());
  if (e.error != nullptr) return base::Error::New(e.error);
  return w.Commit(e.size);
}

// The same reply as a dns::Message, for the verbose log's text and for tests: dns::Pack
// gives it the bytes Encode writes. Names and data are views of `q`, the zone and
// `a.reply.nsid`.
void AnswerMessage(const Answer& a, const dns::Query& q, dns::Message& out);

}  // namespace server
