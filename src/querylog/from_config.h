// The query logs that the configuration asks for: the Avro logger when AvroLog.Path is
// set and the JSON-lines FileLogger when QueryLog.Path is set (both when both are),
// each with its section's SampleRate.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "appconfig/config.h"
#include "base/result.h"
#include "querylog/entry.h"
#include "querylog/loggers.h"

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

// Makes the configured query logs; none when none is configured. The only errors are
// the Avro logger's (its directory cannot be used, or NewAvroLogger fails); the caller
// ends the process with "Could not start avro query logger: %s". A JSON-lines path that
// cannot be written is logged and the logger made all the same.
base::Result<Loggers> NewFromConfig(const appconfig::AppConfig& cfg);

// The checks and messages of NewFromConfig without making a logger or any file
// (-checkconfig); returns the error NewFromConfig would return.
base::Error CheckFromConfig(const appconfig::AppConfig& cfg);

// Whether a log can be written at `path`, without creating anything: a directory of log
// files (`is_dir`) must exist and be writable; a log file must be a writable regular
// file, or be missing below a writable directory (its missing directories are made on
// the first write).
base::Error CheckLogPath(const std::string& path, bool is_dir);

}  // namespace querylog
