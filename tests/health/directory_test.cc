// Directory passes, the stoppable reader, and lookups racing with reloads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "health/health.h"
#include "test_util.h"

namespace health {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class DirectoryTest : public testing::Test {
 protected:
  void SetUp() override { applog::CaptureForTest(&log_); }
  void TearDown() override { applog::CaptureForTest(nullptr); }

  // A pass; `appeared`: the keys whose files the change events saw appear since the
  // pass before.
  base::Error Pass(const StringSet& appeared = {}) {
    return reloadDirectory(reg_, dir_.path(), appeared);
  }

  health_test::TempDir dir_;
  StatusRegistry reg_;
  std::string log_;
};

// Polls `cond` until it holds or a generous deadline passes (for the reader thread).
template <typename F>
bool Eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return cond();
}

TEST_F(DirectoryTest, SelectsFilesAndKeysByName) {
  dir_.Write("EDGE.JSON", R"({"s": 2})");
  dir_.Write(".edge.json", R"({"s": 1})");
  dir_.Write("edge.json.bak", R"({"s": 1})");
  dir_.Write("notes.txt", "hello");
  dir_.Write("pool.east.Json", R"({"s": 1})");
  fs::create_directory(dir_.Join("x.json"));
  fs::create_directory(dir_.Join("linked"));
  fs::create_symlink(dir_.Join("linked"), dir_.Join("link.json"));

  EXPECT_FALSE(Pass());
  EXPECT_EQ(reg_.Keys(), (std::vector<std::string>{"EDGE", "pool.east"}));
  EXPECT_EQ(reg_.Lookup("EDGE/s").status, kStatusHealthy);
  EXPECT_EQ(reg_.Lookup("edge/s").status, kStatusUnknown);  // keys keep their case
  EXPECT_EQ(reg_.Lookup("pool.east/s").status, kStatusUnhealthy);
  EXPECT_EQ(log_, "");
}

TEST_F(DirectoryTest, RemovedFileIsClosedAndRemoved) {
  dir_.Write("edge.json", R"({"192.0.2.1": 2})");
  dir_.Write("other.json", R"({"192.0.2.1": 2})");
  ASSERT_FALSE(Pass());
  const auto held = reg_.Find("edge");  // as a lookup racing with the removal would
  ASSERT_NE(held, nullptr);

  fs::remove(dir_.Join("edge.json"));
  // One pass without the file keeps it: its writer may be between unlink and create.
  ASSERT_FALSE(Pass());
  EXPECT_EQ(reg_.Keys(), (std::vector<std::string>{"edge", "other"}));
  EXPECT_EQ(reg_.Lookup("edge/192.0.2.1").status, kStatusHealthy);
  ASSERT_FALSE(Pass());
  EXPECT_EQ(reg_.Keys(), (std::vector<std::string>{"other"}));
  EXPECT_EQ(reg_.Lookup("edge/192.0.2.1").status, kStatusUnknown);
  EXPECT_EQ(held->Find("192.0.2.1").status, kStatusUnknown);  // closed
  EXPECT_EQ(reg_.Lookup("other/192.0.2.1").status, kStatusHealthy);

  // Coming back is a fresh load.
  dir_.Write("edge.json", R"({"192.0.2.1": 1})");
  ASSERT_FALSE(Pass());
  EXPECT_EQ(reg_.Lookup("edge/192.0.2.1").status, kStatusUnhealthy);
}

