/*
 * Drives the process-wide log through its macros and file functions and checks the text that comes
 * out, either captured in a string or read back from a file in a temporary directory. Because the
 * log is shared state, each test that opens a file closes it before its directory is deleted.
 * Rotation happens on a background monitor, so those tests poll for its output instead of sleeping
 * for a fixed time.
 */
#include "applog/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace applog {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a polling check on it simply fails and
// is tried again.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hands the log the address of its own string, so one Capture must end before the next begins: the
// destructor passes null whichever string is registered. The destructor body runs before text_ is
// destroyed, so the address is withdrawn while the string still exists.
class Capture {
 public:
  Capture() { CaptureForTest(&text_); }
  ~Capture() { CaptureForTest(nullptr); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Polls `done` for up to ten seconds (the monitor in these tests runs every 20 ms).
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check, for a condition that came true during the final sleep.
  return done();
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "applog_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs first in this file: the verbose flag can only be switched on.
TEST(LogTest, VerboseLinesOnlyWithVerboseFlag) {
  int formatted = 0;
  auto counted = [&] { return ++formatted; };
  {
    Capture c;
    VLOGF("verbose {}", counted());
    VLOGLN("verbose", counted());
    LOGF("always");
    EXPECT_EQ(formatted, 0);  // arguments are not even evaluated
    EXPECT_EQ(c.text().find("verbose"), std::string::npos);
    EXPECT_NE(c.text().find("always"), std::string::npos);
  }
  SetVerbose();
  Capture c;
  VLOGF("verbose {}", 7);
  // The empty string still gets its separators, hence the two spaces between 1 and 2.5 in the
  // expected line.
  VLOGLN("a", 1, std::string(""), 2.5, "b");
  EXPECT_NE(c.text().find(": verbose 7\n"), std::string::npos) << c.text();
  EXPECT_NE(c.text().find(": a 1  2.5 b\n"), std::string::npos) << c.text();
}

TEST(LogTest, LineFormat) {
  Capture c;
  LOGF("hello {}", "world");
  // Must stay directly below the first LOGF, whose line number it works out.
  const int line = __LINE__ - 1;
  LOGF("ends in a line feed\n");
  LOGF("");
  const std::regex want(R"(waypost \d\d:\d\d:\d\d\.\d{6} log_test\.cc:)" + std::to_string(line) +
                        R"(: hello world\n)"
                        R"(waypost \d\d:\d\d:\d\d\.\d{6} log_test\.cc:\d+: ends in a line feed\n)"
                        R"(waypost \d\d:\d\d:\d\d\.\d{6} log_test\.cc:\d+: \n)");
  // regex_match covers the whole capture, so the message that brings its own line feed must not
  // gain a second one, and the empty message must still give a line.
  EXPECT_TRUE(std::regex_match(c.text(), want)) << c.text();
}

TEST(LogTest, LinesOfThreadsNeverMix) {
  TempDir dir;
  const fs::path file = dir.path() / "mix.log";
  // With an hour between checks the monitor should add no rotation line, which the pattern below
  // would reject.
  FileOpen(file.string(), std::chrono::hours(1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LOGF("thread {} line {} {}", t, i, std::string(300, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  FileClose();
  std::istringstream in(ReadFile(file));
  const std::regex line_re(
      R"(waypost \d\d:\d\d:\d\d\.\d{6} (log_test|log)\.cc:\d+: (Opening log file|Closing log file|thread \d line \d+ x{300}))");
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines) ASSERT_TRUE(std::regex_match(l, line_re)) << l;
  // 4 threads of 200 lines make 800; the opening and closing lines bring it to 802.
  EXPECT_EQ(lines, 4 * 200 + 2);
}

TEST(LogTest, MonitorReopensMovedAndEmptiedFile) {
  TempDir dir;
  const fs::path file = dir.path() / "waypost.log";
  const fs::path moved = dir.path() / "waypost.log.1";
  FileOpen(file.string(), std::chrono::milliseconds(20));
  LOGF("first");
  EXPECT_NE(ReadFile(file).find("log.cc:"), std::string::npos);
  EXPECT_NE(ReadFile(file).find(": Opening log file\n"), std::string::npos);

  // Moved away: a new file appears whose first line is "Rotating log file".
  fs::rename(file, moved);
  // Existence alone is not enough: the new file can be seen before its first line has been
  // written.
  ASSERT_TRUE(Eventually([&] { return fs::exists(file) && fs::file_size(file) > 0; }));
  LOGF("second");
  const std::string fresh = ReadFile(file);
  EXPECT_TRUE(
      std::regex_search(fresh, std::regex(R"(^waypost [0-9:.]+ log\.cc:\d+: Rotating log file\n)")))
      << fresh;
  EXPECT_NE(fresh.find(": second\n"), std::string::npos);
  const std::string old = ReadFile(moved);
  EXPECT_NE(old.find(": first\n"), std::string::npos);
  EXPECT_EQ(old.find("second"), std::string::npos);
  EXPECT_EQ(old.find("Rotating"), std::string::npos);

  // Emptied in place: the path is opened again and the line lands in it.
  fs::resize_file(file, 0);
  // Emptying the file removed the earlier rotation line, so finding one again proves a second
  // reopening.
  ASSERT_TRUE(
      Eventually([&] { return ReadFile(file).find("Rotating log file") != std::string::npos; }));
  LOGF("third");
  EXPECT_NE(ReadFile(file).find(": third\n"), std::string::npos);

  FileClose();
  LOGF("after close");
  const std::string last = ReadFile(file);
  EXPECT_NE(last.find(": Closing log file\n"), std::string::npos);
  EXPECT_EQ(last.find("after close"), std::string::npos);
  FileClose();  // nothing open: does nothing
}

TEST(LogTest, MonitorKeepsOldFileWhenPathCannotBeOpened) {
  TempDir dir;
  const fs::path sub = dir.path() / "sub";
  fs::create_directory(sub);
  const fs::path file = sub / "waypost.log";
  FileOpen(file.string(), std::chrono::milliseconds(20));
  const fs::path moved = dir.path() / "kept.log";
  // The rename comes first because fs::remove deletes a directory only when it is empty. An open
  // file stays the same file under its new name, so later log lines are expected in kept.log.
  fs::rename(file, moved);
  fs::remove(sub);  // the path can no longer be created
  ASSERT_TRUE(Eventually([&] {
    return ReadFile(moved).find("Could not open new log file: open " + file.string() +
                                ": no such file or directory\n") != std::string::npos;
  })) << ReadFile(moved);
  FileClose();
  EXPECT_NE(ReadFile(moved).find("Closing log file"), std::string::npos);
}

TEST(LogDeathTest, LogFileInMissingDirectoryIsFatal) {
  // This style runs the death test in a freshly started process, not a bare fork, which matters
  // once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FileOpen("/nonexistent-dir/waypost.log"), testing::ExitedWithCode(1),
              "Error writing log file: open /nonexistent-dir/waypost.log: no such file or "
              "directory");
}

}  // namespace
}  // namespace applog
