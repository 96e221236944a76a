/*
 * Turns a seed into a stream of 64-bit pseudo-random numbers: SplitMix fills the four state words,
 * Next steps them, and Below maps draws onto a range. ThreadRandom gives each thread its own
 * generator.
 */
#include "base/rand.h"

#include <random>

namespace base {

namespace {
uint64_t SplitMix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}
inline uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

Xoshiro256::Xoshiro256(uint64_t seed) {
  // An all-zero state would make Next return 0 forever; successive SplitMix values differ, so at
  // most one word is 0.
  for (auto& v : s_) v = SplitMix(seed);
}

uint64_t Xoshiro256::Next() {
  const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

uint64_t Xoshiro256::Below(uint64_t n) {
  // Lemire's nearly divisionless method: unbiased, one multiply in the common case.
  unsigned __int128 m = static_cast<unsigned __int128>(Next()) * n;
  auto low = static_cast<uint64_t>(m);
  if (low < n) {
    // This is 2^64 mod n, 6 for n = 10: redrawing when low is under it removes the bias. It is
    // below n, so the outer test can skip the division.
    const uint64_t threshold = -n % n;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(Next()) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

Xoshiro256& ThreadRandom() {
  thread_local Xoshiro256 gen([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }());
  return gen;
}

}  // namespace base
