#include "querylog/file_logger.h"

#include <utility>

#include "querylog/json_line.h"

namespace querylog {

namespace {
// Lines above this size are not kept in the per-thread buffer after use.
constexpr size_t kKeepBufferBytes = 64 * 1024;
}  // namespace

FileLogger::FileLogger(std::string path, int64_t max_size_mb, int64_t keep,
                       RotatingWriter::Clock now, RotatingWriter::IO io)
    : writer_(std::move(path), max_size_mb, keep, std::move(now), std::move(io)),
      dropped_(DroppedCounter("json")) {}

base::Error FileLogger::Write(const Entry& e) {
  thread_local std::string line;
  line.clear();
  AppendJSON(line, e);
  line += '\n';
  base::Error err = writer_.Write(line);
  if (err) dropped_.Increment();
  if (line.capacity() > kKeepBufferBytes) std::string().swap(line);
  return err;
}

base::Error FileLogger::Close() { return writer_.Close(); }

}  // namespace querylog
