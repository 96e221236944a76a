#include "zones/zone_stats.h"

namespace zones {

void zoneLabelStats::Close() {
  std::lock_guard lock(mu_);
  log_.clear();
  log_.shrink_to_fit();
  pos_ = 0;
  rotated_ = false;
}

size_t zoneLabelStats::Size() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

}  // namespace zones
