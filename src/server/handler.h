// What a DNS handler sees of one query: the request as the listener read it (with the
// client's address) and the response writer that sends the reply back on the socket the
// query came from.
//
// Threading: a listener worker calls a Handler for one query at a time, and many
// workers call the same Handler at once, so ServeDNS must be safe for concurrent use.
// A Request and its ResponseWriter live only for the call.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <span>

#include "base/error.h"
#include "dns/query.h"
#include "server/net_addr.h"

namespace server {

// A request: the listener's one reading of the message (header, question, EDNS, and
// whether the rest parses), where it came from, and scratch memory for this query only
// (reset when the handler returns).
struct Request {
  dns::Query query;
  // The client's address and port; its Network() is the listener's, "udp" or "tcp".
  // Never null while a handler runs.
  const NetAddr* remote = nullptr;
  std::pmr::memory_resource* arena = nullptr;
};

// The writing end of one query: a buffer whose size is the limit, and a commit. Where
// the query came from is the Request's.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Where the reply is written. Its size is the limit: the most the client takes, its
  // UDP payload size (at least 512) over UDP, 65535 over TCP.
  virtual std::span<uint8_t> Buffer() = 0;
  // Sends the first `n` bytes of Buffer() as the reply: one datagram on UDP,
  // length-prefixed on TCP. The caller wrote a whole message that fits.
  virtual base::Error Commit(size_t n) = 0;
};

// Answers queries. Held by shared_ptr in the request multiplexer, so a registered
// handler lives as long as any query that routed to it.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeDNS(ResponseWriter& w, const Request& req) = 0;
  // Called by each listener thread now and then between queries (at least once a second
  // while it waits for them), so that the handler lets go of what that thread keeps for
  // earlier queries and has since been replaced. Cheap when nothing was.
  virtual void Refresh() {}
};

}  // namespace server
