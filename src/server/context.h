// What answering a query reads of the resolver that runs it: the settings of the
// configuration's DNS section, the instance identity, the query counter, the query
// logger, the geo provider, the nets map and the rate limiter. The resolver (serve.h) is one; zone
// handlers and query resolution see only this part of it.
//
// Threading: everything here is set before serving starts and only read afterwards;
// the counters and the logger are safe for concurrent use.
#pragma once

#include <cstdint>
#include <string_view>

#include "monitor/server_info.h"
#include "querylog/entry.h"
#include "querylog/loggers.h"
#include "server/metrics.h"
#include "targeting/geo/location.h"

namespace targeting {
class Nets;
}

namespace server {

class RateLimiter;

class ServeContext {
 public:
  // `metrics` need not be constructed yet (the resolver holds it after this part); it is
  // only used once queries are answered.
  ServeContext(const monitor::ServerInfo& info, serverMetrics& metrics)
      : info_(info), metrics_(metrics) {}
  ServeContext(const ServeContext&) = delete;
  ServeContext& operator=(const ServeContext&) = delete;

  // Diagnostic names are answered for every client, not only loopback ones.
  bool PublicDebugQueries = false;
  // The query counter's qname label carries the queried label instead of "_".
  bool DetailedMetrics = false;
  // How the scope of a client-subnet answer is chosen ([DNS] ECSScope).
  enum class ScopeRule : uint8_t {
    kLegacy,   // the targets' netmask, at least /16, whatever the answer
    kNetwork,  // what the answer depends on: 0, the database networks, or the address
  };
  ScopeRule ECSScope = ScopeRule::kLegacy;
  // A UDP query of type ANY is answered with one RRset of the name ([DNS] MinimalANY).
  bool MinimalANY = false;
  // What to answer when the health checks leave a name's whole variant chain without
  // records ([Health] AllDown).
  enum class AllDownRule : uint8_t {
    kNoData,    // NOERROR with the SOA, as for a name without the type
    kAll,       // every record of the most specific variant that has the type, unfiltered
    kServFail,  // SERVFAIL
  };
  AllDownRule AllDown = AllDownRule::kNoData;
  // The configuration's word for a rule: "nodata", "all", "servfail".
  static constexpr std::string_view AllDownName(AllDownRule r) {
    switch (r) {
      case AllDownRule::kAll:
        return "all";
      case AllDownRule::kServFail:
        return "servfail";
      default:
        return "nodata";
    }
  }
  // The most TTL such an answer gives its records (kAll) or its SOA (kNoData); 0: no cap
  // ([Health] DegradedTTL).
  uint32_t DegradedTTL = 0;

  const monitor::ServerInfo& info() const { return info_; }
  serverMetrics& metrics() const { return metrics_; }
  // The query logs that answered queries are written to (none, one or two), each with
  // its sampling.
  const querylog::Loggers& queryLoggers() const { return queryLoggers_; }
  // The geo provider that targeting asks; null when there is none.
  geo::Provider* geo() const { return geo_; }
  // Rate limiting of UDP replies (rrl.h); null when [RRL] is off.
  RateLimiter* rateLimiter() const { return rateLimiter_; }
  // The nets map of the targeting word "net" ([Targeting] NetsFile); null when none.
  const targeting::Nets* nets() const { return nets_; }

 protected:
  querylog::Loggers queryLoggers_;
  geo::Provider* geo_ = nullptr;
  RateLimiter* rateLimiter_ = nullptr;
  const targeting::Nets* nets_ = nullptr;

 private:
  const monitor::ServerInfo& info_;
  serverMetrics& metrics_;
};

}  // namespace server
