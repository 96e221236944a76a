#include "base/hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace base {
namespace {

// Every byte of every length counts: changing any one byte of a string of 0 to 40
// bytes changes the hash (a byte left unread would give the same value), and so does
// the length alone (strings of zero bytes).
TEST(HashBytes, EveryByteAndTheLengthCount) {
  std::set<uint64_t> zeros;
  for (size_t n = 0; n <= 40; ++n) {
    const std::string base(n, 'a');
    zeros.insert(HashBytes(std::string(n, '\0')));
    for (size_t i = 0; i < n; ++i) {
      std::string other = base;
      other[i] = 'b';
      EXPECT_NE(HashBytes(base), HashBytes(other)) << "length " << n << " byte " << i;
    }
  }
  EXPECT_EQ(zeros.size(), 41u);
}

TEST(HashBytes, LabelsSpreadOverBuckets) {
  // Labels as zones have them: "www", "www.europe", "host17.us-west", ...
  std::set<uint64_t> seen, low_bits;
  const char* targets[] = {"", ".europe", ".us-west", ".as64496", ".north-america"};
  int n = 0;
  for (int i = 0; i < 2000; ++i) {
    for (const char* t : targets) {
      const std::string label = "host" + std::to_string(i) + t;
      seen.insert(HashBytes(label));
      low_bits.insert(HashBytes(label) % 1021);  // a prime bucket count
      ++n;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(n));
  EXPECT_EQ(low_bits.size(), 1021u);  // 10,000 keys leave no bucket empty
}

}  // namespace
}  // namespace base
