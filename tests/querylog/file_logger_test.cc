#include "querylog/file_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "applog/log.h"
#include "querylog/dropped.h"
#include "querylog/json_line.h"
#include "querylog/rotating_writer.h"
#include "test_util.h"

namespace querylog {
namespace {

using querylog_test::FileMode;
using querylog_test::ListDir;
using querylog_test::ReadFile;
using querylog_test::TempDir;
using querylog_test::Umasked;
using querylog_test::WriteFile;
using namespace std::chrono_literals;

constexpr int64_t kMB = 1048576;

// A clock that starts at 2026-12-14 17:05:30.123 UTC and moves one second per reading.
struct SteppingClock {
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1797267930123);
  RotatingWriter::Clock clock() const {
    auto p = ms;
    return [p] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(p->fetch_add(1000)));
    };
  }
};

std::string Line(size_t len, char fill) { return std::string(len - 1, fill) + "\n"; }

int Count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

TEST(FileLogger, WritesOneJSONLinePerEntry) {
  TempDir dir;
  FileLogger logger(dir / "logs/sub/query.log", 0, 0);
  Entry e;
  e.Time = 5;
  e.Name = "a&b.";
  ASSERT_FALSE(logger.Write(e));
  e.Time = 6;
  ASSERT_FALSE(logger.Write(e));
  ASSERT_FALSE(logger.Close());
  std::string want;
  for (int64_t t : {5, 6}) {
    e.Time = t;
    AppendJSON(want, e);
    want += '\n';
  }
  EXPECT_EQ(ReadFile(dir / "logs/sub/query.log"), want);
  EXPECT_EQ(FileMode(dir / "logs/sub/query.log"), Umasked(0600));
  EXPECT_EQ(FileMode(dir / "logs/sub"), Umasked(0755));
  EXPECT_EQ(FileMode(dir / "logs"), Umasked(0755));

  // A later Write opens the file again and appends.
  ASSERT_FALSE(logger.Write(e));
  logger.Flush();
  EXPECT_EQ(ReadFile(dir / "logs/sub/query.log").size(), want.size() * 3 / 2);
}

// Polls for what the writer thread brings about (no timing is asserted).
template <typename F>
bool Eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A thread's lines stay in its own buffer until it hands them on: at the end of its
// batch, at a line 100 ms (by the entries' times) after the first one waiting, when it
// ends, or at Flush; then the writer thread writes them without being asked.
TEST(FileLogger, LinesAreHandedOnByBatch) {
  TempDir dir;
  FileLogger logger(dir / "q.log", 0, 0);
  const std::string path = dir / "q.log";
  auto lines = [&] { return Count(ReadFile(path), "\n"); };
  Entry e;
  e.Time = 1'000'000'000;
  ASSERT_FALSE(logger.Write(e));
  ASSERT_FALSE(logger.Write(e));
  std::this_thread::sleep_for(50ms);  // the writer could have written them by now
  EXPECT_EQ(lines(), 0);
  EndBatch();
  EXPECT_TRUE(Eventually([&] { return lines() == 2; }));

  e.Time += 99'000'000;  // 99 ms later: still waits with the one before
  ASSERT_FALSE(logger.Write(e));
  e.Time += 99'000'000;
  ASSERT_FALSE(logger.Write(e));
  e.Time += 2'000'000;  // 100 ms after the first waiting: all three go
  ASSERT_FALSE(logger.Write(e));
  EXPECT_TRUE(Eventually([&] { return lines() == 5; }));

  std::thread([&] { ASSERT_FALSE(logger.Write(e)); }).join();  // a thread that ends
  EXPECT_TRUE(Eventually([&] { return lines() == 6; }));
  ASSERT_FALSE(logger.Write(e));
  logger.Flush();
  EXPECT_EQ(lines(), 7);
}

TEST(RotatingWriter, RotatesBeforeTheLineThatWouldPassTheLimit) {
  TempDir dir;
  SteppingClock clock;
  RotatingWriter w(dir / "query.log", 1, 0, clock.clock());
  const std::string line = Line(300, 'x');
  const int per_file = static_cast<int>(kMB / 300);  // 3495 lines, 1,048,500 bytes
  for (int i = 0; i < per_file + 1; ++i) ASSERT_FALSE(w.Write(line)) << i;
  ASSERT_FALSE(w.Close());
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"query-2026-12-14T17-05-30.123.log", "query.log"}));
  EXPECT_EQ(ReadFile(dir / "query-2026-12-14T17-05-30.123.log").size(), per_file * 300u);
  EXPECT_EQ(ReadFile(dir / "query.log"), line);
  EXPECT_EQ(FileMode(dir / "query.log"), Umasked(0600));
}

