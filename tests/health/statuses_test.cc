// Health keys as handles: what a handle reads after a directory pass, removed and broken
// files, unknown names, the sharing and reuse of handles, and readers racing the passes
// and zone loads.
#include "health/statuses.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "test_util.h"

namespace health {
namespace {

namespace fs = std::filesystem;

class StatusTableTest : public testing::Test {
 protected:
  void SetUp() override { applog::CaptureForTest(&log_); }
  void TearDown() override { applog::CaptureForTest(nullptr); }

  // One directory pass and the table's refresh after it, as the reader does them.
  void Pass() {
    (void)reloadDirectory(reg_, dir_.path());
    table_->Refresh();
  }
  StatusType Read(Handle h) { return table_->Current().Get(h).status; }

  health_test::TempDir dir_;
  StatusRegistry reg_;
  std::shared_ptr<StatusTable> table_ = std::make_shared<StatusTable>(reg_);
  std::string log_;
};

// A handle reads the status the last pass published, from the moment it is handed out.
TEST_F(StatusTableTest, HandleReadsWhatThePassPublished) {
  dir_.Write("edge.json", R"({"192.0.2.1": 2, "192.0.2.2": 1})");
  Pass();
  const std::vector<std::string> keys = {"edge/192.0.2.1", "edge/192.0.2.2", "edge/192.0.2.9"};
  const std::vector<Handle> h = table_->Acquire(keys);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(Read(h[0]), kStatusHealthy);
  EXPECT_EQ(Read(h[1]), kStatusUnhealthy);
  EXPECT_EQ(Read(h[2]), kStatusUnknown);
  EXPECT_TRUE(table_->Current().Get(h[2]).missing);

  // The file changes: the handles read the old statuses until the next pass.
  dir_.Write("edge.json", R"({"192.0.2.1": 1, "192.0.2.9": 2})");
  EXPECT_EQ(Read(h[0]), kStatusHealthy);
  Pass();
  EXPECT_EQ(Read(h[0]), kStatusUnhealthy);
  EXPECT_EQ(Read(h[1]), kStatusUnknown);
  EXPECT_EQ(Read(h[2]), kStatusHealthy);
}

// A removed file makes its services unknown at the second pass without it; a file that
// fails to parse keeps the statuses it had.
TEST_F(StatusTableTest, RemovedFileReadsUnknownAndBrokenFileKeepsItsStatuses) {
  dir_.Write("edge.json", R"({"192.0.2.1": 2})");
  dir_.Write("pool.json", R"({"a": 2})");
  Pass();
  const std::vector<std::string> keys = {"edge/192.0.2.1", "pool/a"};
  const std::vector<Handle> h = table_->Acquire(keys);
  ASSERT_EQ(Read(h[0]), kStatusHealthy);

  dir_.Write("pool.json", R"({"a": 1, "b)");
  fs::remove(dir_.Join("edge.json"));
  Pass();
  EXPECT_EQ(Read(h[0]), kStatusHealthy);
  Pass();
  EXPECT_EQ(Read(h[0]), kStatusUnknown);
  EXPECT_FALSE(table_->Current().Get(h[0]).found);
  EXPECT_EQ(Read(h[1]), kStatusHealthy);

  // Coming back is read again.
  dir_.Write("edge.json", R"({"192.0.2.1": 2})");
  Pass();
  EXPECT_EQ(Read(h[0]), kStatusHealthy);
}

// Names no file gives, and keys without "/", get handles that read unknown; a file that
// appears later gives them their statuses at the next pass.
TEST_F(StatusTableTest, UnknownNamesGetAHandleThatReadsUnknown) {
  const std::vector<std::string> keys = {"later/s", "noslash", ""};
  const std::vector<Handle> h = table_->Acquire(keys);
  for (Handle x : h) {
    EXPECT_NE(x, kNoHandle);
    EXPECT_EQ(Read(x), kStatusUnknown);
  }
  EXPECT_TRUE(table_->Current().Get(h[0]).looked_up);
  EXPECT_FALSE(table_->Current().Get(h[0]).found);
  EXPECT_FALSE(table_->Current().Get(h[1]).looked_up);
  EXPECT_EQ(Read(kNoHandle), kStatusUnknown);

  dir_.Write("later.json", R"({"s": 2})");
  Pass();
  EXPECT_EQ(Read(h[0]), kStatusHealthy);
  EXPECT_EQ(Read(h[1]), kStatusUnknown);
}

// One key, one handle, counted per holder; a handle nobody holds goes to the next new key,
// which reads its own status at once, not the one the handle had.
TEST_F(StatusTableTest, HandlesAreSharedAndReused) {
  dir_.Write("edge.json", R"({"up": 2, "down": 1})");
  Pass();
  const std::vector<std::string> up = {"edge/up", "edge/up"};
  const std::vector<Handle> a = table_->Acquire(up);
  EXPECT_EQ(a[0], a[1]);
  EXPECT_EQ(table_->KeyCountForTest(), 1u);
  table_->Release(std::span(a.data(), 1));
  EXPECT_EQ(table_->KeyOfForTest(a[0]), "edge/up");  // still held once
  table_->Release(std::span(a.data() + 1, 1));
  EXPECT_EQ(table_->KeyCountForTest(), 0u);
  EXPECT_EQ(table_->KeyOfForTest(a[0]), "");

  const std::vector<std::string> down = {"edge/down"};
  const std::vector<Handle> b = table_->Acquire(down);
  EXPECT_EQ(b[0], a[0]);
  EXPECT_EQ(Read(b[0]), kStatusUnhealthy);

  // A HandleSet gives its handles back when it goes (with its zone).
  {
    HandleSet set(table_, table_->Acquire(up));
    EXPECT_EQ(table_->KeyCountForTest(), 2u);
  }
  EXPECT_EQ(table_->KeyCountForTest(), 1u);
}

// A pass that changes nothing publishes nothing: readers keep their copy.
TEST_F(StatusTableTest, UnchangedPassPublishesNothing) {
  dir_.Write("edge.json", R"({"up": 2})");
  Pass();
  const std::vector<std::string> keys = {"edge/up"};
  const std::vector<Handle> h = table_->Acquire(keys);
  const StatusArray* before = &table_->Current();
  Pass();
  EXPECT_EQ(&table_->Current(), before);
  dir_.Write("edge.json", R"({"up": 1})");
  Pass();
  EXPECT_NE(&table_->Current(), before);
  EXPECT_EQ(Read(h[0]), kStatusUnhealthy);
}

// The reader refreshes the table after every pass.
TEST_F(StatusTableTest, ReaderPublishesEveryPass) {
  dir_.Write("edge.json", R"({"s": 2})");
  const std::vector<std::string> keys = {"edge/s"};
  const std::vector<Handle> h = table_->Acquire(keys);
  std::jthread reader([&](std::stop_token stop) {
    DirectoryReader(
        stop, dir_.path(),
        {.period = std::chrono::milliseconds(1), .registry = &reg_, .statuses = table_.get()});
  });
  auto eventually = [&](StatusType want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Read(h[0]) != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Read(h[0]) == want;
  };
  EXPECT_TRUE(eventually(kStatusHealthy));
  dir_.Write("edge.json", R"({"s": 1})");
  EXPECT_TRUE(eventually(kStatusUnhealthy));
  fs::remove(dir_.Join("edge.json"));
  EXPECT_TRUE(eventually(kStatusUnknown));
}

// Readers on several threads while the reader passes over a file whose statuses flip
// and zones come and go (acquiring and giving back handles, some of them reused): a
// reader only ever sees the statuses the keys can have, and under the sanitizers no
// array it reads is freed under it.
TEST_F(StatusTableTest, ReadersRacePassesAndZoneLoads) {
  dir_.Write("pool.json", R"({"stable": 2, "flip": 1})");
  Pass();
  const std::vector<std::string> keys = {"pool/stable", "pool/flip"};
  HandleSet held(table_, table_->Acquire(keys));
  const std::vector<Handle> h = table_->Acquire(keys);

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<long> reads{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (!done.load()) {
        const StatusArray& s = table_->Current();
        if (StatusOf(s, h[0], keys[0]) != kStatusHealthy) ++bad;
        const StatusType f = StatusOf(s, h[1], keys[1]);
        if (f != kStatusHealthy && f != kStatusUnhealthy) ++bad;
        ++reads;
      }
    });
  }
  // Zones loading and going: new keys, published and given back.
  threads.emplace_back([&] {
    for (int i = 0; !done.load(); ++i) {
      const std::vector<std::string> zone_keys = {"pool/stable", "pool/z" + std::to_string(i % 7)};
      HandleSet zone(table_, table_->Acquire(zone_keys));
    }
  });
  for (int i = 0; i < 200; ++i) {
    dir_.Write("pool.json", i % 2 ? R"({"stable": 2, "flip": 1})" : R"({"stable": 2, "flip": 2})");
    Pass();
  }
  done = true;
  threads.clear();
  table_->Release(h);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace health
