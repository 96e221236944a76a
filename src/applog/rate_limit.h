// Rate limiting for log lines that outside input can cause (a lookup that fails for
// every query, for example), so that a stream of queries cannot fill the disk with the
// process log: at most one line per cause per period, and that line says how many were
// left out since the one before.
//
// LOGF_LIMITED(fmt, args...)  like LOGF, but each call site is one cause: a line at most
//                             once a minute, the arguments formatted only then.
//
// Threading: a RateLimit is two atomics; a call that writes nothing costs a clock read
// and an atomic increment, and takes no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "applog/log.h"

namespace applog {

class RateLimit {
 public:
  // One minute: a flood of errors from one cause shows as a line a minute with a count.
  static constexpr std::chrono::seconds kDefaultPeriod{60};

  constexpr RateLimit() = default;
  constexpr explicit RateLimit(std::chrono::nanoseconds period) : period_ns_(period.count()) {}

  // True when a line may be written at `now` (the first call, and then no more than once
  // per period); `suppressed` is then the number of calls refused since the last line.
  // Safe for concurrent use.
  bool Allow(std::chrono::steady_clock::time_point now, uint64_t& suppressed);

 private:
  int64_t period_ns_ = std::chrono::nanoseconds(kDefaultPeriod).count();
  // No line before this time (nanoseconds of the steady clock). The steady clock counts
  // from boot, so 0 lets the first call through.
  std::atomic<int64_t> next_ns_{0};
  std::atomic<uint64_t> suppressed_{0};
};

// Writes `message` as Write does, with the count of lines left out when there are any:
// "message (12 more like this not logged since the last one)".
void WriteLimited(std::string_view file, int line, std::string_view message, uint64_t suppressed);

}  // namespace applog

#define LOGF_LIMITED(...)                                                                      \
  do {                                                                                         \
    static ::applog::RateLimit waypost_log_limit_;                                             \
    uint64_t waypost_log_suppressed_ = 0;                                                      \
    if (waypost_log_limit_.Allow(::std::chrono::steady_clock::now(), waypost_log_suppressed_)) \
      ::applog::WriteLimited(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__),                   \
                             waypost_log_suppressed_);                                         \
  } while (0)
