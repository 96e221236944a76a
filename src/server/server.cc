#include "server/server.h"

#include <thread>

#include "applog/log.h"

namespace server {

Server::Server() = default;
Server::~Server() = default;

std::unique_ptr<Server> NewServer() { return std::make_unique<Server>(); }

void Server::ServeDNS(ResponseWriter& w, const Request& req) { mux_.ServeDNS(w, req); }

void Server::addDNSServer(std::shared_ptr<Listener> listener) {
  std::lock_guard lock(lock_);
  dnsServers_.push_back(listener);
  // A listener that comes after Shutdown must not keep serving.
  if (shut_down_) (void)listener->Shutdown(std::chrono::milliseconds(0));
}

base::Error Server::ListenAndServe(std::stop_token /*service*/, std::string address) {
  // Listeners stop only through Shutdown, not with the service context. Both are
  // created and added before either task runs, so that Shutdown sees them in the
  // order udp, tcp.
  std::shared_ptr<Listener> listeners[2] = {NewListener(address, "udp", *this, &heartbeats_),
                                            NewListener(address, "tcp", *this, &heartbeats_)};
  for (auto& l : listeners) addDNSServer(l);
  base::Error errs[2];
  auto run = [&](int i) {
    Listener& l = *listeners[i];
    LOGF("Opening on {} {}", address, l.Network());
    if (auto err = l.ListenAndServe()) {
      LOGF("waypost: failed to setup {} {}: {}", address, l.Network(), err);
      errs[i] = err;
      // Without this the pair would wait for its other listener, which stops only at
      // Shutdown, and the error would never reach the service to end it.
      (void)listeners[1 - i]->Shutdown(kListenerShutdownDeadline);
    }
  };
  {
    std::jthread udp([&] { run(0); });
    std::jthread tcp([&] { run(1); });
  }
  return errs[0] ? errs[0] : errs[1];
}

void Server::Shutdown() {
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(lock_);
    shut_down_ = true;
    listeners = dnsServers_;
  }
  for (auto& l : listeners) {
    (void)l->Shutdown(kListenerShutdownDeadline);  // listener errors are not reported
  }
}

}  // namespace server
