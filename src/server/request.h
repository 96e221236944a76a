// The checks every message passes before any handler runs, cheapest first: length,
// QR bit, opcode, question count, question. Shared by the UDP and TCP listeners.
#pragma once

#include "base/arena.h"
#include "dns/message.h"
#include "server/handler.h"

namespace server {

enum class Verdict {
  kServe,    // hand to the handler
  kDrop,     // no reply (shorter than a header, or QR set)
  kFormErr,  // question count not 1, or the question does not parse
  kNotImp,   // opcode other than QUERY and NOTIFY
};

// Parses header, question and the OPT record's EDNS fields of `wire` into `req`
// (raw, header, counts, question, lower_name, edns). `arena` is left alone.
Verdict ParseRequest(dns::Bytes wire, Request& req);

// The header-only reply of a message refused before its question is known: ID and
// opcode echoed, RD and CD echoed for opcode QUERY, QR set, everything else clear.
void MakeHeaderReply(const dns::Header& request, uint16_t rcode, dns::Message& reply);

// Runs the checks on `wire` and then either answers FORMERR/NOTIMP, drops, or calls
// `handler`. `req` and `arena` are the worker's scratch; the arena is reset afterwards.
void ServeMessage(dns::Bytes wire, Request& req, base::Arena& arena, ResponseWriter& w,
                  Handler& handler);

}  // namespace server
