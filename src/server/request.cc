#include "server/request.h"

#include "server/answer.h"
#include "server/edns/edns.h"
#include "server/encode.h"
#include "server/resolve.h"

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
      // Nothing of the message past its header is echoed: the question may not read. Its
      // OPT record, found leniently, is answered with one (ReadQuery reads no options
      // for these, so none is carried).
      Answer a(req.query);
      ErrorReply(req.query,
                 v == dns::QueryVerdict::kFormErr ? dns::kRcodeFormErr : dns::kRcodeNotImp, {}, a);
      a.reply.question = false;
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
