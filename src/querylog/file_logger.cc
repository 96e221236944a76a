/*
 * Encodes entries on the calling threads and writes them to the file on one writer thread. Write
 * puts a line into the caller's slot of buffers_, and run() collects the slots in passes and
 * passes the lines to writer_. Flush and Close file a request and wait until a pass has served it.
 */
#include "querylog/file_logger.h"

#include <utility>

#include "querylog/json_line.h"

namespace querylog {

namespace {
// The writer wakes at once when a thread's handed lines reach this much.
constexpr size_t kWakeBytes = 1024 * 1024;
}  // namespace

FileLogger::FileLogger(std::string path, int64_t max_size_mb, int64_t keep,
                       RotatingWriter::Clock now, RotatingWriter::IO io)
    : writer_(std::move(path), max_size_mb, keep, std::move(now), std::move(io)),
      dropped_(DroppedCounter("json")),
      buffers_(WorkerBuffers::Limits{.hand_off_bytes = kHandOffBytes,
                                     .max_bytes = kMaxWaitingBytes,
                                     .wake_bytes = kWakeBytes}),
      thread_([this] { run(); }) {}

FileLogger::~FileLogger() {
  // Set before the wake-up, so that the woken writer finds it; the join then keeps the members
  // alive until run() has returned.
  stopping_.store(true);
  buffers_.Wake();
  thread_.join();
}

base::Error FileLogger::Write(const EntryView& e) {
  WorkerBuffers::Slot& s = buffers_.Local();
  if (!buffers_.Room(s)) {
    dropped_.Increment();
    return base::Error::New("buffer full");
  }
  // One byte beyond the JSON bound is for the line feed.
  char* const start = s.data.Room(JSONBound(e) + 1);
  char* end = WriteJSON(start, e);
  *end++ = '\n';
  const auto len = static_cast<size_t>(end - start);
  // The length checked includes the line feed; a line of exactly MaxBytes() is still accepted.
  if (static_cast<int64_t>(len) > writer_.MaxBytes()) {
    dropped_.Increment();
    return base::Errorf("write length {} exceeds maximum file size {}", len, writer_.MaxBytes());
  }
  s.data.Commit(len);
  buffers_.Added(s, e.Time);
  return {};
}

void FileLogger::Flush() { buffers_.WaitDone(buffers_.Request(false)); }

base::Error FileLogger::Close() {
  buffers_.WaitDone(buffers_.Request(true));
  return close_err_;
}

void FileLogger::run() {
  bool busy = false;
  for (;;) {
    // Read before the pass, so that a stop request is always followed by one full pass before the
    // loop ends.
    const bool stopping = stopping_.load();
    const WorkerBuffers::Pass pass = buffers_.BeginPass();
    const size_t units = buffers_.Collect([this](std::string_view lines, size_t) {
      size_t lost = 0;
      (void)writer_.Write(lines, &lost);  // failures are logged by the writer
      if (lost > 0) dropped_.Increment(static_cast<double>(lost));
    });
    // Closing comes after this pass's lines are written and before EndPass, so close_err_ is set
    // by the time Close reads it.
    if (pass.close) close_err_ = writer_.Close();
    buffers_.EndPass(pass);
    if (stopping) break;
    busy = units > 0;
    buffers_.Wait(std::chrono::steady_clock::time_point::max(), busy);
  }
  buffers_.Stop();
}

}  // namespace querylog
