// The drain file and the serving loops' heartbeats.
#include "fleet/fleet.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "applog/log.h"

namespace fleet {
namespace {

TEST(DrainTest, FileAndShutdown) {
  std::string log;
  applog::CaptureForTest(&log);
  std::string dir = (std::filesystem::temp_directory_path() / "drain-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/drain";
  Drain drain;
  drain.CheckFile(path);
  EXPECT_FALSE(drain.Draining());
  std::ofstream(path).put('\n');
  drain.CheckFile(path);
  EXPECT_TRUE(drain.Draining());
  EXPECT_TRUE(drain.FileDraining());
  drain.CheckFile(path);  // a change is logged once
  EXPECT_EQ(log.find("present: draining"), log.rfind("present: draining")) << log;
  ASSERT_EQ(::unlink(path.c_str()), 0);
  drain.CheckFile(path);
  EXPECT_FALSE(drain.Draining());
  EXPECT_NE(log.find("gone: no longer draining"), std::string::npos) << log;
  drain.StartShutdown();
  EXPECT_TRUE(drain.Draining());
  EXPECT_TRUE(drain.ShuttingDown());
  std::filesystem::remove_all(dir);
  applog::CaptureForTest(nullptr);
}

TEST(HeartbeatsTest, StalledLoops) {
  Heartbeats beats;
  {
    HeartbeatScope udp(&beats, "udp 127.0.0.1:53 worker 0");
    HeartbeatScope tcp(&beats, "tcp 127.0.0.1:53");
    EXPECT_EQ(beats.Count(), 2u);
    const int64_t now = CoarseMillis();
    EXPECT_TRUE(beats.Stalled(now, kStallLimit).empty());
    // Five seconds on, neither has turned: both stalled.
    const auto late = beats.Stalled(now + kStallLimit.count() + 100, kStallLimit);
    ASSERT_EQ(late.size(), 2u);
    EXPECT_EQ(late[0].rfind("udp 127.0.0.1:53 worker 0 stalled for ", 0), 0u) << late[0];
    EXPECT_EQ(late[1].rfind("tcp 127.0.0.1:53 stalled for ", 0), 0u) << late[1];
  }
  // A loop that ended is not stalled: its slot went with it.
  EXPECT_EQ(beats.Count(), 0u);
  EXPECT_TRUE(beats.Stalled(CoarseMillis() + 60'000, kStallLimit).empty());
  // A scope without a table beats nothing and fails nothing.
  HeartbeatScope none(nullptr, "x");
  none.Beat();
}

// The limit is "more than": at it a loop is not yet stalled; a beat starts the count again.
TEST(HeartbeatsTest, LimitAndBeat) {
  Heartbeats beats;
  Heartbeat* b = beats.Register("probe");
  const int64_t at = b->at_ms.load();
  EXPECT_TRUE(beats.Stalled(at + kStallLimit.count(), kStallLimit).empty());
  EXPECT_EQ(beats.Stalled(at + kStallLimit.count() + 1, kStallLimit).size(), 1u);
  b->at_ms.store(at + 60'000);
  EXPECT_TRUE(beats.Stalled(at + 60'000 + kStallLimit.count(), kStallLimit).empty());
  beats.Unregister(b);
  EXPECT_EQ(beats.Count(), 0u);
}

}  // namespace
}  // namespace fleet
