// The query logger that the configuration asks for: the Avro logger when AvroLog.Path
// is set, else the JSON-lines FileLogger when QueryLog.Path is set, else none.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "appconfig/config.h"
#include "base/result.h"
#include "querylog/entry.h"

namespace querylog {

struct AvroSettings {
  std::string path;
  int64_t maxsize = 0;  // bytes
  std::chrono::nanoseconds maxtime{0};
};

// AvroLog's settings with their floors: MaxSize below 50,000 becomes 1,000,000 bytes;
// MaxTime is a duration text ("90s", "5m", "1h30m"), and one that does not parse (unset
// included) is logged as "could not parse avrolog maxtime setting %q: %s" and counts as 0;
// any time below one second becomes one second.
AvroSettings AvroSettingsFromConfig(const appconfig::AppConfig& cfg);

// Makes the configured query logger; a null pointer when none is configured. The only
// error is NewAvroLogger's; the caller ends the process with
// "Could not start avro query logger: %s".
base::Result<std::shared_ptr<QueryLogger>> NewFromConfig(const appconfig::AppConfig& cfg);

}  // namespace querylog