TEST(RotatingWriter, KeepsTheNewestRotatedFiles) {
  TempDir dir;
  SteppingClock clock;
  // Names that are not rotated files of query.log stay whatever Keep says.
  const std::vector<std::string> others = {"query-2026-13-14T17-05-30.123.log", "query.txt",
                                           "other-2026-12-14T17-05-30.123.log",
                                           "query-2026-12-14T17-05-30.12.log"};
  for (const auto& name : others) WriteFile(dir / name, "x");
  RotatingWriter w(dir / "query.log", 1, 2, clock.clock());
  const std::string big = Line(kMB / 2 + 1, 'y');               // two of them never fit one file
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(w.Write(big)) << i;  // five rotations
  w.WaitForCleanup();
  std::vector<std::string> want = others;
  want.push_back("query-2026-12-14T17-05-33.123.log");
  want.push_back("query-2026-12-14T17-05-34.123.log");
  want.push_back("query.log");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ListDir(dir.path()), want);
}

TEST(RotatingWriter, AppendsToAnExistingFileAndRotatesAFullOne) {
  TempDir dir;
  SteppingClock clock;
  WriteFile(dir / "q", "old\n");
  chmod((dir / "q").c_str(), 0640);
  {
    RotatingWriter w(dir / "q", 1, 0, clock.clock());
    ASSERT_FALSE(w.Write("new\n"));
  }
  EXPECT_EQ(ReadFile(dir / "q"), "old\nnew\n");

  // A file that the first line would fill is rotated before it is used; the new file
  // keeps the old one's mode. No extension: the time goes at the end of the name.
  WriteFile(dir / "q", std::string(kMB - 4, 'z'));
  RotatingWriter w(dir / "q", 1, 0, clock.clock());
  ASSERT_FALSE(w.Write("abcd"));
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"q", "q-2026-12-14T17-05-30.123"}));
  EXPECT_EQ(ReadFile(dir / "q"), "abcd");
  EXPECT_EQ(FileMode(dir / "q"), Umasked(0640));
}

TEST(RotatingWriter, Errors) {
  TempDir dir;
  {
    RotatingWriter w(dir / "q.log", 1, 0);
    EXPECT_EQ(w.Write(std::string(kMB + 1, 'a')).Message(),
              "write length 1048577 exceeds maximum file size 1048576");
    EXPECT_TRUE(ListDir(dir.path()).empty());
  }
  // A file in the way of the directory: looking the log file up fails.
  WriteFile(dir / "blocker", "");
  RotatingWriter wb(dir / "blocker/sub/q.log", 0, 0);
  EXPECT_EQ(wb.Write("a\n").Message(), "error getting log file info: stat " +
                                           (dir / "blocker/sub/q.log") + ": not a directory");

  // A dangling link where the directory should be cannot be made a directory; each
  // Write tries again.
  symlink("nowhere", (dir / "link").c_str());
  RotatingWriter w(dir / "link/q.log", 0, 0);
  EXPECT_EQ(w.Write("a\n").Message(),
            "can't make directories for new logfile: mkdir " + (dir / "link") + ": file exists");
  unlink((dir / "link").c_str());
  EXPECT_FALSE(w.Write("b\n"));
  EXPECT_EQ(ReadFile(dir / "link/q.log"), "b\n");
  EXPECT_EQ(w.MaxBytes(), 100 * kMB);

  // The rotated name is taken by a directory that is not empty.
  WriteFile(dir / "r.log", std::string(kMB, 'r'));
  mkdir((dir / "r-2026-12-14T17-05-30.123.log").c_str(), 0755);
  WriteFile(dir / "r-2026-12-14T17-05-30.123.log/x", "");
  RotatingWriter wr(dir / "r.log", 1, 0, SteppingClock().clock());
  EXPECT_EQ(wr.Write("x\n").Message(), "can't rename log file: rename " + (dir / "r.log") + " " +
                                           (dir / "r-2026-12-14T17-05-30.123.log") +
                                           ": is a directory");
}

