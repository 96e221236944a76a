// Loggers: the query logs one server writes ([QueryLog] JSON lines and [AvroLog] Avro,
// either or both), each with its own sampling: one entry in its SampleRate queries.
//
// The query path asks Draw() first: which logs take this query's entry. A query that
// no log takes costs the draw and nothing else (no time stamp, no entry). Each draw is
// made with the calling thread's generator (base::ThreadRandom), so sampling takes no
// lock and no state shared between workers; a log with SampleRate 1 takes every entry
// without a draw.
//
// Threading: Add and Clear before serving starts; Draw, size, at and rate from any
// number of threads afterwards; Close once the listeners have stopped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/rand.h"
#include "querylog/entry.h"

namespace querylog {

class Loggers {
 public:
  static constexpr size_t kMax = 2;

  // Adds a log that writes one entry in `sample_rate` queries (1: every query); a
  // rate below 1 counts as 1. Beyond kMax logs, Add does nothing.
  void Add(std::shared_ptr<QueryLogger> logger, uint32_t sample_rate);
  // Lets go of every log (without closing them).
  void Clear();

  size_t size() const { return count_; }
  QueryLogger& at(size_t i) const { return *loggers_[i]; }
  uint32_t rate(size_t i) const { return rates_[i]; }

  // The logs that take this query's entry: bit i for at(i); 0 when none does.
  uint32_t Draw() const {
    uint32_t take = 0;
    for (size_t i = 0; i < count_; ++i) {
      if (rates_[i] == 1 || base::RandBelow(rates_[i]) == 0) take |= 1u << i;
    }
    return take;
  }

  // Closes every log; the errors joined.
  base::Error Close();

 private:
  std::array<std::shared_ptr<QueryLogger>, kMax> owned_;
  std::array<QueryLogger*, kMax> loggers_{};
  std::array<uint32_t, kMax> rates_{};
  size_t count_ = 0;
};

}  // namespace querylog
