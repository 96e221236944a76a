/*
 * Keeps the logs in parallel arrays whose first count_ slots are in use.
 */
#include "querylog/loggers.h"

#include <utility>
#include <vector>

namespace querylog {

void Loggers::Add(std::shared_ptr<QueryLogger> logger, uint32_t sample_rate) {
  if (!logger || count_ == kMax) return;
  // Taken before the move below, which leaves `logger` empty.
  loggers_[count_] = logger.get();
  owned_[count_] = std::move(logger);
  rates_[count_] = sample_rate < 1 ? 1 : sample_rate;
  ++count_;
}

void Loggers::Clear() {
  for (size_t i = 0; i < count_; ++i) {
    owned_[i].reset();
    loggers_[i] = nullptr;
    rates_[i] = 0;
  }
  count_ = 0;
}

base::Error Loggers::Close() {
  std::vector<base::Error> errs;
  for (size_t i = 0; i < count_; ++i) {
    // An error does not end the loop, so the remaining logs are closed too.
    if (base::Error err = loggers_[i]->Close()) errs.push_back(std::move(err));
  }
  return base::Error::Join(std::move(errs));
}

}  // namespace querylog
