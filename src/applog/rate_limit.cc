/*
 * Decides with two atomics whether a line may go out now, and adds the number of refused calls to
 * it.
 */
#include "applog/rate_limit.h"

#include <fmt/format.h>

#include <string>

namespace applog {

bool RateLimit::Allow(std::chrono::steady_clock::time_point now, uint64_t& suppressed) {
  const int64_t t =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t next = next_ns_.load(std::memory_order_relaxed);
  // Of the calls that find the period over, the one that moves it on writes the line.
  if (t < next ||
      !next_ns_.compare_exchange_strong(next, t + period_ns_, std::memory_order_acq_rel)) {
    // Losing the exchange to another thread counts as a refusal too.
    suppressed_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Reading and zeroing in one step keeps a refusal counted meanwhile from being lost.
  suppressed = suppressed_.exchange(0, std::memory_order_acq_rel);
  return true;
}

void WriteLimited(std::string_view file, int line, std::string_view message, uint64_t suppressed) {
  if (suppressed == 0) {
    Write(file, line, message);
    return;
  }
  // Line feeds at the end go first, so that the count stays on the message's last line.
  std::string text(message);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text += fmt::format(" ({} more like this not logged since the last one)", suppressed);
  Write(file, line, text);
}

}  // namespace applog
