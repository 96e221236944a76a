// FileLogger: the JSON-lines query log. Each entry becomes one JSON object and a line
// feed, appended to the writing thread's own buffer (WorkerBuffers); a writer thread
// hands the buffers' lines to the size-rotating file writer, a batch at a time.
//
// Thread safety: Write is called from many query-serving threads at once and takes no
// lock that they share: the line is encoded into the thread's buffer (no allocation
// once warm), which the thread hands on at the end of its receive batch (EndBatch).
// The writer thread alone writes the file. Flush and Close may be called from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "querylog/dropped.h"
#include "querylog/entry.h"
#include "querylog/rotating_writer.h"
#include "querylog/worker_buffers.h"

namespace querylog {

class FileLogger : public QueryLogger {
 public:
  // A thread's lines are handed on once they fill this much.
  static constexpr size_t kHandOffBytes = 64 * 1024;
  // At most this much of one thread's lines waits for the writer (a disk that stalls);
  // later lines are dropped until it has caught up.
  static constexpr size_t kMaxWaitingBytes = 8 * 1024 * 1024;

  // `max_size_mb` megabytes per file (0: 100); `keep` rotated files (0: all). `now` and
  // `io` are the writer's seams (tests).
  FileLogger(std::string path, int64_t max_size_mb, int64_t keep,
             RotatingWriter::Clock now = nullptr, RotatingWriter::IO io = {});
  ~FileLogger() override;

  // Appends the entry's line to this thread's buffer. Returns the error of a line that
  // is refused: longer than a file may be, or over kMaxWaitingBytes waiting ("buffer
  // full"). Lines that are refused, or that the writer cannot write, are counted in
  // waypost_querylog_dropped_total{logger="json"}.
  using QueryLogger::Write;
  base::Error Write(const EntryView& e) override;
  // Writes every line handed on so far and this thread's own, then returns.
  void Flush();
  // Flush, then closes the current file; a later Write opens it again. Returns the
  // error of the close.
  base::Error Close() override;

  RotatingWriter& Writer() { return writer_; }

 private:
  void run();

  RotatingWriter writer_;
  prometheus::Counter& dropped_;
  WorkerBuffers buffers_;
  std::atomic<bool> stopping_{false};
  base::Error close_err_;  // the writer thread's, read after WaitDone
  std::thread thread_;
};

}  // namespace querylog
