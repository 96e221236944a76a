// The listener's step for every message, cheapest checks first: length, QR bit, opcode,
// question count, question; then the rest of the message is checked in the same pass
// (dns::Query) and the request goes to the handler. Shared by the UDP and TCP listeners.
#pragma once

#include "base/arena.h"
#include "dns/query.h"
#include "server/handler.h"

namespace server {

// Reads `wire` (dns::ReadQuery) and then either answers FORMERR/NOTIMP (the header only:
// ID and opcode echoed, RD and CD too for opcode QUERY), drops, or calls `handler`.
// `remote` is the client's address (it must outlive the call); `req` and `arena` are the
// worker's scratch; the arena is reset afterwards.
void ServeMessage(dns::Bytes wire, const NetAddr& remote, Request& req, base::Arena& arena,
                  ResponseWriter& w, Handler& handler);

}  // namespace server
