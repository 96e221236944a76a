// The DNS server: the request multiplexer that routes each query to the zone serving
// it, the listeners (one UDP and one TCP per listen address), the query counter and
// the instance metrics, and the query logger.
//
// Who calls it: the process entry creates one Server, attaches the query logger,
// starts ListenAndServe per listen address and calls Shutdown at the end; the zone
// directory manager registers and withdraws zones (Add/Remove) while queries run;
// query resolution reads the flags, the metrics and the logger.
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
#include "server/handler.h"
#include "server/listener.h"
#include "server/metrics.h"
#include "server/mux.h"
#include "zones/registration.h"
#include "zones/zone.h"

namespace server {

// How long Shutdown waits for each listener to stop.
inline constexpr std::chrono::seconds kListenerShutdownDeadline{3};

class Server final : public Handler, public zones::RegistrationAPI {
 public:
  Server(const appconfig::AppConfig& cfg, monitor::ServerInfo& info);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Diagnostic names are answered for every client, not only loopback ones.
  bool PublicDebugQueries = false;
  // The query counter's qname label carries the queried label instead of "_".
  bool DetailedMetrics = false;

  // Where one query log entry per answered query goes. Set before serving starts.
  void SetQueryLogger(std::shared_ptr<querylog::QueryLogger> logger);
  querylog::QueryLogger* queryLogger() const { return queryLogger_.get(); }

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
  serverMetrics& metrics() { return metrics_; }
  const monitor::ServerInfo& info() const { return info_; }

 private:
  void addDNSServer(std::shared_ptr<Listener> listener);

  std::shared_ptr<querylog::QueryLogger> queryLogger_;
  ServeMux mux_;
  monitor::ServerInfo& info_;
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

// The label of a query relative to its zone: the question name without its trailing
// dot, its first (labels - zone_label_count) labels joined with ".", lower-cased;
// empty for the apex. "WWW.Example.com." in a zone of 2 labels gives "www".
std::string getQuestionName(size_t zone_label_count, std::string_view question_name);

}  // namespace server
