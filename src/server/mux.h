// The request multiplexer: routes each query to the handler registered under the
// longest suffix of its question name, and refuses what no handler serves.
//
// Names are registered in canonical form (lower case, ending in "."), for class IN.
// Registration builds a new immutable table and publishes it (base::Snapshot); a query
// routes through the table its worker thread last picked up, checking one shared
// generation number (a read-only cache line) per query, so routing takes no lock that
// all workers share. Handlers are held by shared_ptr: a replaced or removed handler
// lives on until the last query (and the last worker's copy of the table) that refers
// to it lets go. A worker's copy of a replaced table is let go of at its next query or
// Refresh (the listeners refresh at least once a second while idle), and the table
// itself is freed by Handle, HandleRemove or Reclaim, never on a worker's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/snapshot.h"
#include "server/answer.h"
#include "server/handler.h"

namespace server {

class RateLimiter;

class ServeMux : public Handler {
 public:
  ServeMux();
  ~ServeMux() override;
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers `handler` under `name`, replacing an earlier one. The name must be in
  // canonical form ("example.com.", "." for the root); anything else is an error.
  // Safe while queries run.
  base::Error Handle(std::string_view name, std::shared_ptr<Handler> handler);
  // Withdraws `name` (canonical form); unknown names are ignored. Safe while queries run.
  void HandleRemove(std::string_view name);

  // The handler for a question: the one of the longest registered suffix of
  // `lower_name` (wire form, lower case); for a DS question at a registered name, the
  // longest enclosing registered name is preferred. Null when none matches or the
  // class is not IN. The returned pointer stays valid until the calling thread routes
  // its next query.
  Handler* Match(dns::WireName lower_name, uint16_t qtype, uint16_t qclass) const;
  // The same for callers off the query path (that ask now and then, from any thread):
  // the handler shared, with no per-thread copy of the table left behind.
  std::shared_ptr<Handler> Route(dns::WireName lower_name, uint16_t qtype, uint16_t qclass) const;

  // Lets go of this thread's copy of a replaced table (Handler::Refresh).
  void Refresh() override { (void)table_.Current(); }
  // Frees the replaced tables that no worker holds any more, and with them the handlers
  // only they held; on the calling thread (the zone directory's). Returns how many
  // replaced tables workers still hold.
  size_t Reclaim() { return table_.Reclaim(); }

  // Routes the query; answers REFUSED itself when no handler serves it (over UDP as the
  // rate limiter says, when there is one).
  void ServeDNS(ResponseWriter& w, const Request& req) override;

  // The rate limiter of the UDP REFUSED replies; null: none. Set before serving starts
  // (and cleared by its owner, the resolver, when it goes).
  void SetRateLimiter(RateLimiter* limiter) { limiter_ = limiter; }

  struct Table;

 private:
  std::mutex write_mu_;  // serialises Handle and HandleRemove (read, copy, publish)
  base::Snapshot<Table> table_;
  RateLimiter* limiter_ = nullptr;
};

// Answers REFUSED echoing ID, opcode, RD, CD and question (edns::NewReply) and, for a
// request with an OPT record, one with its payload size, DO and options (ErrorReply; an
// NSID option comes back empty). `limited` kSlip writes it with TC (rate limiting).
void WriteRefused(ResponseWriter& w, const Request& req, RateLimited limited = RateLimited::kNo);

// True when `name` is in canonical form: a valid name, lower case, ending in ".".
bool IsCanonicalName(std::string_view name);

// A zone name as the multiplexer takes it: "." appended when missing ("" gives "."),
// lower-cased.
std::string CanonicalZoneName(std::string_view name);

}  // namespace server
