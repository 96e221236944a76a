// FileLogger: the JSON-lines query log. Each entry becomes one JSON object and a line
// feed, handed to a size-rotating file writer in a single write.
//
// Thread safety: Write is called from many query-serving threads at once. Encoding
// happens in the caller's thread into a per-thread buffer (no allocation once warm);
// the writer serialises the file writes. The caller pays one write(2) into the page
// cache per entry and gets the writer's error back.
#pragma once

#include <cstdint>
#include <string>

#include "querylog/dropped.h"
#include "querylog/entry.h"
#include "querylog/rotating_writer.h"

namespace querylog {

class FileLogger : public QueryLogger {
 public:
  // `max_size_mb` megabytes per file (0: 100); `keep` rotated files (0: all). `now` and
  // `io` are the writer's seams (tests).
  FileLogger(std::string path, int64_t max_size_mb, int64_t keep,
             RotatingWriter::Clock now = nullptr, RotatingWriter::IO io = {});

  // An entry that cannot be written is counted in waypost_querylog_dropped_total
  // {logger="json"}.
  base::Error Write(const Entry& e) override;
  // Closes the current file; a later Write would open it again.
  base::Error Close() override;

  RotatingWriter& Writer() { return writer_; }

 private:
  RotatingWriter writer_;
  prometheus::Counter& dropped_;
};

}  // namespace querylog
