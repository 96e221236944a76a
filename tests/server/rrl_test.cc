#include "server/rrl.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace server {
namespace {

constexpr uint64_t kMs = 1000;
constexpr uint64_t kS = 1'000'000;
// Times in the tests start here, as a monotonic clock long after boot would.
constexpr uint64_t kT0 = 3600 * kS;

std::string VerdictText(RRLVerdict v) {
  switch (v) {
    case RRLVerdict::kPass:
      return "pass";
    case RRLVerdict::kSlip:
      return "slip";
    case RRLVerdict::kDrop:
      return "drop";
  }
  return "?";
}

// The bucket arithmetic with a clock of the test's own: one key, replies at given times,
// each reply's verdict. `n` replies at `t_us` after the start, each expected `want`.
TEST(RRLTableTest, BucketArithmetic) {
  struct Replies {
    uint64_t t_us;
    int n;
    RRLVerdict want;
  };
  struct Case {
    const char* name;
    int64_t rate, window, slip;
    std::vector<Replies> replies;
    uint64_t start = kT0;
  };
  const RRLVerdict pass = RRLVerdict::kPass, slip = RRLVerdict::kSlip, drop = RRLVerdict::kDrop;
  const std::vector<Case> cases = {
      {"a quiet source gets `rate` at once, then every 2nd limited reply slips",
       10,
       15,
       2,
       {{0, 10, pass}, {0, 1, drop}, {0, 1, slip}, {0, 1, drop}, {0, 1, slip}}},
      {"`rate` a second while below it", 10, 15, 2, {{0, 10, pass}, {1 * kS, 10, pass}}},
      {"the refill is spread over the second",
       10,
       15,
       2,
       {{0, 10, pass}, {100 * kMs, 1, pass}, {100 * kMs, 1, drop}, {300 * kMs, 1, pass}}},
      {"a limited reply adds to the debt",
       10,
       15,
       0,
       // The 11th reply pays up to 1.1 s: at 100 ms the bucket is still a second ahead.
       {{0, 10, pass}, {0, 1, drop}, {100 * kMs, 1, drop}, {400 * kMs, 1, pass}}},
      {"a flood gets nothing more until it has been quiet for about Window seconds",
       10,
       1,
       0,
       // 500 replies at once: 10 pass, the debt stops at 1 s + Window = 2 s ahead.
       {{0, 10, pass}, {0, 490, drop}, {1050 * kMs, 1, drop}}},
      {"2 seconds after a flood (Window 1) the next reply passes",
       10,
       1,
       0,
       {{0, 10, pass}, {0, 490, drop}, {2 * kS, 1, pass}}},
      {"Window caps the debt: 15 s after a long flood",
       10,
       15,
       0,
       {{0, 10, pass}, {0, 1000, drop}, {14 * kS, 1, drop}, {16 * kS + 100 * kMs, 1, pass}}},
      {"slip 1: every limited reply slips", 5, 15, 1, {{0, 5, pass}, {0, 4, slip}}},
      {"slip 0: every limited reply is dropped", 5, 15, 0, {{0, 5, pass}, {0, 4, drop}}},
      {"slip 3", 5, 15, 3, {{0, 5, pass}, {0, 2, drop}, {0, 1, slip}, {0, 2, drop}, {0, 1, slip}}},
      {"one a second", 1, 15, 2, {{0, 1, pass}, {0, 1, drop}, {2 * kS + 1, 1, pass}}},
      {"the clock's 42 bits wrap around in the middle of a burst",
       10,
       15,
       2,
       {{0, 5, pass}, {60 * kMs, 5, pass}, {60 * kMs, 1, drop}, {400 * kMs, 1, pass}},
       (uint64_t{1} << 42) - 50 * kMs},
      {"a bucket idle for weeks is full again",
       10,
       15,
       0,
       {{0, 10, pass}, {0, 5, drop}, {(uint64_t{1} << 41) + 10 * kS, 10, pass}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RRLTable table(64);
    const RRLRate rate = RRLRate::Of(c.rate, c.window, c.slip);
    int seen = 0;
    for (const Replies& r : c.replies) {
      for (int i = 0; i < r.n; ++i, ++seen) {
        const RRLVerdict v = table.Account(0x1234'5678'9abc'def0, rate, c.start + r.t_us);
        ASSERT_EQ(VerdictText(v), VerdictText(r.want)) << "reply " << seen << " at " << r.t_us;
      }
    }
  }
}

// Keys of one group: the same low half of the hash, another tag.
uint64_t GroupKey(uint64_t tag) { return tag << 46 | 0x42; }
// The same tag in another group (the top of the low half picks the group).
uint64_t OtherGroupKey(uint64_t tag) { return GroupKey(tag) | 0x8000'0000; }

TEST(RRLTableTest, KeysKeepTheirOwnBuckets) {
  RRLTable table(64);
  const RRLRate rate = RRLRate::Of(1, 15, 0);
  // Eight keys of one group, each with its one reply of the second.
  for (uint64_t tag = 1; tag <= 8; ++tag) {
    EXPECT_EQ(table.Account(GroupKey(tag), rate, kT0), RRLVerdict::kPass) << tag;
  }
  for (uint64_t tag = 1; tag <= 8; ++tag) {
    EXPECT_EQ(table.Account(GroupKey(tag), rate, kT0), RRLVerdict::kDrop) << tag;
  }
  // Another group is not touched.
  EXPECT_EQ(table.Account(OtherGroupKey(1), rate, kT0), RRLVerdict::kPass);
}

TEST(RRLTableTest, FullGroupPushesOutTheBucketIdleLongest) {
  RRLTable table(64);
  const RRLRate rate = RRLRate::Of(1, 15, 0);
  // A source in debt (tag 1), and seven buckets used once, the oldest first.
  EXPECT_EQ(table.Account(GroupKey(1), rate, kT0), RRLVerdict::kPass);
  EXPECT_EQ(table.Account(GroupKey(1), rate, kT0), RRLVerdict::kDrop);
  for (uint64_t tag = 2; tag <= 8; ++tag) {
    EXPECT_EQ(table.Account(GroupKey(tag), rate, kT0 + tag * kMs), RRLVerdict::kPass);
  }
  // A ninth key takes the slot of tag 2, the bucket paid up earliest; the source in
  // debt keeps its debt.
  EXPECT_EQ(table.Account(GroupKey(9), rate, kT0 + 10 * kMs), RRLVerdict::kPass);
  EXPECT_EQ(table.Account(GroupKey(1), rate, kT0 + 10 * kMs), RRLVerdict::kDrop);
  EXPECT_EQ(table.Account(GroupKey(3), rate, kT0 + 10 * kMs), RRLVerdict::kDrop);
  // Tag 2 starts afresh (it pushes out another bucket in turn).
  EXPECT_EQ(table.Account(GroupKey(2), rate, kT0 + 10 * kMs), RRLVerdict::kPass);
}

// However many workers account replies of one bucket at once, no update is lost: exactly
// `rate` replies pass in a frozen second.
TEST(RRLTableTest, WorkersShareOneBucketExactly) {
  RRLTable table(1024);
  const RRLRate rate = RRLRate::Of(100, 15, 2);
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        if (table.Account(77, rate, kT0) == RRLVerdict::kPass) passed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 100);
}

TEST(RRLTableTest, MemoryIsBoundedByTheSize) {
  EXPECT_EQ(RRLTable(64).Entries(), 64u);
  EXPECT_EQ(RRLTable(100).Entries(), 96u);  // whole groups, never more than asked for
}

appconfig::AppConfig Config(const std::string& rrl) {
  auto cfg = appconfig::ParseConfig("[RRL]\n" + rrl, "test.conf");
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  return cfg.ok() ? *cfg : appconfig::AppConfig{};
}

std::vector<uint8_t> IP(std::initializer_list<uint8_t> b) { return b; }

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

double Action(prometheus::Registry& reg, const std::string& action) {
  for (const auto& f : reg.Collect()) {
    if (f.name != "waypost_rrl_actions_total") continue;
    for (const auto& m : f.metric) {
      if (m.label.size() == 1 && m.label[0].value == action) return m.counter.value;
    }
  }
  return -1;
}

// Which replies share a bucket: the first key has its one reply of the second, then the
// second key asks at the same moment; with a shared bucket it is limited.
TEST(RateLimiterTest, BucketKeys) {
  const auto v4a = IP({192, 0, 2, 1}), v4b = IP({192, 0, 2, 200}), v4c = IP({192, 0, 3, 1});
  const auto v6a = IP({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 1});
  const auto v6b = IP({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0x22, 0, 0, 0, 0, 0, 0, 0, 2});
  const auto v6c = IP({0x20, 0x01, 0x0d, 0xb8, 0, 0, 1, 0x00, 0, 0, 0, 0, 0, 0, 0, 1});
  const auto www = Bytes("\3www\7example\3com"), mail = Bytes("\4mail\7example\3com");
  const auto zone = Bytes("example.com."), other_zone = Bytes("example.net.");
  const ReplyClass answer = ReplyClass::kAnswer, error = ReplyClass::kError,
                   refused = ReplyClass::kRefused;
  struct Case {
    const char* name;
    RRLKey first, second;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"one /24, one name and type", {answer, v4a, www, 1}, {answer, v4b, www, 1}, true},
      {"another /24", {answer, v4a, www, 1}, {answer, v4c, www, 1}, false},
      {"one /56 of IPv6", {answer, v6a, www, 1}, {answer, v6b, www, 1}, true},
      {"another /56 of IPv6", {answer, v6a, www, 1}, {answer, v6c, www, 1}, false},
      {"another name", {answer, v4a, www, 1}, {answer, v4a, mail, 1}, false},
      {"another type", {answer, v4a, www, 1}, {answer, v4a, www, 28}, false},
      {"errors of one zone, whatever the type",
       {error, v4a, zone, 1},
       {error, v4b, zone, 28},
       true},
      {"errors of another zone", {error, v4a, zone, 1}, {error, v4a, other_zone, 1}, false},
      {"an answer and an error", {answer, v4a, zone, 1}, {error, v4a, zone, 1}, false},
      {"REFUSED by the network alone", {refused, v4a, {}, 1}, {refused, v4b, {}, 28}, true},
      {"REFUSED of another network", {refused, v4a, {}, 1}, {refused, v4c, {}, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prometheus::Registry reg;
    RateLimiter limiter(Config("ResponsesPerSecond = 1\nSlip = 0\n"), reg, 12345);
    ASSERT_EQ(limiter.Check(c.first, kT0), RateLimited::kNo);
    EXPECT_EQ(limiter.Check(c.second, kT0), c.shared ? RateLimited::kDrop : RateLimited::kNo);
  }
}

// Settings: the verdict of the third reply of one bucket at one moment, and the counts.
TEST(RateLimiterTest, Settings) {
  const auto loopback = IP({127, 0, 0, 1}), v4 = IP({192, 0, 2, 1});
  const auto v6 = IP({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const auto www = Bytes("\3www\7example\3com"), zone = Bytes("example.com.");
  struct Case {
    const char* name;
    std::string config;
    RRLKey key;
    RateLimited want;     // of the third reply
    const char* counted;  // the action counted for it, if any
  };
  const std::vector<Case> cases = {
      {"limited",
       "ResponsesPerSecond = 2\nSlip = 1\n",
       {ReplyClass::kAnswer, v4, www, 1},
       RateLimited::kSlip,
       "slip"},
      {"dropped",
       "ResponsesPerSecond = 2\nSlip = 0\n",
       {ReplyClass::kAnswer, v4, www, 1},
       RateLimited::kDrop,
       "drop"},
      {"LogOnly answers and counts",
       "ResponsesPerSecond = 2\nLogOnly = true\n",
       {ReplyClass::kAnswer, v4, www, 1},
       RateLimited::kWouldLimit,
       "would_limit"},
      {"exempt network",
       "ResponsesPerSecond = 2\nExempt = 127.0.0.0/8, 2001:db8::/32\n",
       {ReplyClass::kAnswer, loopback, www, 1},
       RateLimited::kNo,
       nullptr},
      {"exempt IPv6 network",
       "ResponsesPerSecond = 2\nExempt = 127.0.0.0/8 2001:db8::/32\n",
       {ReplyClass::kAnswer, v6, www, 1},
       RateLimited::kNo,
       nullptr},
      {"not in the exempt network",
       "ResponsesPerSecond = 2\nSlip = 0\nExempt = 127.0.0.0/8\n",
       {ReplyClass::kAnswer, v4, www, 1},
       RateLimited::kDrop,
       "drop"},
      {"errors at the responses' rate",
       "ResponsesPerSecond = 2\nSlip = 0\n",
       {ReplyClass::kError, v4, zone, 0},
       RateLimited::kDrop,
       "drop"},
      {"errors at a rate of their own",
       "ResponsesPerSecond = 2\nErrorsPerSecond = 5\n",
       {ReplyClass::kError, v4, zone, 0},
       RateLimited::kNo,
       nullptr},
      {"errors not limited",
       "ResponsesPerSecond = 2\nErrorsPerSecond = 0\n",
       {ReplyClass::kError, v4, zone, 0},
       RateLimited::kNo,
       nullptr},
      {"a prefix of 0 makes one network of all",
       "ResponsesPerSecond = 2\nIPv4Prefix = 0\n",
       {ReplyClass::kAnswer, v4, www, 1},
       RateLimited::kDrop,
       "drop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prometheus::Registry reg;
    RateLimiter limiter(Config(c.config), reg, 99);
    // With IPv4Prefix = 0, a first reply from another host empties the bucket as well.
    const auto other = IP({198, 51, 100, 7});
    const RRLKey first = c.config.find("IPv4Prefix = 0") != std::string::npos
                             ? RRLKey{c.key.cls, other, c.key.subject, c.key.qtype}
                             : c.key;
    ASSERT_EQ(limiter.Check(first, kT0), RateLimited::kNo);
    ASSERT_EQ(limiter.Check(c.key, kT0), RateLimited::kNo);
    EXPECT_EQ(limiter.Check(c.key, kT0), c.want);
    for (const char* action : {"slip", "drop", "would_limit"}) {
      const bool counted = c.counted != nullptr && std::string(c.counted) == action;
      EXPECT_EQ(Action(reg, action), counted ? 1 : 0) << action;
    }
  }
}

TEST(ParseNetworksTest, Forms) {
  auto nets = appconfig::ParseNetworks(" 10.0.0.0/8,192.0.2.1\t2001:db8::/32 ,, ");
  ASSERT_TRUE(nets.ok()) << nets.error().Message();
  ASSERT_EQ(nets->size(), 3u);
  EXPECT_TRUE((*nets)[0].v4);
  EXPECT_EQ((*nets)[0].bits, 8);
  EXPECT_EQ((*nets)[1].bits, 32);
  EXPECT_FALSE((*nets)[2].v4);
  EXPECT_EQ((*nets)[2].bits, 32);
  for (const char* bad : {"10.0.0.1/8", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0/8",
                          "2001:db8::/129", "example.com", "10.0.0.0/8x"}) {
    EXPECT_FALSE(appconfig::ParseNetworks(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace server
