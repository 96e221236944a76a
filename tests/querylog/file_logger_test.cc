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
  EXPECT_EQ(ReadFile(dir / "logs/sub/query.log").size(), want.size() * 3 / 2);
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
    const auto write = [&room](int fd, const void* buf, size_t len) -> ssize_t {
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
    FileLogger logger(dir / "q.log", 0, 0, nullptr, RotatingWriter::IO{write, truncate});
    prometheus::Counter& dropped = DroppedCounter("json");
    const double dropped_before = dropped.Value();
    std::string log;
    applog::CaptureForTest(&log);

    Entry e;
    e.Name = "www.example.com.";
    ASSERT_FALSE(logger.Write(e));
    room = 50;  // less than a line: the first goes out in part
    int failed = 0;
    for (int i = 0; i < 5; ++i) failed += logger.Write(e) ? 1 : 0;
    EXPECT_EQ(failed, c.dropped);
    EXPECT_EQ(dropped.Value() - dropped_before, c.dropped);
    room = 1 << 30;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(logger.Write(e));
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

TEST(RotatingWriter, ConcurrentLinesNeverInterleave) {
  TempDir dir;
  std::atomic<int64_t> ms{0};
  RotatingWriter w(dir / "q.log", 1, 0, [&ms] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(++ms));
  });
  constexpr int kThreads = 6, kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < kLines; ++i) {
        // Lines of different lengths and fills, so that any mix shows.
        std::string line = std::to_string(t) + ":" + std::to_string(i) + ":" +
                           std::string(100 + 37 * t, static_cast<char>('a' + t)) + "\n";
        ASSERT_FALSE(w.Write(line));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_FALSE(w.Close());
  std::set<std::string> seen;
  const auto names = ListDir(dir.path());
  EXPECT_GT(names.size(), 1u);  // rotated on the way
  for (const auto& name : names) {
    const std::string data = ReadFile(dir / name);
    EXPECT_LE(data.size(), static_cast<size_t>(kMB));
    ASSERT_EQ(data.back(), '\n');
    size_t pos = 0;
    while (pos < data.size()) {
      const size_t nl = data.find('\n', pos);
      const std::string line = data.substr(pos, nl - pos);
      pos = nl + 1;
      const int t = line[0] - '0';
      const size_t body = line.find(':', 2) + 1;
      ASSERT_EQ(line.substr(body), std::string(100 + 37 * t, static_cast<char>('a' + t)));
      EXPECT_TRUE(seen.insert(line.substr(0, body)).second);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace querylog
