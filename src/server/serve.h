// Answering one query for one zone: the road from a routed request to the bytes sent.
//
// Server::Add registers, per zone, a zoneHandler that holds the zone object; the
// multiplexer routes a query to it and it runs serveQuery with that very object, so a
// query keeps the zone it started with while the directory manager swaps in a newer one.
//
// serveQuery decides the answer (Resolve, resolve.h), feeds the zone's statistics rings
// and dns_queries_total from it, writes it into the writer's buffer (Encode, encode.h)
// and commits it, and then lets the query log and the verbose log observe the decision
// and the bytes. The logs never change the road: with or without them a query is
// decided and written the same way.
//
// Cost per query: the request is the listener's reading; the answer, the label, the
// target list and the peer text live in fixed buffers; lookup results in the worker's
// arena. With the logs off a query allocates nothing on the heap, takes no lock that all
// workers share and makes no system call but the socket's write.
//
// Threading: many workers run serveQuery at once; it reads the zone without locks.
#pragma once

#include <cstdint>
#include <memory>

#include "server/context.h"
#include "server/handler.h"
#include "zones/zone.h"

namespace server {

// Answers `req` from `zone` through `w`. `zone_serial` (never 0 for a registered zone,
// never reused) names the registration, so that each worker keeps the zone's query
// counters at hand; 0 looks them up by name.
void serveQuery(const ServeContext& ctx, ResponseWriter& w, const Request& req,
                const zones::Zone& zone, uint64_t zone_serial = 0);

// The handler Server::Add registers for a zone.
class zoneHandler final : public Handler {
 public:
  zoneHandler(const ServeContext& ctx, std::shared_ptr<const zones::Zone> zone);
  void ServeDNS(ResponseWriter& w, const Request& req) override {
    serveQuery(ctx_, w, req, *zone_, serial_);
  }
  const std::shared_ptr<const zones::Zone>& zone() const { return zone_; }

 private:
  const ServeContext& ctx_;
  std::shared_ptr<const zones::Zone> zone_;
  const uint64_t serial_;
};

}  // namespace server
