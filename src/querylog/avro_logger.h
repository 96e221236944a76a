// AvroLogger: the query log as Avro object container files (snappy codec) in a
// directory, rotated by size and by age.
//
// Write encodes the entry into its Avro record in the caller's thread, appending it to
// that thread's own buffer (WorkerBuffers), which the thread hands on at the end of its
// receive batch; at most 2000 of a thread's entries wait for the writer, and one more
// is dropped ("buffer full"). One writer thread owns every file: it creates log.T.N.avro.tmp
// (T the UTC creation time yyyymmdd-hhmmss, N the file sequence number from 1), writes
// blocks of up to 10,000 records, starts a new file when the current one has grown past
// the size limit (looked at every 1,000 entries) or, at each tick of the age timer, when
// the current file holds entries; finished files are flushed to disk and renamed without
// ".tmp". Close ends the writer: the queue is drained and every open file finished.
// Entries dropped by a full queue or lost with a block that could not be written (a
// full disk; the block is cut off the file again) are counted in
// waypost_querylog_dropped_total{logger="avro"}, and so is every record of a file that
// cannot be finished: a file given records none of which reached the disk, or whose
// sync, close or rename fails, is removed, so no ".tmp" file stays behind (a file with whole
// blocks is finished with them). A new file whose header cannot be written is removed
// at once. The first failure and the first records written after failures are logged,
// once each.
//
// Thread safety: Write from any number of threads, with no lock they share; Close once,
// after the last Write.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "querylog/avro_container.h"
#include "querylog/dropped.h"
#include "querylog/entry.h"
#include "querylog/worker_buffers.h"

struct avro_obj_t;

namespace querylog {

class AvroLogger : public QueryLogger {
 public:
  struct Options {
    // The time written into file names (tests fix it).
    std::function<std::chrono::system_clock::time_point()> now;
    // Keeps the writer thread from starting until Resume (or Close): lets tests fill
    // the queue.
    bool start_paused = false;
  };

  // Entries of one writing thread that may wait for the writer.
  static constexpr size_t kQueueSize = 2000;
  static constexpr size_t kBlockRecords = 10000;
  static constexpr uint64_t kSizeCheckEvery = 1000;
  static constexpr size_t kDrainLimit = 40001;

  ~AvroLogger() override;

  using QueryLogger::Write;
  base::Error Write(const EntryView& e) override;
  // Stops the writer, which drains the queue and finishes every open file.
  base::Error Close() override;
  // Starts a writer that was created paused.
  void Resume();

  const std::string& Path() const { return path_; }
  int64_t MaxSize() const { return maxsize_; }
  std::chrono::nanoseconds MaxTime() const { return maxtime_; }

 private:
  struct AvroFile {
    int fd = -1;
    std::string name;  // full path, ending in ".tmp" while written
    std::unique_ptr<AvroContainerWriter> enc;
    bool open = true;           // guarded by files_mu_
    uint64_t count = 0;         // records given to `enc`
    uint64_t counted_lost = 0;  // of them, counted as dropped so far
  };
  using FilePtr = std::shared_ptr<AvroFile>;

  AvroLogger(std::string path, int64_t maxsize, std::chrono::nanoseconds maxtime, Options opts);
  friend base::Result<std::shared_ptr<AvroLogger>> NewAvroLogger(std::string, int64_t,
                                                                 std::chrono::nanoseconds,
                                                                 AvroLogger::Options);

  void startWriter();
  void run();
  void handleEntry(std::string_view record);
  void handleTick();
  base::Result<FilePtr> openFile();
  // Finishes `f`: its last block, fsync, close, and the rename without ".tmp". A file
  // none of whose records reached it, or that cannot be finished whole, is removed. Every record
  // of `f` that does not reach the finished file is counted as dropped; the error is
  // noted (noteOutcome) and returned.
  base::Error closeFile(const FilePtr& f);
  // Appends one record; a block that cannot be written is counted as dropped.
  void encode(const FilePtr& f, std::string_view record);
  // Counts `lost` more records of `f` as dropped.
  void countLost(const FilePtr& f, uint64_t lost);
  // Logs the first failed write (a block, a file's header or its finish) and the first
  // write of records (`wrote`: a block, a finished file) after failures.
  void noteOutcome(const base::Error& err, bool wrote);

  const std::string path_;
  const int64_t maxsize_;
  const std::chrono::nanoseconds maxtime_;
  avro_obj_t* schema_ = nullptr;  // parsed once; checks the schema text
  const Options opts_;
  prometheus::Counter& dropped_;  // waypost_querylog_dropped_total{logger="avro"}

  // Records waiting for the writer, each a 4-byte length (host order) and the record.
  WorkerBuffers buffers_;
  std::atomic<bool> cancelled_{false};

  std::once_flag start_once_;
  std::thread writer_;
  std::once_flag close_once_;

  // Writer thread state.
  FilePtr current_;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<uint64_t> seq_{0};
  std::mutex files_mu_;
  std::vector<FilePtr> open_files_;        // newest first
  std::vector<std::string> spare_blocks_;  // block storage of finished files
  Buffer compressed_;                      // every file's compression buffer
  bool failing_ = false;                   // the last block write failed
  uint64_t lost_ = 0;                      // records lost since the failure was logged
};

// Parses the schema and starts the writer thread. `maxsize` in bytes, `maxtime` the
// period of the age timer (kept between 1 ms and 100 years); no other floor applies here. The
// directory is not looked at here (NewFromConfig does, CheckLogPath): a missing or unwritable
// directory ends the process from the writer ("openfile error").
base::Result<std::shared_ptr<AvroLogger>> NewAvroLogger(std::string path, int64_t maxsize,
                                                        std::chrono::nanoseconds maxtime,
                                                        AvroLogger::Options opts = {});

}  // namespace querylog
