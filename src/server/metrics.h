// The DNS server's metrics: the query counter and the instance information.
//
// Counting a query must not take a lock that every worker shares: prometheus-cpp's
// Family::Add locks the family. serverMetrics::Query therefore keeps, per thread, a
// cache from label values to the counter child, so a worker looks each combination up
// in the family once and afterwards only increments the (atomic) counter.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include <string_view>

#include "monitor/server_info.h"

namespace server {

class serverMetrics {
 public:
  // Creates and registers dns_queries_total, the build information,
  // waypost_instance_info and waypost_start_time_seconds in `reg`, in that order.
  serverMetrics(prometheus::Registry& reg, const monitor::ServerInfo& info);

  // The query counter vector dns_queries_total (zone, qtype, qname, rcode).
  prometheus::Family<prometheus::Counter>& Queries;

  // The counter child for these label values, from the calling thread's cache.
  // Safe for concurrent use; allocates only the first time a thread sees a combination.
  prometheus::Counter& Query(std::string_view zone, std::string_view qtype, std::string_view qname,
                             std::string_view rcode);
};

}  // namespace server
