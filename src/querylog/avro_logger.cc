#include "querylog/avro_logger.h"

#include <avro.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "applog/log.h"
#include "base/strings.h"
#include "querylog/dropped.h"
#include "querylog/os_error.h"

namespace querylog {

namespace {

constexpr mode_t kFileMode = 0660;
constexpr std::string_view kTmpSuffix = ".tmp";
// A thread's records are handed on once they fill this much.
constexpr size_t kHandOffBytes = 64 * 1024;
// The writer wakes at once when this many of a thread's records wait, well before
// kQueueSize refuses more.
constexpr size_t kWakeAt = 512;
// Block storage kept from finished files for the next ones.
constexpr size_t kSpareBlocks = 2;
// Each record in a thread's buffer is preceded by its length.
constexpr size_t kLengthBytes = sizeof(uint32_t);

// Calls f(record) for each length-prefixed record in `data`.
template <typename F>
void ForEachRecord(std::string_view data, F&& f) {
  size_t pos = 0;
  while (pos + kLengthBytes <= data.size()) {
    uint32_t len;
    std::memcpy(&len, data.data() + pos, kLengthBytes);
    pos += kLengthBytes;
    f(data.substr(pos, len));
    pos += len;
  }
}
// The timer period is kept within bounds that neither spin nor overflow the clock.
constexpr std::chrono::nanoseconds kMinTimerPeriod = std::chrono::milliseconds(1);
constexpr std::chrono::nanoseconds kMaxTimerPeriod = std::chrono::hours(24 * 365 * 100);

}  // namespace

base::Result<std::shared_ptr<AvroLogger>> NewAvroLogger(std::string path, int64_t maxsize,
                                                        std::chrono::nanoseconds maxtime,
                                                        AvroLogger::Options opts) {
  avro_schema_t schema = nullptr;
  if (avro_schema_from_json_length(kWaypostQuerySchema.data(), kWaypostQuerySchema.size(),
                                   &schema) != 0) {
    return base::Errorf("could not parse avro schema: {}", avro_strerror());
  }
  std::shared_ptr<AvroLogger> logger(
      new AvroLogger(std::move(path), maxsize, maxtime, std::move(opts)));
  logger->schema_ = schema;
  if (!logger->opts_.start_paused) logger->startWriter();
  return logger;
}

AvroLogger::AvroLogger(std::string path, int64_t maxsize, std::chrono::nanoseconds maxtime,
                       Options opts)
    : path_(std::move(path)),
      maxsize_(maxsize),
      maxtime_(std::clamp(maxtime, kMinTimerPeriod, kMaxTimerPeriod)),
      opts_(std::move(opts)),
      dropped_(DroppedCounter("avro")),
      buffers_(WorkerBuffers::Limits{
          .hand_off_bytes = kHandOffBytes, .max_units = kQueueSize, .wake_units = kWakeAt}) {}

AvroLogger::~AvroLogger() {
  (void)Close();
  if (schema_ != nullptr) avro_schema_decref(schema_);
}

base::Error AvroLogger::Write(const EntryView& e) {
  WorkerBuffers::Slot& s = buffers_.Local();
  if (!buffers_.Room(s)) {
    buffers_.HandOff();  // whatever this thread holds can then be written
    dropped_.Increment();
    return base::Error::New("buffer full");
  }
  char* const at = s.data.Room(kLengthBytes + AvroRecordBound(e));
  const auto len = static_cast<uint32_t>(EncodeAvroRecord(e, at + kLengthBytes));
  std::memcpy(at, &len, kLengthBytes);
  s.data.Commit(kLengthBytes + len);
  buffers_.Added(s, e.Time);
  return {};
}

void AvroLogger::Resume() { startWriter(); }

void AvroLogger::startWriter() {
  std::call_once(start_once_, [this] { writer_ = std::thread([this] { run(); }); });
}

base::Error AvroLogger::Close() {
  std::call_once(close_once_, [this] {
    buffers_.HandOff();
    startWriter();  // a paused writer still opens, drains and finishes its files
    cancelled_.store(true);
    buffers_.Wake();
    writer_.join();
  });
  return {};
}

base::Result<AvroLogger::FilePtr> AvroLogger::openFile() {
  const auto now = opts_.now ? opts_.now() : std::chrono::system_clock::now();
  const uint64_t n = seq_.fetch_add(1) + 1;
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  auto f = std::make_shared<AvroFile>();
  f->name =
      fmt::format("{}/log.{:04}{:02}{:02}-{:02}{:02}{:02}.{}.avro.tmp", path_, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, n);
  f->fd = ::open(f->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (f->fd < 0) return base::Error::New(PathErrorText("open", f->name, errno));
  std::string storage;
  if (!spare_blocks_.empty()) {
    storage = std::move(spare_blocks_.back());
    spare_blocks_.pop_back();
  }
  auto enc = AvroContainerWriter::New(f->fd, f->name, kWaypostQuerySchema, kBlockRecords,
                                      std::move(storage), compressed_);
  if (!enc.ok()) {
    // A header that did not go out whole (a full disk) leaves no file behind.
    ::close(f->fd);
    ::unlink(f->name.c_str());
    return enc.error();
  }
  f->enc = std::move(enc.value());
  {
    std::lock_guard<std::mutex> lock(files_mu_);
    open_files_.insert(open_files_.begin(), f);
  }
  deadline_ = std::chrono::steady_clock::now() + maxtime_;
  return f;
}

base::Error AvroLogger::closeFile(const FilePtr& f) {
  {
    std::unique_lock<std::mutex> lock(files_mu_);
    auto it = std::find(open_files_.begin(), open_files_.end(), f);
    if (it == open_files_.end()) {
      LOGF("could not find avroFile for closing in openFiles list");
    } else {
      open_files_.erase(it);
    }
    if (!f->open) {
      lock.unlock();
      LOGF("called closeFile on file already being closed {}", f->name);
      return {};
    }
    f->open = false;
  }
  // The last block; a block that fails is cut off the file again and its records are
  // lost (counted below with the rest).
  const bool had_block = f->enc->Buffered() > 0;
  base::Error err = f->enc->Close();
  const bool last_block = had_block && !err;  // records went out
  if (spare_blocks_.size() < kSpareBlocks) spare_blocks_.push_back(f->enc->TakeStorage());
  bool kept_whole = true;  // the blocks written before stay readable
  if (::fsync(f->fd) != 0) {
    if (!err) err = base::Error::New(PathErrorText("sync", f->name, errno));
    kept_whole = false;
  }
  if (::close(f->fd) != 0) {
    if (!err) err = base::Error::New(PathErrorText("close", f->name, errno));
    kept_whole = false;
  }
  f->fd = -1;
  const uint64_t in_blocks = f->count - f->enc->Lost();  // records in whole blocks
  uint64_t lost = f->enc->Lost() - f->counted_lost;
  // A file that was given no record is finished as it is (an empty log file).
  if (kept_whole && (in_blocks > 0 || f->count == 0) &&
      std::string_view(f->name).ends_with(kTmpSuffix)) {
    const std::string final_name = f->name.substr(0, f->name.size() - kTmpSuffix.size());
    if (::rename(f->name.c_str(), final_name.c_str()) == 0) {
      countLost(f, lost);
      noteOutcome(err, last_block);
      return err;
    }
    if (!err) {
      err = base::Errorf("rename {} {}: {}", f->name, final_name, base::ErrnoText(errno));
    }
  }
  // A file none of whose records reached it, or that could not be finished, is
  // removed: its records are dropped, and no ".tmp" file stays behind.
  lost += in_blocks;
  ::unlink(f->name.c_str());
  countLost(f, lost);
  noteOutcome(err, false);
  return err;
}

void AvroLogger::countLost(const FilePtr& f, uint64_t lost) {
  f->counted_lost += lost;
  if (lost == 0) return;
  dropped_.Increment(static_cast<double>(lost));
  lost_ += lost;
}

void AvroLogger::encode(const FilePtr& f, std::string_view record) {
  ++f->count;
  const uint64_t lost_before = f->enc->Lost();
  base::Error err = f->enc->Append(record);
  countLost(f, f->enc->Lost() - lost_before);
  noteOutcome(err, !err && f->enc->Buffered() == 0);
}

void AvroLogger::noteOutcome(const base::Error& err, bool wrote) {
  if (err) {
    if (!failing_) LOGF("avro query log {}: writes failing, entries dropped: {}", path_, err);
    failing_ = true;
  } else if (failing_ && wrote) {
    LOGF("avro query log {}: writing again; {} entries were dropped", path_, lost_);
    failing_ = false;
    lost_ = 0;
  }
}

void AvroLogger::handleEntry(std::string_view record) {
  const FilePtr f = current_;
  encode(f, record);
  if (f->count % kSizeCheckEvery != 0) return;
  const off_t size = ::lseek(f->fd, 0, SEEK_CUR);
  if (size < 0) {
    LOGF("could not seek avro file: {}", PathErrorText("seek", f->name, errno));
    return;
  }
  if (size > maxsize_) {
    auto next = openFile();
    if (!next.ok()) {
      // The current file goes on taking entries; the size is looked at again later.
      LOGF("could not open new avro file: {}", next.error());
      return;
    }
    current_ = std::move(next.value());
  }
}

void AvroLogger::handleTick() {
  if (current_->count == 0) {
    // An empty file is never finished by age; look again one period later.
    deadline_ = std::chrono::steady_clock::now() + maxtime_;
    return;
  }
  auto next = openFile();
  if (!next.ok()) {
    // Keep writing into the current file and try again at the next tick; files left
    // earlier because of their size are finished all the same. A full disk is
    // reported once, with the failed writes.
    if (!failing_) LOGF("could not open new avrofile: {}", next.error());
    noteOutcome(next.error(), false);
    deadline_ = std::chrono::steady_clock::now() + maxtime_;
  } else {
    current_ = std::move(next.value());
  }
  std::vector<FilePtr> files;
  {
    std::lock_guard<std::mutex> lock(files_mu_);
    files = open_files_;
  }
  for (const FilePtr& f : files) {
    if (f == current_) continue;
    (void)closeFile(f);  // failures are counted and logged by closeFile
  }
}

void AvroLogger::run() {
  deadline_ = std::chrono::steady_clock::now() + maxtime_;
  {
    auto first = openFile();
    if (!first.ok()) FATALF("openfile error: {}", first.error());
    current_ = std::move(first.value());
  }

  while (!cancelled_.load()) {
    if (std::chrono::steady_clock::now() >= deadline_) {
      handleTick();
      continue;
    }
    const size_t taken = buffers_.Collect([this](std::string_view records, size_t) {
      ForEachRecord(records, [this](std::string_view r) { handleEntry(r); });
    });
    buffers_.Wait(deadline_, taken > 0);
  }

  LOGF("closing avro files");
  // Entries still waiting go into the current file, up to kDrainLimit of them.
  size_t drained = 0;
  buffers_.Collect([this, &drained](std::string_view records, size_t) {
    ForEachRecord(records, [this, &drained](std::string_view r) {
      if (drained++ < kDrainLimit) {
        encode(current_, r);
      } else {
        dropped_.Increment();
      }
    });
  });

  std::vector<FilePtr> files;
  {
    std::lock_guard<std::mutex> files_lock(files_mu_);
    files = open_files_;
  }
  for (auto it = files.rbegin(); it != files.rend(); ++it) {  // oldest first, current last
    (void)closeFile(*it);  // failures are counted and logged by closeFile
  }
  current_.reset();
}

}  // namespace querylog