// A writer that unlinks its file and creates it again: a pass may fall in the gap
// (no file) or just after the create (an empty file). Neither loses a status, however
// often it happens, and what the writer finishes is read at the next pass.
TEST_F(DirectoryTest, FileReplacedByUnlinkAndCreateKeepsItsStatuses) {
  dir_.Write("edge.json", R"({"192.0.2.1": 2})");
  ASSERT_FALSE(Pass());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::remove(dir_.Join("edge.json"));
    ASSERT_FALSE(Pass());  // in the gap
    EXPECT_EQ(reg_.Lookup("edge/192.0.2.1").status, kStatusHealthy);
    dir_.Write("edge.json", "");
    (void)Pass();  // created, not yet written
    EXPECT_EQ(reg_.Lookup("edge/192.0.2.1").status, kStatusHealthy);
    dir_.Write("edge.json", R"({"192.0.2.1": 2})");
    ASSERT_FALSE(Pass());
    EXPECT_EQ(reg_.Lookup("edge/192.0.2.1").status, kStatusHealthy);
  }
  // Gaps that are not in a row never add up to a removal.
  for (int round = 0; round < 3; ++round) {
    fs::remove(dir_.Join("edge.json"));
    ASSERT_FALSE(Pass());
    dir_.Write("edge.json", R"({"192.0.2.1": 1})");
    ASSERT_FALSE(Pass());
  }
  EXPECT_EQ(reg_.Lookup("edge/192.0.2.1").status, kStatusUnhealthy);
  // Nor do gaps at passes in a row when the file was there between them (a writer
  // faster than the passes); only another file's appearance does not count.
  for (int round = 0; round < 3; ++round) {
    fs::remove(dir_.Join("edge.json"));
    ASSERT_FALSE(Pass({"edge"}));
  }
  EXPECT_EQ(reg_.Lookup("edge/192.0.2.1").status, kStatusUnhealthy);
  ASSERT_FALSE(Pass({"other"}));
  EXPECT_EQ(reg_.Lookup("edge/192.0.2.1").status, kStatusUnknown);
  EXPECT_EQ(reg_.Keys(), std::vector<std::string>{});
  EXPECT_EQ(log_, "");
}

// Sets the modification time of a file in `dir`.
void Stamp(const health_test::TempDir& dir, std::string_view name,
           std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const timespec ts{static_cast<time_t>(ns.count() / 1000000000),
                    static_cast<long>(ns.count() % 1000000000)};
  const timespec times[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join(name).c_str(), times, 0), 0);
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A known file that breaks keeps its statuses. A pass that catches it broken says nothing
// yet (a writer may be half-way); the next pass on the same version reports it: one log
// line, one error counted, and nothing more while that version stays. Each new broken
// version is reported once again.
TEST_F(DirectoryTest, BrokenFileKeepsStatusesAndIsReportedOncePerVersion) {
  const auto t0 = std::chrono::system_clock::now() - std::chrono::hours(1);
  const auto errors = [&] { return reg_.Files()->files.at(0).errors; };
  dir_.Write("edge.json", R"({"192.0.2.1": 2, "192.0.2.2": 1})");
  ASSERT_FALSE(Pass());
  int version = 0;
  // Half written, then a wrong value kind: neither makes the services unknown.
  for (const char* broken : {R"({"192.0.2.1": 1, "192.0.2)", R"({"192.0.2.1": 1.5})"}) {
    SCOPED_TRACE(broken);
    ++version;
    dir_.Write("edge.json", broken);
    Stamp(dir_, "edge.json", t0 + std::chrono::seconds(version));
    log_.clear();
    EXPECT_FALSE(Pass());
    EXPECT_EQ(log_, "");
    EXPECT_EQ(errors(), static_cast<uint64_t>(version - 1));
    EXPECT_TRUE(Pass());
    EXPECT_EQ(Count(log_, ": error loading 'edge.json': "), 1u) << log_;
    EXPECT_EQ(errors(), static_cast<uint64_t>(version));
    EXPECT_FALSE(Pass());
    EXPECT_FALSE(Pass());
    EXPECT_EQ(Count(log_, "error loading"), 1u) << log_;
    EXPECT_EQ(errors(), static_cast<uint64_t>(version));
    EXPECT_EQ(reg_.Lookup("edge/192.0.2.1").status, kStatusHealthy);
    EXPECT_EQ(reg_.Lookup("edge/192.0.2.2").status, kStatusUnhealthy);
  }

  // Rewritten broken under the same time stamp: the same version, still not reported.
  dir_.Write("edge.json", "{");
  Stamp(dir_, "edge.json", t0 + std::chrono::seconds(version));
  log_.clear();
  EXPECT_FALSE(Pass());
  EXPECT_EQ(log_, "");

  // Mended and broken again: a new report.
  dir_.Write("edge.json", R"({"192.0.2.1": 2})");
  ASSERT_FALSE(Pass());
  dir_.Write("edge.json", R"({"192.0.2.1": "x"})");
  Stamp(dir_, "edge.json", t0 + std::chrono::seconds(version));
  EXPECT_FALSE(Pass());
  EXPECT_TRUE(Pass());
  EXPECT_EQ(errors(), 3u);

  dir_.Write("edge.json", R"({"192.0.2.1": 1})");
  ASSERT_FALSE(Pass());
  EXPECT_EQ(reg_.Lookup("edge/192.0.2.1").status, kStatusUnhealthy);
  EXPECT_EQ(reg_.Lookup("edge/192.0.2.2").status, kStatusUnknown);
}

