#include "base/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace base {
namespace {

bool Aligned(void* p, size_t align) { return reinterpret_cast<uintptr_t>(p) % align == 0; }

TEST(Arena, AlignsAndDoesNotOverlap) {
  Arena a(256);
  std::vector<std::pair<uint8_t*, size_t>> got;
  const size_t aligns[] = {1, 2, 8, 16, 64, 1, 4};
  for (size_t i = 0; i < 40; ++i) {
    const size_t align = aligns[i % std::size(aligns)];
    const size_t n = 1 + (i * 7) % 50;
    auto* p = static_cast<uint8_t*>(a.allocate(n, align));
    ASSERT_TRUE(Aligned(p, align)) << i;
    std::memset(p, static_cast<int>(i), n);
    got.emplace_back(p, n);
  }
  // Nothing written later overwrote an earlier allocation (it runs into heap blocks
  // once the 256 bytes are used up).
  for (size_t i = 0; i < got.size(); ++i) {
    for (size_t k = 0; k < got[i].second; ++k) ASSERT_EQ(got[i].first[k], i) << i;
  }
}

TEST(Arena, ResetReturnsToTheFirstBlock) {
  Arena a(1024);
  void* first = a.allocate(16, 8);
  // Larger than the arena: heap blocks of their own, usable to the last byte.
  auto* big = static_cast<uint8_t*>(a.allocate(4000, 8));
  big[3999] = 1;
  auto* bigger = static_cast<uint8_t*>(a.allocate(100000, 64));
  EXPECT_TRUE(Aligned(bigger, 64));
  bigger[99999] = 1;
  a.Reset();
  EXPECT_EQ(a.Available(), 1024u);
  EXPECT_EQ(a.allocate(16, 8), first);
  // An arena used through a pmr container.
  std::pmr::vector<int> v(&a);
  for (int i = 0; i < 10000; ++i) v.push_back(i);
  EXPECT_EQ(v[9999], 9999);
}

}  // namespace
}  // namespace base
