#include "server/request.h"

#include "server/answer.h"
#include "server/edns/edns.h"
#include "server/encode.h"

namespace server {

void ServeMessage(dns::Bytes wire, const NetAddr& remote, Request& req, base::Arena& arena,
                  ResponseWriter& w, Handler& handler) {
  req.remote = &remote;
  req.arena = &arena;
  const dns::QueryVerdict v = dns::ReadQuery(wire, req.query);
  switch (v) {
    case dns::QueryVerdict::kDrop:
      return;
    case dns::QueryVerdict::kFormErr:
    case dns::QueryVerdict::kNotImp: {
      // Nothing of the message past its header is echoed: the question may not read.
      Answer a(req.query);
      a.reply.question = false;
      a.reply.flags = 0;
      a.reply.rcode = v == dns::QueryVerdict::kFormErr ? dns::kRcodeFormErr : dns::kRcodeNotImp;
      (void)WriteAnswer(w, a, req.query);
      break;
    }
    case dns::QueryVerdict::kServe:
      handler.ServeDNS(w, req);
      break;
  }
  arena.Reset();
}

}  // namespace server