TEST_F(DirectoryTest, NewBrokenFileIsRegisteredAndReportedOnce) {
  dir_.Write("a.json", R"({"s": "2"})");
  dir_.Write("b.json", R"({"s": 2})");
  dir_.Write("c.json", "{");
  base::Error err = Pass();
  ASSERT_TRUE(err);
  // The pass returns the last failure; each failure has its own line.
  EXPECT_NE(err.Message().find("unexpected end of input"), std::string::npos) << err.Message();
  EXPECT_NE(log_.find(": error loading 'a.json': service \"s\": status \"2\" is not an integer "
                      "(string)\n"),
            std::string::npos)
      << log_;
  EXPECT_NE(log_.find(": error loading 'c.json': "), std::string::npos) << log_;
  EXPECT_EQ(reg_.Keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(reg_.Lookup("a/s").status, kStatusUnknown);
  EXPECT_EQ(reg_.Lookup("b/s").status, kStatusHealthy);

  log_.clear();
  EXPECT_FALSE(Pass());  // still broken: only reloaded, silently
  EXPECT_EQ(log_, "");

  dir_.Write("a.json", R"({"s": 2})");
  EXPECT_FALSE(Pass());
  EXPECT_EQ(reg_.Lookup("a/s").status, kStatusHealthy);
}

// A file's statuses go stale when the older of their own modification time (the last
// good read) and the file's as last seen is more than MaxAge before the pass: a good file
// nobody rewrites ages, and so do the statuses a file that keeps failing holds on to.
TEST_F(DirectoryTest, StatusesAgeByTheOlderOfTheirReadAndTheFile) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::system_clock::now();
  const Freshness at_t0{seconds(60), t0};
  const Freshness later{seconds(60), t0 + seconds(45)};
  const Freshness never{seconds(0), t0 + std::chrono::hours(100)};
  const auto stale = [&] { return reg_.Lookup("edge/a").stale; };
  const auto page = [&] { return reg_.Files()->files.at(0).stale; };

  dir_.Write("edge.json", R"({"a": 2})");
  Stamp(dir_, "edge.json", t0 - seconds(30));
  ASSERT_FALSE(reloadDirectory(reg_, dir_.path(), {}, at_t0));
  EXPECT_FALSE(stale());
  ASSERT_FALSE(reloadDirectory(reg_, dir_.path(), {}, later));  // 75 s old
  EXPECT_TRUE(stale());
  EXPECT_TRUE(page());
  EXPECT_EQ(reg_.Lookup("edge/a").status, kStatusHealthy);  // kept, but stale
  ASSERT_FALSE(reloadDirectory(reg_, dir_.path(), {}, never));
  EXPECT_FALSE(stale());

  // Broken now, the file itself fresh: its statuses are still those of 30 s ago.
  dir_.Write("edge.json", "{");
  Stamp(dir_, "edge.json", t0);
  (void)reloadDirectory(reg_, dir_.path(), {}, at_t0);
  EXPECT_FALSE(stale());
  (void)reloadDirectory(reg_, dir_.path(), {}, later);
  EXPECT_TRUE(stale());

  // Good and fresh again, then broken with an old time stamp: stale at once.
  dir_.Write("edge.json", R"({"a": 2})");
  Stamp(dir_, "edge.json", t0);
  ASSERT_FALSE(reloadDirectory(reg_, dir_.path(), {}, later));
  EXPECT_FALSE(stale());
  dir_.Write("edge.json", "{");
  Stamp(dir_, "edge.json", t0 - seconds(120));
  (void)reloadDirectory(reg_, dir_.path(), {}, at_t0);
  EXPECT_TRUE(stale());

  // A file that never loaded has no statuses to be stale.
  dir_.Write("new.json", "[");
  Stamp(dir_, "new.json", t0 - seconds(120));
  (void)reloadDirectory(reg_, dir_.path(), {}, at_t0);
  EXPECT_FALSE(reg_.Lookup("new/a").stale);
  EXPECT_FALSE(reg_.Files()->files.at(1).stale);
}

