#include "server/server.h"

#include <thread>

#include "applog/log.h"
#include "base/strings.h"
#include "metrics/registry.h"
#include "server/serve.h"

namespace server {

Server::Server(const appconfig::AppConfig& cfg, monitor::ServerInfo& info)
    : ServeContext(info, metrics_), metrics_(metrics::Registry(), info) {
  PublicDebugQueries = cfg.DNS.PublicDebugQueries;
  DetailedMetrics = cfg.DNS.DetailedMetrics;
  ECSScope =
      cfg.DNS.ECSScope == appconfig::kECSScopeNetwork ? ScopeRule::kNetwork : ScopeRule::kLegacy;
}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(const appconfig::AppConfig& cfg, monitor::ServerInfo& info) {
  return std::make_unique<Server>(cfg, info);
}

void Server::SetQueryLogger(std::shared_ptr<querylog::QueryLogger> logger) {
  logger_ = std::move(logger);
  queryLogger_ = logger_.get();
}

void Server::SetGeoProvider(std::shared_ptr<geo::Provider> provider) {
  geo_provider_ = std::move(provider);
  geo_ = geo_provider_.get();
}

std::string CanonicalZoneName(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.back() != '.') out.push_back('.');
  base::AsciiLowerInPlace(out);
  return out;
}

base::Error Server::AddHandler(std::string_view name, std::shared_ptr<Handler> handler) {
  return mux_.Handle(CanonicalZoneName(name), std::move(handler));
}

void Server::Add(std::string_view name, std::shared_ptr<const zones::Zone> zone) {
  if (auto err = AddHandler(name, std::make_shared<zoneHandler>(*this, std::move(zone)))) {
    LOGF("could not register zone '{}': {}", name, err);
  }
}

void Server::Remove(std::string_view name) { mux_.HandleRemove(CanonicalZoneName(name)); }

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
  std::shared_ptr<Listener> listeners[2] = {NewListener(address, "udp", *this),
                                            NewListener(address, "tcp", *this)};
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

base::Error Server::Shutdown() {
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(lock_);
    shut_down_ = true;
    listeners = dnsServers_;
  }
  for (auto& l : listeners) {
    (void)l->Shutdown(kListenerShutdownDeadline);  // listener errors are not reported
  }
  if (logger_) {
    if (auto err = logger_->Close()) return base::Error::Join({err});
  }
  return {};
}

}  // namespace server
