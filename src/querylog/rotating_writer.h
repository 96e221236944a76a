// A log file that rotates itself by size: the writer behind the JSON-lines query log.
//
// The file at D/B.E is appended to until the next line would take it past the maximum
// size; it is then renamed to D/B-<UTC time>.E (query-2026-12-14T17-05-30.123.log) and
// a fresh file takes its place, with the mode and owner of the old one. A background
// thread removes the oldest rotated files when more than `keep` of them exist.
//
// A line is written whole or not at all: when a write stops short (a full disk), the
// file is cut back to the end of the last whole line, and should that fail the rest of
// the line is kept and written first thing on the next Write (which fails, and loses its
// own line, while that rest cannot be written). The first failed line is logged
// ("query log <path>: writes failing, entries dropped: ..."), and so is the first line
// that is written again, with the number lost meanwhile; the lines between are counted.
//
// Thread safety: Write and Close may be called from any thread; one mutex serialises
// the writes, size checks and rotations, so lines never interleave and each lies whole
// in one file. The JSON-lines logger calls it from its writer thread only, with the
// lines of a whole batch at a time: one write(2) per batch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace querylog {

class RotatingWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // The system calls through which tests make writes fail or stop short, and cutting a
  // file back fail; unset members are write(2) and ftruncate(2).
  struct IO {
    std::function<ssize_t(int fd, const void* buf, size_t len)> write;
    std::function<int(int fd, off_t length)> truncate;
  };

  // `max_size_mb` in megabytes of 1,048,576 bytes (0 or less: 100); `keep` rotated files kept
  // (0: all). `now` gives the time written into rotated names (tests fix it).
  RotatingWriter(std::string filename, int64_t max_size_mb, int64_t keep, Clock now = nullptr,
                 IO io = {});
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `data`, one or more whole lines (each ending in a line feed; a last one
  // without counts as a line), opening the file first as needed and rotating it before
  // a line that would take it past the maximum size, so that each line lies whole in
  // one file. The lines that fit go out in one write. A line longer than the maximum
  // size is refused ("write length %d exceeds maximum file size %d") and the others
  // written. Returns the first error that stopped the writing (or the refusal); `lost`,
  // when given, gets the number of lines that did not reach the file. Lines cut short
  // are taken back (see above).
  base::Error Write(std::string_view data, size_t* lost = nullptr);
  // Closes the current file; a later Write opens it again.
  base::Error Close();

  int64_t MaxBytes() const { return max_bytes_; }
  // Blocks until no cleanup is pending or running (for tests).
  void WaitForCleanup();

 private:
  // Writes all of `data` at the end of the file; on failure returns the error with the
  // number of bytes that did go out in `written`.
  base::Error writeAll(std::string_view data, size_t& written);
  // Takes back the `written` bytes of a line that failed: cuts the file back to where
  // the line began, or, when that fails, keeps the line's rest to finish first thing next
  // time (then true: the line is not lost).
  bool rollBack(std::string_view line, size_t written);
  // Logs the first failure after a run of successes, and the first success after it,
  // with the number of lines lost meanwhile (`lost` by this write). `kept`: the rest of
  // a line waits in unfinished_.
  void noteOutcome(const base::Error& err, size_t lost, bool kept);
  base::Error openExistingOrNew(size_t write_len);
  base::Error openNew();
  base::Error rotate();
  base::Error closeFile();
  std::string backupName() const;
  void scheduleCleanup();
  void cleanupLoop();
  void cleanupOnce();

  const std::string filename_;
  const std::string dir_;
  const std::string prefix_;  // base name without extension, plus "-"
  const std::string ext_;     // extension with its dot, possibly empty
  const int64_t max_bytes_;
  const int64_t keep_;
  const Clock now_;
  const IO io_;

  std::mutex mu_;  // guards the members below
  int fd_ = -1;
  int64_t size_ = 0;
  // The rest of a line that stopped short and could not be cut off: written before
  // anything else, so that the file holds whole lines only.
  std::string unfinished_;
  bool failing_ = false;  // the last line failed
  uint64_t lost_ = 0;     // lines lost since the failure was logged

  // Cleanup thread state.
  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  bool cleanup_pending_ = false;
  bool cleanup_running_ = false;
  bool stopping_ = false;
  std::thread cleanup_thread_;
};

}  // namespace querylog