TEST_F(DirectoryTest, UnreadableDirectoryLeavesRegistryAlone) {
  dir_.Write("edge.json", R"({"s": 2})");
  ASSERT_FALSE(Pass());
  const std::string missing = dir_.Join("gone");
  base::Error err = reloadDirectory(reg_, missing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("could not read '" + missing + "': ", 0), 0u) << err.Message();
  EXPECT_EQ(reg_.Lookup("edge/s").status, kStatusHealthy);
}

// What the status page reads of the files: each pass publishes every file's
// modification time, its services counted by status, and the error of a read that
// failed, including the one the log keeps quiet about (a known file that breaks).
TEST_F(DirectoryTest, PassPublishesWhatEachFileSays) {
  using std::chrono::system_clock;
  const auto stamp = [&](std::string_view name, time_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Join(name).c_str(), times, 0), 0);
  };
  const auto file = [&](std::string_view name) {
    for (const FileStatus& f : reg_.Files()->files)
      if (f.file == name) return f;
    ADD_FAILURE() << "no file " << name;
    return FileStatus{};
  };
  using Counts = std::map<StatusType, size_t>;
  EXPECT_TRUE(reg_.Files()->files.empty());  // before the first pass

  dir_.Write("edge.json", R"({"a": 2, "b": 2, "c": 1, "d": 0, "e": null, "f": 7})");
  stamp("edge.json", 1700000000);
  dir_.Write("new.json", R"({"s": "2"})");
  stamp("new.json", 1700000100);
  dir_.Write("notes.txt", "{}");
  ASSERT_TRUE(Pass());
  const std::shared_ptr<const DirectoryStatus> first = reg_.Files();
  EXPECT_EQ(first->error, "");
  ASSERT_EQ(first->files.size(), 2u);
  EXPECT_EQ(first->files[0].file, "edge.json");  // by name, and only status files
  EXPECT_EQ(first->files[1].file, "new.json");
  FileStatus edge = file("edge.json");
  EXPECT_EQ(edge.modified, system_clock::time_point(std::chrono::seconds(1700000000)));
  EXPECT_EQ(edge.services,
            (Counts{{kStatusHealthy, 2}, {kStatusUnhealthy, 1}, {kStatusUnknown, 2}, {7, 1}}));
  EXPECT_EQ(edge.error, "");
  EXPECT_TRUE(edge.loaded);
  // Never loaded: no statuses, the parse error, and the time of the file it refused.
  FileStatus fresh = file("new.json");
  EXPECT_FALSE(fresh.loaded);
  EXPECT_TRUE(fresh.services.empty());
  EXPECT_EQ(fresh.error, R"(service "s": status "2" is not an integer (string))");
  EXPECT_EQ(fresh.modified, system_clock::time_point(std::chrono::seconds(1700000100)));

  // A known file breaks: the log stays quiet, the page learns why, and the counts stay
  // those of the statuses in force.
  log_.clear();
  dir_.Write("edge.json", R"({"a": 1, "b": [)");
  stamp("edge.json", 1700000200);
  dir_.Write("new.json", R"({"s": 2})");
  ASSERT_FALSE(Pass());
  EXPECT_EQ(log_, "");
  edge = file("edge.json");
  EXPECT_EQ(edge.services.at(kStatusHealthy), 2u);
  EXPECT_NE(edge.error.find(R"(service "b": status [...] is not an integer (array))"),
            std::string::npos)
      << edge.error;
  EXPECT_EQ(edge.modified, system_clock::time_point(std::chrono::seconds(1700000200)));
  EXPECT_EQ(file("new.json").services, (Counts{{kStatusHealthy, 1}}));
  EXPECT_EQ(file("new.json").error, "");
  EXPECT_EQ(first->files[0].error, "");  // a published list never changes

  // Mended: the error goes and the new statuses are counted. An empty file is loaded
  // all the same, and stays so when it breaks.
  dir_.Write("edge.json", R"({"a": 1})");
  ASSERT_FALSE(Pass());
  EXPECT_EQ(file("edge.json").error, "");
  EXPECT_EQ(file("edge.json").services, (Counts{{kStatusUnhealthy, 1}}));
  dir_.Write("edge.json", "{}");
  ASSERT_FALSE(Pass());
  dir_.Write("edge.json", "{");
  ASSERT_FALSE(Pass());
  EXPECT_TRUE(file("edge.json").loaded);
  EXPECT_TRUE(file("edge.json").services.empty());
  EXPECT_NE(file("edge.json").error, "");
  dir_.Write("edge.json", R"({"a": 1})");

  // A removed file leaves the list; a directory that cannot be listed keeps the files
  // of the pass before and says why.
  fs::remove(dir_.Join("new.json"));
  ASSERT_FALSE(Pass());
  ASSERT_EQ(reg_.Files()->files.size(), 1u);
  const std::string missing = dir_.Join("gone");
  ASSERT_TRUE(reloadDirectory(reg_, missing));
  EXPECT_EQ(reg_.Files()->error.rfind("could not read '" + missing + "': ", 0), 0u);
  ASSERT_EQ(reg_.Files()->files.size(), 1u);
  EXPECT_EQ(reg_.Files()->files[0].file, "edge.json");
  ASSERT_FALSE(Pass());
  EXPECT_EQ(reg_.Files()->error, "");
}

