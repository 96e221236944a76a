// Rings of recent queries kept per zone: one of queried labels, one of client
// addresses. The ring itself (Add, Counts, TopCounts, Reset) comes with the label
// statistics; the zone model only needs to own rings and close them.
//
// Threading: every operation takes the ring's own lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace zones {

class zoneLabelStats {
 public:
  static constexpr size_t kDefaultSize = 10000;
  explicit zoneLabelStats(size_t size = kDefaultSize) : log_(size) {}

  // Discards the slots; a closed ring records nothing.
  void Close();
  // Number of slots (0 once closed).
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  size_t pos_ = 0;
  bool rotated_ = false;
  std::vector<std::string> log_;
};

}  // namespace zones
