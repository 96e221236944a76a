// The DNS server: the request multiplexer that routes each query to the zone serving
// it, the listeners (one UDP and one TCP per listen address), the query counter and
// the instance metrics, and the query logger.
//
// Who calls it: the process entry creates one Server, attaches the query logger,
// starts ListenAndServe per listen address and calls Shutdown at the end; the zone
// directory manager registers and withdraws zones (Add/Remove) while queries run.
// Answering a routed query is serve.h's: the zone handlers see the server only as the
// ServeContext it is (flags, identity, counters, logger).
//
// Threading: PublicDebugQueries, DetailedMetrics, the query logger and the instance
// identity are set before serving starts and only read afterwards. Add/Remove are safe
// while queries run (the multiplexer publishes immutable tables).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "appconfig/config.h"
#include "base/error.h"
#include "monitor/server_info.h"
#include "querylog/entry.h"
#include "server/context.h"
#include "server/handler.h"
#include "server/listener.h"
#include "server/metrics.h"
#include "server/mux.h"
#include "zones/registration.h"
#include "zones/zone.h"

namespace server {

// How long Shutdown waits for each listener to stop.
inline constexpr std::chrono::seconds kListenerShutdownDeadline{3};

// The flags PublicDebugQueries and DetailedMetrics, info(), metrics() and queryLogger()
// are the ServeContext's.
class Server final : public ServeContext, public Handler, public zones::RegistrationAPI {
 public:
  Server(const appconfig::AppConfig& cfg, monitor::ServerInfo& info);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Where one query log entry per answered query goes. Set before serving starts.
  void SetQueryLogger(std::shared_ptr<querylog::QueryLogger> logger);
  // The geo provider that targeting asks (null: none). Set before serving starts.
  void SetGeoProvider(std::shared_ptr<geo::Provider> provider);

  // Registers `handler` for the zone `name` ("example.com" or "example.com.", any
  // letter case; "" is the root) in the multiplexer, replacing an earlier one. This is
  // where the zone registration (Add with a zone object) installs its per-zone
  // handler that runs query resolution against that zone.
  base::Error AddHandler(std::string_view name, std::shared_ptr<Handler> handler);
  // Serves `zone` under `name` (same forms as AddHandler): registers a handler that runs
  // query resolution against this very zone object, replacing the zone registered
  // before. Queries already running keep the object they started with.
  void Add(std::string_view name, std::shared_ptr<const zones::Zone> zone) override;
  // Withdraws the zone `name` (same forms as AddHandler).
  void Remove(std::string_view name) override;

  // Every listener calls this; hands the query to the multiplexer.
  void ServeDNS(ResponseWriter& w, const Request& req) override;

  // Serves `address` over UDP and TCP until Shutdown; returns the first listener error
  // (a bind failure), or none when both stopped cleanly. Logs "Opening on" per network.
  // When one of the pair fails, the other is shut down so that the error returns.
  base::Error ListenAndServe(std::stop_token service, std::string address);

  // Stops every listener (each with a 3-second deadline), in creation order, then
  // closes the query logger. Returns only the logger's close error.
  base::Error Shutdown();

  ServeMux& mux() { return mux_; }

 private:
  void addDNSServer(std::shared_ptr<Listener> listener);

  std::shared_ptr<querylog::QueryLogger> logger_;
  std::shared_ptr<geo::Provider> geo_provider_;
  ServeMux mux_;
  serverMetrics metrics_;
  std::mutex lock_;  // guards dnsServers_ and shut_down_
  std::vector<std::shared_ptr<Listener>> dnsServers_;
  bool shut_down_ = false;
};

// Creates the server: its own empty multiplexer, the metrics (registered in the
// process-wide registry; a clash is fatal), the two flags copied once from the DNS
// section of `cfg`.
std::unique_ptr<Server> NewServer(const appconfig::AppConfig& cfg, monitor::ServerInfo& info);

// A zone name as the multiplexer takes it: "." appended when missing ("" gives "."),
// lower-cased.
std::string CanonicalZoneName(std::string_view name);

}  // namespace server
