// The count of query log entries that were lost (a full disk, a path that cannot be
// written, a full queue), as the counter waypost_querylog_dropped_total{logger}.
#pragma once

#include <prometheus/counter.h>

#include <string_view>

namespace querylog {

// The counter of the logger "json" (JSON lines) or "avro"; made on first use in the
// process-wide registry. Safe from any thread; cache the reference.
prometheus::Counter& DroppedCounter(std::string_view logger);

}  // namespace querylog