TEST_F(DirectoryTest, ReaderPicksUpChangesAndStops) {
  dir_.Write("edge.json", R"({"s": 2})");
  {
    std::jthread reader([&](std::stop_token stop) {
      DirectoryReader(stop, dir_.path(), {.period = milliseconds(1), .registry = &reg_});
    });
    EXPECT_TRUE(Eventually([&] { return reg_.Lookup("edge/s").status == kStatusHealthy; }));
    dir_.Write("edge.json", R"({"s": 1})");
    EXPECT_TRUE(Eventually([&] { return reg_.Lookup("edge/s").status == kStatusUnhealthy; }));
    fs::remove(dir_.Join("edge.json"));
    EXPECT_TRUE(Eventually([&] { return reg_.Keys().empty(); }));
  }  // stop requested and joined here

  // A failing pass is logged; a long period does not delay stopping.
  const std::string missing = dir_.Join("gone");
  std::jthread reader([&](std::stop_token stop) {
    DirectoryReader(stop, missing, {.period = std::chrono::hours(1), .registry = &reg_});
  });
  const std::string want = ": loading health data: could not read '" + missing + "': ";
  EXPECT_TRUE(Eventually([&] {
    applog::CaptureForTest(nullptr);  // read the sink with no writer racing
    const bool found = log_.find(want) != std::string::npos;
    applog::CaptureForTest(&log_);
    return found;
  }));
  reader.request_stop();
  reader.join();
}

// Lookups from several threads while the reader reloads a file that a writer keeps
// rewriting in place (truncate, then two partial writes): a service present in every
// version never reads anything but its status, whatever state the reader catches.
TEST_F(DirectoryTest, LookupsRaceWithReloadsAndRewrites) {
  auto write_in_place = [&](int flip) {
    const std::string text = "{\"stable\": 2, \"flip\": " + std::to_string(flip) + ", \"pad\": 2}";
    const int fd = ::open(dir_.Join("pool.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const size_t half = text.size() / 2;
    ASSERT_EQ(::write(fd, text.data(), half), static_cast<ssize_t>(half));
    ASSERT_EQ(::write(fd, text.data() + half, text.size() - half),
              static_cast<ssize_t>(text.size() - half));
    ::close(fd);
  };
  write_in_place(1);
  dir_.Write("other.json", R"({"x": 2})");
  ASSERT_FALSE(Pass());

  std::jthread reader([&](std::stop_token stop) {
    DirectoryReader(stop, dir_.path(), {.period = milliseconds(0), .registry = &reg_});
  });
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<long> lookups{0};
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      while (!done.load()) {
        if (reg_.Lookup("pool/stable").status != kStatusHealthy) ++bad;
        const StatusType f = reg_.Lookup("pool/flip").status;
        if (f != kStatusHealthy && f != kStatusUnhealthy) ++bad;
        if (reg_.Lookup("other/x").status != kStatusHealthy) ++bad;
        ++lookups;
      }
    });
  }
  // Keep rewriting until the lookups have seen the flip change many times.
  int seen_changes = 0;
  StatusType last = reg_.Lookup("pool/flip").status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int gen = 0; seen_changes < 20 && std::chrono::steady_clock::now() < deadline; ++gen) {
    write_in_place(gen % 2 ? 1 : 2);
    std::this_thread::sleep_for(milliseconds(1));
    const StatusType now = reg_.Lookup("pool/flip").status;
    if (now != last) ++seen_changes;
    last = now;
  }
  done = true;
  workers.clear();
  reader.request_stop();
  reader.join();
  EXPECT_GE(seen_changes, 20);
  EXPECT_GT(lookups.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace health
