#include "querylog/from_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "applog/log.h"
#include "base/text_forms.h"
#include "querylog/avro_logger.h"
#include "querylog/duration.h"
#include "querylog/file_logger.h"
#include "querylog/os_error.h"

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

base::Error CheckLogPath(const std::string& path, bool is_dir) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (is_dir && !S_ISDIR(st.st_mode)) return base::Errorf("{}: not a directory", path);
    if (!is_dir && !S_ISREG(st.st_mode)) return base::Errorf("{}: not a regular file", path);
    const int mode = is_dir ? W_OK | X_OK : W_OK;
    if (::access(path.c_str(), mode) != 0) {
      return base::Error::New(PathErrorText("access", path, errno));
    }
    return {};
  }
  if (errno != ENOENT || is_dir) return base::Error::New(PathErrorText("stat", path, errno));
  // A file that is not there yet is made, with its missing directories, by the first
  // write: the nearest directory that exists must take them.
  std::string dir = path;
  while (true) {
    const size_t slash = dir.find_last_of('/', dir.size() > 1 ? dir.size() - 2 : 0);
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (::stat(dir.c_str(), &st) == 0) break;
    if (errno != ENOENT || dir == "." || dir == "/") {
      return base::Error::New(PathErrorText("stat", dir, errno));
    }
  }
  if (!S_ISDIR(st.st_mode)) return base::Errorf("{}: not a directory", dir);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return base::Error::New(PathErrorText("access", dir, errno));
  }
  return {};
}

namespace {

// What start-up and -checkconfig share: the settings read with the same messages, the
// paths looked at. Returns the error that stops start-up; with `make`, adds the logs to
// `out`.
base::Error prepare(const appconfig::AppConfig& cfg, bool make, Loggers* out) {
  if (!cfg.AvroLog.Path.empty()) {
    const AvroSettings s = AvroSettingsFromConfig(cfg);
    // The writer thread needs the directory for its first file; without it the process
    // would end from that thread a moment after start-up.
    if (base::Error err = CheckLogPath(s.path, true)) return err;
    if (make) {
      auto logger = NewAvroLogger(s.path, s.maxsize, s.maxtime);
      if (!logger.ok()) return logger.error();
      out->Add(std::move(logger.value()), static_cast<uint32_t>(cfg.AvroLog.SampleRate));
    }
  }
  if (!cfg.QueryLog.Path.empty()) {
    // The log never stops query serving: entries are dropped (and counted) until the
    // path can be written.
    if (base::Error err = CheckLogPath(cfg.QueryLog.Path, false)) {
      LOGF("query log {} cannot be used (entries will be dropped until it can): {}",
           cfg.QueryLog.Path, err);
    }
    if (make) {
      out->Add(
          std::make_shared<FileLogger>(cfg.QueryLog.Path, cfg.QueryLog.MaxSize, cfg.QueryLog.Keep),
          static_cast<uint32_t>(cfg.QueryLog.SampleRate));
    }
  }
  return {};
}

}  // namespace

base::Result<Loggers> NewFromConfig(const appconfig::AppConfig& cfg) {
  Loggers loggers;
  if (base::Error err = prepare(cfg, true, &loggers)) {
    (void)loggers.Close();
    return err;
  }
  return loggers;
}

base::Error CheckFromConfig(const appconfig::AppConfig& cfg) {
  return prepare(cfg, false, nullptr);
}

}  // namespace querylog
