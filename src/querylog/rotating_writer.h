// A log file that rotates itself by size: the writer behind the JSON-lines query log.
//
// The file at D/B.E is appended to until the next line would take it past the maximum
// size; it is then renamed to D/B-<UTC time>.E (query-2026-12-14T17-05-30.123.log) and
// a fresh file takes its place, with the mode and owner of the old one. A background
// thread removes the oldest rotated files when more than `keep` of them exist.
//
// Thread safety: Write and Close may be called from any thread; one mutex serialises
// the writes, size checks and rotations, so lines never interleave and each lies whole
// in one file. A line costs one write(2) into the page cache under that mutex.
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

  // `max_size_mb` in megabytes of 1,048,576 bytes (0 or less: 100); `keep` rotated files kept
  // (0: all). `now` gives the time written into rotated names (tests fix it).
  RotatingWriter(std::string filename, int64_t max_size_mb, int64_t keep, Clock now = nullptr);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `data` whole with one write, opening or rotating the file first as needed.
  base::Error Write(std::string_view data);
  // Closes the current file; a later Write opens it again.
  base::Error Close();

  int64_t MaxBytes() const { return max_bytes_; }
  // Blocks until no cleanup is pending or running (for tests).
  void WaitForCleanup();

 private:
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

  std::mutex mu_;  // guards fd_ and size_
  int fd_ = -1;
  int64_t size_ = 0;

  // Cleanup thread state.
  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  bool cleanup_pending_ = false;
  bool cleanup_running_ = false;
  bool stopping_ = false;
  std::thread cleanup_thread_;
};

}  // namespace querylog
