// Health keys as handles: what a handle reads after a directory pass, removed and broken
// files, unknown names, the sharing and reuse of handles, and readers racing the passes
// and zone loads.
#include "health/statuses.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// What a slot tells the filter and _health, for each kind of lookup and both Unknown
// settings: only healthy is kept when unknown is down; unknown (status 0, null, a
// service or file missing, a key without "/") and stale are kept when it is up; stale
// wins over whatever the file said.
TEST(Slot, VerdictByStateAndUnknownPolicy) {
  struct Case {
    const char* what;
    KeyStatus key;  // status, looked_up, found, missing, stale
    State state;
    bool keep_when_down;
    bool keep_when_up;
  };
  const Case cases[] = {
      {"healthy", {kStatusHealthy, true, true, false, false}, State::kHealthy, true, true},
      {"unhealthy", {kStatusUnhealthy, true, true, false, false}, State::kUnhealthy, false, false},
      {"another value", {7, true, true, false, false}, State::kUnhealthy, false, false},
      {"status 0 or null",
       {kStatusUnknown, true, true, false, false},
       State::kUnknown,
       false,
       true},
      {"service not listed",
       {kStatusUnknown, true, true, true, false},
       State::kUnknown,
       false,
       true},
      {"no such file", {kStatusUnknown, true, false, false, false}, State::kUnknown, false, true},
      {"key without a slash", {}, State::kUnknown, false, true},
      {"healthy but stale", {kStatusHealthy, true, true, false, true}, State::kStale, false, true},
      {"unhealthy and stale",
       {kStatusUnhealthy, true, true, false, true},
       State::kStale,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Slot down = MakeSlot(c.key, UnknownPolicy::kDown);
    const Slot up = MakeSlot(c.key, UnknownPolicy::kUp);
    EXPECT_EQ(down.state(), c.state);
    EXPECT_EQ(up.state(), c.state);
    EXPECT_EQ(down.keep, c.keep_when_down);
    EXPECT_EQ(up.keep, c.keep_when_up);
    EXPECT_EQ(down.status, c.key.status);
    EXPECT_EQ(down.missing, c.key.missing);
  }
  EXPECT_EQ(StateName(State::kStale), "stale");
  EXPECT_EQ(StateName(State::kUnhealthy), "unhealthy");
}

// The table publishes each key's verdict with staleness and the Unknown setting already
// applied: a stale file's services, unknown services and handles that name no key are
// kept only by a table whose unknown is up; a file written again is fresh at the next
// pass.
TEST_F(StatusTableTest, PublishedVerdictsApplyStalenessAndTheUnknownSetting) {
  using std::chrono::seconds;
  const auto now = std::chrono::system_clock::now();
  const auto stamp = [&](std::string_view name, std::chrono::system_clock::time_point t) {
    const timespec ts{std::chrono::system_clock::to_time_t(t), 0};
    const timespec times[2] = {ts, ts};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Join(name).c_str(), times, 0), 0);
  };
  auto up = std::make_shared<StatusTable>(reg_, UnknownPolicy::kUp);
  const auto pass = [&] {
    (void)reloadDirectory(reg_, dir_.path(), {}, Freshness{seconds(60), now});
    table_->Refresh();
    up->Refresh();
  };
  dir_.Write("edge.json", R"({"a": 2, "b": 1, "n": null})");
  dir_.Write("old.json", R"({"c": 2})");
  stamp("old.json", now - seconds(120));
  pass();
  const std::vector<std::string> keys = {"edge/a", "edge/b", "edge/n",
                                         "edge/z", "old/c",  "nofile/x"};
  const std::vector<Handle> down_h = table_->Acquire(keys);
  const std::vector<Handle> up_h = up->Acquire(keys);
  const std::vector<bool> keep_down = {true, false, false, false, false, false};
  const std::vector<bool> keep_up = {true, false, true, true, true, true};
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(table_->Current().Get(down_h[i]).keep, keep_down[i]);
    EXPECT_EQ(up->Current().Get(up_h[i]).keep, keep_up[i]);
  }
  EXPECT_EQ(table_->Current().Get(down_h[4]).state(), State::kStale);
  EXPECT_FALSE(table_->Current().Get(kNoHandle).keep);
  EXPECT_TRUE(up->Current().Get(kNoHandle).keep);

  // Written again, the old file is fresh: its service is healthy for both.
  dir_.Write("old.json", R"({"c": 2})");
  stamp("old.json", now);
  pass();
  EXPECT_EQ(table_->Current().Get(down_h[4]).state(), State::kHealthy);
  EXPECT_TRUE(table_->Current().Get(down_h[4]).keep);
  EXPECT_TRUE(up->Current().Get(up_h[4]).keep);
  up->Release(up_h);
  table_->Release(down_h);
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