// A disk that fills: writes stop short, then fail, then work again. The file holds
// whole lines only, the lost lines are counted, and the failure and the recovery are
// logged once each.
TEST(FileLogger, WriteFailuresLeaveWholeLinesAndAreCounted) {
  struct Case {
    std::string name;
    bool truncate_fails;  // the file cannot be cut back: the line's rest waits instead
    int dropped;          // of the five lines written while the disk is full
  };
  for (const Case& c : {Case{"cut_back", false, 5}, Case{"finish_later", true, 4}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Room for `room` more bytes; a write beyond it goes out in part, the next fails.
    std::atomic<int64_t> room{1 << 30};
    const auto write_some = [&room](int fd, const void* buf, size_t len) -> ssize_t {
      const int64_t take = std::min<int64_t>(static_cast<int64_t>(len), room.load());
      if (take <= 0) {
        errno = ENOSPC;
        return -1;
      }
      room -= take;
      return ::write(fd, buf, static_cast<size_t>(take));
    };
    const auto truncate = [&c](int fd, off_t length) {
      if (c.truncate_fails) {
        errno = EIO;
        return -1;
      }
      return ::ftruncate(fd, length);
    };
    FileLogger logger(dir / "q.log", 0, 0, nullptr, RotatingWriter::IO{write_some, truncate});
    prometheus::Counter& dropped = DroppedCounter("json");
    const double dropped_before = dropped.Value();
    std::string log;
    applog::CaptureForTest(&log);

    // One line per batch, each written before the next.
    const auto write = [&logger] {
      Entry e;
      e.Name = "www.example.com.";
      EXPECT_FALSE(logger.Write(e));
      logger.Flush();
    };
    write();
    room = 50;  // less than a line: the first goes out in part
    for (int i = 0; i < 5; ++i) write();
    EXPECT_EQ(dropped.Value() - dropped_before, c.dropped);
    room = 1 << 30;
    for (int i = 0; i < 3; ++i) write();
    applog::CaptureForTest(nullptr);

    const std::string data = ReadFile(dir / "q.log");
    size_t lines = 0;
    for (size_t pos = 0; pos < data.size(); ++lines) {
      const size_t nl = data.find('\n', pos);
      ASSERT_NE(nl, std::string::npos) << "a line without its end: " << data.substr(pos);
      EXPECT_TRUE(nlohmann::json::accept(data.substr(pos, nl - pos))) << data.substr(pos, nl - pos);
      pos = nl + 1;
    }
    EXPECT_EQ(lines, static_cast<size_t>(1 + 5 - c.dropped + 3));
    EXPECT_EQ(Count(log, "writes failing, entries dropped: write " + (dir / "q.log") +
                             ": no space left on device"),
              1)
        << log;
    EXPECT_EQ(Count(log, "writing again; " + std::to_string(c.dropped) + " entries were dropped"),
              1)
        << log;
  }
}

// Someone else cuts the file back while the writer holds it open (a rotation by copy
// and truncate), in a file the writer created and in one it found. The next lines go at
// the new end, and a line that then stops short is cut back to that end: no hole of
// zeros, no piece of a line.
TEST(RotatingWriter, LinesGoOnAtTheEndOfAFileCutByAnother) {
  for (const bool existed : {false, true}) {
    for (const bool short_write : {false, true}) {
      SCOPED_TRACE(testing::Message() << "existed " << existed << ", short write " << short_write);
      TempDir dir;
      if (existed) WriteFile(dir / "q.log", Line(10, 'e'));
      std::atomic<int64_t> room{1 << 30};
      const auto write = [&room](int fd, const void* buf, size_t len) -> ssize_t {
        const int64_t take = std::min<int64_t>(static_cast<int64_t>(len), room.load());
        if (take <= 0) {
          errno = ENOSPC;
          return -1;
        }
        room -= take;
        return ::write(fd, buf, static_cast<size_t>(take));
      };
      RotatingWriter w(dir / "q.log", 0, 0, nullptr, RotatingWriter::IO{write, nullptr});
      for (int i = 0; i < 5; ++i) ASSERT_FALSE(w.Write(Line(100, 'a')));
      ASSERT_EQ(::truncate((dir / "q.log").c_str(), 0), 0);
      if (short_write) {
        room = 30;
        EXPECT_TRUE(w.Write(Line(100, 'b')));
        room = 1 << 30;
      }
      ASSERT_FALSE(w.Write(Line(20, 'c')));
      EXPECT_EQ(ReadFile(dir / "q.log"), Line(20, 'c'));
    }
  }
}

// Many threads log at once, each handing its lines on in batches of its own size,
// while the file rotates at 1 MiB: every line arrives whole, once, in a file within
// the limit, and each thread's lines in the order it wrote them.
TEST(FileLogger, ConcurrentLinesNeverInterleave) {
  TempDir dir;
  std::atomic<int64_t> ms{0};
  FileLogger logger(dir / "q.log", 1, 0, [&ms] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(++ms));
  });
  constexpr int kThreads = 6, kLines = 3000;
  auto fill = [](int t) { return std::string(100 + 37 * t, static_cast<char>('a' + t)); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, &fill, t] {
      Entry e;
      for (int i = 0; i < kLines; ++i) {
        // Lines of different lengths and fills, so that any mix shows.
        e.Name = std::to_string(t) + ":" + std::to_string(i) + ":" + fill(t);
        ASSERT_FALSE(logger.Write(e));
        if (i % (t + 3) == 0) EndBatch();
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_FALSE(logger.Close());
  std::vector<int> next(kThreads, 0);
  const auto names = ListDir(dir.path());
  EXPECT_GT(names.size(), 2u);  // rotated on the way
  // Rotated files in the order they were made (the clock only moves on), then q.log.
  for (const auto& name : names) {
    const std::string data = ReadFile(dir / name);
    EXPECT_LE(data.size(), static_cast<size_t>(kMB));
    ASSERT_EQ(data.back(), '\n');
    size_t pos = 0;
    while (pos < data.size()) {
      const size_t nl = data.find('\n', pos);
      const nlohmann::json line = nlohmann::json::parse(data.substr(pos, nl - pos));
      pos = nl + 1;
      const std::string text = line["Name"];
      const int t = text[0] - '0';
      const size_t body = text.find(':', 2) + 1;
      ASSERT_EQ(text.substr(body), fill(t));
      EXPECT_EQ(text.substr(0, body), std::to_string(t) + ":" + std::to_string(next[t]) + ":");
      next[t] = std::stoi(text.substr(2)) + 1;
    }
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

// RotatingWriter::Write with several lines at once (a batch): rotation before the line
// that would pass the limit, a line too long for any file left out, and a write cut
// short keeping the whole lines that went out.
TEST(RotatingWriter, BatchesGoByWholeLines) {
  struct Case {
    std::string name;
    std::vector<size_t> lines;  // lengths of the batch's lines, line feed included
    int64_t room;               // bytes the disk takes
    std::vector<size_t> files;  // sizes: rotated files first, then the current one
    size_t lost;
    bool error;
  };
  const size_t kHalf = kMB / 2;
  const std::vector<Case> cases = {
      {"all fit", {100, 200, 300}, 1 << 30, {600}, 0, false},
      {"third passes the limit", {kHalf, kHalf - 10, 20, 30}, 1 << 30, {kMB - 10, 50}, 0, false},
      {"exactly full", {kHalf, kHalf, 10}, 1 << 30, {kMB, 10}, 0, false},
      {"too long for any file", {10, kMB + 1, 20}, 1 << 30, {30}, 1, true},
      {"cut short in the third", {100, 100, 100, 100}, 250, {200}, 2, true},
      {"cut short at a line end", {100, 100, 100}, 200, {200}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SteppingClock clock;
    std::atomic<int64_t> room{c.room};
    const auto write = [&room](int fd, const void* buf, size_t len) -> ssize_t {
      const int64_t take = std::min<int64_t>(static_cast<int64_t>(len), room.load());
      if (take <= 0) {
        errno = ENOSPC;
        return -1;
      }
      room -= take;
      return ::write(fd, buf, static_cast<size_t>(take));
    };
    RotatingWriter w(dir / "q.log", 1, 0, clock.clock(), RotatingWriter::IO{write, nullptr});
    std::string batch;
    for (size_t k = 0; k < c.lines.size(); ++k)
      batch += Line(c.lines[k], static_cast<char>('a' + k));
    size_t lost = 99;
    EXPECT_EQ(static_cast<bool>(w.Write(batch, &lost)), c.error);
    EXPECT_EQ(lost, c.lost);
    ASSERT_FALSE(w.Close());
    std::vector<size_t> sizes;
    for (const auto& name : ListDir(dir.path())) {
      const std::string data = ReadFile(dir / name);
      sizes.push_back(data.size());
      if (!data.empty()) {
        EXPECT_EQ(data.back(), '\n') << name;
      }
    }
    // Rotated names sort before "q.log".
    EXPECT_EQ(sizes, c.files);
  }
}

}  // namespace
}  // namespace querylog
