// The DNS server: the listeners (one UDP and one TCP per listen address) and the request
// multiplexer that routes each query to the handler registered for its zone.
//
// Who calls it: the process entry creates one Server, has the resolver (serve.h)
// register a handler per zone on mux(), starts ListenAndServe per listen address and
// calls Shutdown at the end. What a handler does with a query is not the server's: it
// knows handlers only as Handler (handler.h).
//
// Threading: ListenAndServe and Shutdown may be called from any thread; registration on
// mux() is safe while queries run (the multiplexer publishes immutable tables).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "fleet/fleet.h"
#include "server/handler.h"
#include "server/listener.h"
#include "server/mux.h"

namespace server {

// How long Shutdown waits for each listener to stop.
inline constexpr std::chrono::seconds kListenerShutdownDeadline{3};

class Server final : public Handler {
 public:
  Server();
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Every listener calls this; hands the query to the multiplexer.
  void ServeDNS(ResponseWriter& w, const Request& req) override;
  void Refresh() override { mux_.Refresh(); }

  // Serves `address` over UDP and TCP until Shutdown; returns the first listener error
  // (a bind failure), or none when both stopped cleanly. Logs "Opening on" per network.
  // When one of the pair fails, the other is shut down so that the error returns.
  base::Error ListenAndServe(std::stop_token service, std::string address);

  // Stops every listener (each with a 3-second deadline), in creation order; a listener
  // that starts afterwards stops at once. Listener errors are not reported.
  void Shutdown();

  // The routing table: handlers are registered here, by zone name.
  ServeMux& mux() { return mux_; }

  // The heartbeats of the listeners' serving loops (GET /live).
  const fleet::Heartbeats& heartbeats() const { return heartbeats_; }

 private:
  void addDNSServer(std::shared_ptr<Listener> listener);

  ServeMux mux_;
  fleet::Heartbeats heartbeats_;
  std::mutex lock_;  // guards dnsServers_ and shut_down_
  std::vector<std::shared_ptr<Listener>> dnsServers_;
  bool shut_down_ = false;
};

// Creates the server with its own empty multiplexer and no listeners.
std::unique_ptr<Server> NewServer();

}  // namespace server
