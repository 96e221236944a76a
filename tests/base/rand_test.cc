/*
 * Checks the seeded generator for range, rough evenness and repeatability; the fixed seeds make
 * every run draw the same numbers.
 */
#include "base/rand.h"

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(Rand, BelowStaysInRangeAndCoversIt) {
  base::Xoshiro256 gen(42);
  std::array<int, 7> seen{};
  for (int i = 0; i < 7000; ++i) {
    const uint64_t v = gen.Below(7);
    // Must stop the test here, since v indexes the seven-element array next.
    ASSERT_LT(v, 7u);
    ++seen[v];
  }
  // Wide bounds: each bucket expects 1000.
  for (int n : seen) {
    EXPECT_GT(n, 800);
    EXPECT_LT(n, 1200);
  }
}

TEST(Rand, SameSeedSameSequence) {
  base::Xoshiro256 a(7), b(7);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.Next(), b.Next());
}

}  // namespace
