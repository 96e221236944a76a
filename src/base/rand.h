// Fast pseudo-random numbers for the query path: one xoshiro256** generator per
// thread, seeded from the operating system's entropy on first use in that thread.
// No lock is shared between threads.
#pragma once

#include <cstdint>

namespace base {

class Xoshiro256 {
 public:
  explicit Xoshiro256(uint64_t seed);
  uint64_t Next();
  // Uniform integer in [0, n); n must be above 0.
  uint64_t Below(uint64_t n);

 private:
  uint64_t s_[4];
};

// The calling thread's generator.
Xoshiro256& ThreadRandom();

// Uniform integer in [0, n) from the calling thread's generator; n above 0.
inline uint64_t RandBelow(uint64_t n) { return ThreadRandom().Below(n); }

}  // namespace base
