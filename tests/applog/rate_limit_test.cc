#include "applog/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace applog {
namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::steady_clock::time_point;

TEST(RateLimitTest, OneLinePerPeriodWithTheCountLeftOut) {
  struct Step {
    int at_seconds;
    bool allowed;
    uint64_t suppressed;  // reported by an allowed call
  };
  const std::vector<Step> steps = {
      {100, true, 0},   // the first call
      {100, false, 0},  // same instant
      {130, false, 0},  //
      {159, false, 0},  // just inside the period
      {160, true, 3},   // the period is over: the three refused calls are reported
      {161, false, 0},  //
      {400, true, 1},   // a long quiet time lets one through at once
      {460, true, 0},   // exactly one period later, nothing refused meanwhile
  };
  RateLimit limit;
  for (const Step& s : steps) {
    uint64_t suppressed = 99;
    const bool allowed = limit.Allow(TimePoint(seconds(s.at_seconds)), suppressed);
    EXPECT_EQ(allowed, s.allowed) << "at " << s.at_seconds;
    if (allowed) {
      EXPECT_EQ(suppressed, s.suppressed) << "at " << s.at_seconds;
    }
  }
}

TEST(RateLimitTest, ConcurrentCallersLetOneThroughAndCountTheRest) {
  RateLimit limit(seconds(10));
  constexpr int kThreads = 8;
  constexpr int kCalls = 1000;
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        uint64_t suppressed = 0;
        if (limit.Allow(TimePoint(seconds(5)), suppressed)) allowed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 1);
  uint64_t suppressed = 0;
  ASSERT_TRUE(limit.Allow(TimePoint(seconds(15)), suppressed));
  EXPECT_EQ(suppressed, static_cast<uint64_t>(kThreads * kCalls - 1));
}

TEST(RateLimitTest, LimitedLogLinesPerCallSite) {
  std::string text;
  CaptureForTest(&text);
  auto site_a = [](int i) { LOGF_LIMITED("lookup failed for '{}'", i); };
  auto site_b = [](int i) { LOGF_LIMITED("other cause {}\n", i); };
  for (int i = 0; i < 100; ++i) {
    site_a(i);
    site_b(i);
  }
  WriteLimited("x/file.cc", 7, "message\n", 42);
  WriteLimited("x/file.cc", 8, "plain", 0);
  CaptureForTest(nullptr);

  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(text.substr(pos, nl - pos));
  // One line per call site (the first call), within the minute the loop takes.
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_NE(lines[0].find("lookup failed for '0'"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("other cause 0"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("file.cc:7: message (42 more like this not logged since the last one)"),
            std::string::npos)
      << lines[2];
  EXPECT_TRUE(lines[3].ends_with("file.cc:8: plain")) << lines[3];
}

}  // namespace
}  // namespace applog
