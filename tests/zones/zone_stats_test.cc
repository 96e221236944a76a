#include "zones/zone_stats.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// Addresses are kept as bytes and counted under their text form, the same key as the
// text itself; a slot that held a long text and then an address (and back) reads right.
TEST(ZoneLabelStats, AddressesCountUnderTheirText) {
  zones::zoneLabelStats s(4);
  s.Add(std::string(60, 'l'));
  s.AddAddress(geo::ParseIP("192.0.2.1"));
  s.Add("192.0.2.1");
  s.AddAddress(geo::ParseIP("2001:db8::1"));
  auto counts = s.Counts();
  EXPECT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts["192.0.2.1"], 2);
  EXPECT_EQ(counts["2001:db8::1"], 1);
  EXPECT_EQ(counts[std::string(60, 'l')], 1);

  s.AddAddress(geo::ParseIP("::ffff:198.51.100.7"));  // over the long text's slot
  s.AddAddress(geo::IP{});                            // no address: an empty entry
  counts = s.Counts();
  EXPECT_EQ(counts["::ffff:198.51.100.7"], 1);
  EXPECT_EQ(counts[""], 1);
  EXPECT_EQ(counts.count(std::string(60, 'l')), 0u);
  s.Add(std::string(60, 'm'));
  s.Add("x");  // a text over the IPv6 address
  counts = s.Counts();
  EXPECT_EQ(counts[std::string(60, 'm')], 1);
  EXPECT_EQ(counts["x"], 1);
  EXPECT_EQ(counts.count("2001:db8::1"), 0u);
}

TEST(ZoneLabelStats, CountsAndTopCountsFoldTheRest) {
  zones::zoneLabelStats s;
  for (const char* t : {"a", "a", "", "a", "b"}) s.Add(t);
  auto counts = s.Counts();
  EXPECT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts["a"], 3);
  EXPECT_EQ(counts["b"], 1);
  EXPECT_EQ(counts[""], 1);  // the apex counts like any other label

  const auto top = s.TopCounts(1);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].Label, "a");
  EXPECT_EQ(top[0].Count, 3);
  EXPECT_EQ(top[1].Label, "Others");
  EXPECT_EQ(top[1].Count, 2);

  EXPECT_EQ(s.TopCounts(5).size(), 3u);  // no "Others" when everything fits
}

TEST(ZoneLabelStats, WrapsAfterTenThousandAndOverwritesOldest) {
  zones::zoneLabelStats s;
  for (int i = 0; i < 10000; ++i) s.Add(i == 0 ? "first" : "x");
  EXPECT_EQ(s.PositionForTest(), 0u);
  EXPECT_TRUE(s.RotatedForTest());
  EXPECT_EQ(s.Counts()["x"], 9999);
  EXPECT_EQ(s.Counts()["first"], 1);
  s.Add("new");  // the 10,001st entry takes slot 0
  auto counts = s.Counts();
  EXPECT_EQ(counts.count("first"), 0u);
  EXPECT_EQ(counts["new"], 1);
  EXPECT_EQ(s.PositionForTest(), 1u);

  s.Reset();
  EXPECT_TRUE(s.Counts().empty());
  EXPECT_FALSE(s.RotatedForTest());
  EXPECT_EQ(s.SizeForTest(), 10000u);
}

TEST(ZoneLabelStats, TextsOfEveryLengthSurviveSharingASlot) {
  // Short and long texts (a slot keeps up to 54 bytes in place) take turns in the same
  // two slots; each round the ring holds exactly the last two.
  const std::string texts[] = {"",
                               "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff",
                               std::string(54, 'a'),
                               std::string(55, 'b'),
                               std::string(253, 'c'),
                               "www",
                               std::string(55, 'd'),
                               std::string(54, 'e')};
  zones::zoneLabelStats s(2);
  for (size_t i = 0; i < std::size(texts); ++i) {
    s.Add(texts[i]);
    if (i == 0) continue;
    const auto counts = s.Counts();
    ASSERT_EQ(counts.size(), 2u) << i;
    EXPECT_EQ(counts.count(texts[i]), 1u) << i;
    EXPECT_EQ(counts.count(texts[i - 1]), 1u) << i;
  }
  s.Reset();
  EXPECT_TRUE(s.Counts().empty());
  s.Add(texts[4]);
  EXPECT_EQ(s.Counts().at(texts[4]), 1);
}

TEST(ZoneLabelStats, ClosedRingRecordsNothing) {
  zones::zoneLabelStats s(4);
  s.Add("a");
  s.Close();
  s.Add("b");
  EXPECT_TRUE(s.Counts().empty());
  EXPECT_EQ(s.SizeForTest(), 0u);
}

TEST(ZoneLabelStats, ConcurrentAddsKeepEveryEntry) {
  zones::zoneLabelStats s(100000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      // Two threads with texts kept in the slot, two with texts too long for it.
      std::string label = "label-" + std::to_string(t) + "-with-a-long-name-past-sso";
      if (t % 2 == 1) label += std::string(40, 'z');
      for (int i = 0; i < 5000; ++i) s.Add(label);
    });
  }
  std::thread reader([&s] {
    for (int i = 0; i < 20; ++i) (void)s.Counts();
  });
  for (auto& th : threads) th.join();
  reader.join();
  const auto counts = s.Counts();
  ASSERT_EQ(counts.size(), 4u);
  for (const auto& [label, n] : counts) EXPECT_EQ(n, 5000) << label;
}

}  // namespace
