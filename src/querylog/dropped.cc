/*
 * Hands out per-logger counters from one family registered on first use.
 */
#include "querylog/dropped.h"

#include <string>

#include "metrics/registry.h"

namespace querylog {

prometheus::Counter& DroppedCounter(std::string_view logger) {
  // Static initialization runs once, even if first calls race.
  static prometheus::Family<prometheus::Counter>& family =
      metrics::BuildCounterFamily(metrics::Registry(), "waypost_querylog_dropped_total",
                                  "Query log entries lost (write failures, a full queue)");
  // Repeating a label returns the existing counter.
  return family.Add({{"logger", std::string(logger)}});
}

}  // namespace querylog
