// Answering queries for the zones: the resolver, and the road from a routed request to
// the bytes sent.
//
// The Resolver owns what answering needs (the ServeContext: the DNS settings, the
// instance identity, the query counter, the query logger and the geo provider) and is
// where the zone directory hands its zones (zones::RegistrationAPI). For each zone it
// registers, on the server's multiplexer, a zoneHandler that holds the zone object; the
// multiplexer routes a query to it and it runs serveQuery with that very object, so a
// query keeps the zone it started with while the directory swaps in a newer one. The
// server (server.h) knows these handlers only as Handler, and this side knows the server
// only by its multiplexer.
//
// serveQuery decides the answer (Resolve, resolve.h), asks the rate limiter (rrl.h)
// about a UDP reply, feeds the zone's statistics rings and dns_queries_total from it,
// writes it into the writer's buffer (Encode, encode.h) and commits it (a reply that
// rate limiting drops is neither encoded nor sent), and then lets the query log and the verbose log
// observe the decision and the bytes. The logs never change the road: with or without them a query
// is decided and written the same way.
//
// Cost per query: the request is the listener's reading; the answer, the label, the
// target list and the peer text live in fixed buffers; lookup results in the worker's
// arena. With the logs off a query allocates nothing on the heap, takes no lock that all
// workers share and makes no system call but the socket's write.
//
// Threading: many workers run serveQuery at once; it reads the zone without locks. The
// resolver's settings, logger and provider are set before serving starts; Add and Remove
// are safe while queries run.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "appconfig/config.h"
#include "base/error.h"
#include "monitor/server_info.h"
#include "querylog/entry.h"
#include "server/context.h"
#include "server/handler.h"
#include "server/metrics.h"
#include "server/mux.h"
#include "server/rrl.h"
#include "targeting/geo/location.h"
#include "zones/registration.h"
#include "zones/zone.h"
#include "zones/zone_stats.h"

namespace server {

// PublicDebugQueries, DetailedMetrics, ECSScope, MinimalANY, info(), metrics(),
// queryLoggers(), geo(), nets() and rateLimiter() are the ServeContext's.
class Resolver final : public ServeContext, public zones::RegistrationAPI {
 public:
  // Registers its zone handlers on `mux`, which must outlive it. The settings are
  // copied once from the DNS section of `cfg`; the metrics (metrics.h) are created and
  // registered in the process-wide registry (a clash is fatal). With [RRL]
  // ResponsesPerSecond above 0 it makes the rate limiter, which the multiplexer's REFUSED
  // replies use too.
  Resolver(const appconfig::AppConfig& cfg, const monitor::ServerInfo& info, ServeMux& mux);
  ~Resolver() override;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The query logs, each with its sampling. Set before serving starts.
  void SetQueryLoggers(querylog::Loggers loggers);
  // One query log that takes every query's entry (null: none).
  void SetQueryLogger(std::shared_ptr<querylog::QueryLogger> logger);
  // The geo provider that targeting asks (null: none). Set before serving starts.
  void SetGeoProvider(std::shared_ptr<geo::Provider> provider);
  // The nets map that the targeting word "net" asks (null: none). Set before serving
  // starts; the map inside it is replaced while queries run.
  void SetNets(std::shared_ptr<const targeting::Nets> nets);

  // Serves `zone` under `name` ("example.com" or "example.com.", any letter case; "" is
  // the root): registers a handler that answers from this very zone object and records
  // each query in `stats`, replacing the zone registered before. Queries already running
  // keep the object they started with.
  void Add(std::string_view name, std::shared_ptr<const zones::Zone> zone,
           std::shared_ptr<zones::ZoneStats> stats) override;
  // Withdraws the zone `name` (same forms as Add).
  void Remove(std::string_view name) override;
  // The multiplexer's replaced tables (ServeMux::Reclaim).
  bool Reclaim() override { return mux_.Reclaim() > 0; }

  // Closes the query logs; their errors, if any. Call once the listeners have stopped.
  base::Error Close();

 private:
  serverMetrics metrics_;
  ServeMux& mux_;
  std::shared_ptr<geo::Provider> geo_provider_;
  std::shared_ptr<const targeting::Nets> nets_holder_;
  std::unique_ptr<RateLimiter> limiter_;
};

// Creates the resolver (see the constructor).
std::unique_ptr<Resolver> NewResolver(const appconfig::AppConfig& cfg,
                                      const monitor::ServerInfo& info, ServeMux& mux);

// Answers `req` from `zone` through `w`, recording the query's label and peer in
// `stats` (none: not recorded). `zone_serial` (never 0 for a registered zone, never
// reused) names the registration, so that each worker keeps the zone's query counters
// at hand; 0 looks them up by name.
void serveQuery(const ServeContext& ctx, ResponseWriter& w, const Request& req,
                const zones::Zone& zone, zones::ZoneStats* stats, uint64_t zone_serial = 0);

// The handler Resolver::Add registers for a zone: the zone and, beside it, the
// statistics rings of its name.
class zoneHandler final : public Handler {
 public:
  zoneHandler(const ServeContext& ctx, std::shared_ptr<const zones::Zone> zone,
              std::shared_ptr<zones::ZoneStats> stats);
  void ServeDNS(ResponseWriter& w, const Request& req) override {
    serveQuery(ctx_, w, req, *zone_, stats_.get(), serial_);
  }
  const std::shared_ptr<const zones::Zone>& zone() const { return zone_; }

 private:
  const ServeContext& ctx_;
  std::shared_ptr<const zones::Zone> zone_;
  std::shared_ptr<zones::ZoneStats> stats_;
  const uint64_t serial_;
};

}  // namespace server
