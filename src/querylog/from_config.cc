#include "querylog/from_config.h"

#include "applog/log.h"
#include "base/gofmt.h"
#include "querylog/avro_logger.h"
#include "querylog/duration.h"
#include "querylog/file_logger.h"

namespace querylog {

namespace {
constexpr int64_t kMinAvroSize = 50000;
constexpr int64_t kDefaultAvroSize = 1000000;
constexpr std::chrono::nanoseconds kMinAvroTime = std::chrono::seconds(1);
}  // namespace

AvroSettings AvroSettingsFromConfig(const appconfig::AppConfig& cfg) {
  AvroSettings s;
  s.path = cfg.AvroLog.Path;
  s.maxsize = cfg.AvroLog.MaxSize >= kMinAvroSize ? cfg.AvroLog.MaxSize : kDefaultAvroSize;
  auto maxtime = ParseDuration(cfg.AvroLog.MaxTime);
  if (maxtime.ok()) {
    s.maxtime = *maxtime;
  } else {
    LOGF("could not parse avrolog maxtime setting {}: {}", base::Quote(cfg.AvroLog.MaxTime),
         maxtime.error());
  }
  if (s.maxtime < kMinAvroTime) s.maxtime = kMinAvroTime;
  return s;
}

base::Result<std::shared_ptr<QueryLogger>> NewFromConfig(const appconfig::AppConfig& cfg) {
  if (!cfg.AvroLog.Path.empty()) {
    const AvroSettings s = AvroSettingsFromConfig(cfg);
    auto logger = NewAvroLogger(s.path, s.maxsize, s.maxtime);
    if (!logger.ok()) return logger.error();
    return std::shared_ptr<QueryLogger>(std::move(logger.value()));
  }
  if (!cfg.QueryLog.Path.empty()) {
    return std::shared_ptr<QueryLogger>(
        std::make_shared<FileLogger>(cfg.QueryLog.Path, cfg.QueryLog.MaxSize, cfg.QueryLog.Keep));
  }
  return std::shared_ptr<QueryLogger>();
}

}  // namespace querylog
