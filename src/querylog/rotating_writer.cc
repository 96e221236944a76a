#include "querylog/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "applog/log.h"
#include "base/strings.h"
#include "querylog/os_error.h"

namespace querylog {

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int64_t kDefaultMaxSizeMB = 100;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kNewFileMode = 0600;
constexpr std::string_view kCompressSuffix = ".gz";

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExtOf(const std::string& base) {
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// Creates `path` and its missing parents with mode 0755; an existing directory is fine.
// Returns 0 or the errno of the failed step; `failed` names the path that failed.
int MkdirAll(const std::string& path, std::string& failed) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    failed = path;
    return ENOTDIR;
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (int err = MkdirAll(trimmed.substr(0, slash), failed); err != 0) return err;
  }
  if (mkdir(trimmed.c_str(), kDirMode) != 0) {
    const int err = errno;
    if (lstat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    failed = trimmed;
    return err;
  }
  return 0;
}

// Reads `n` digits (exactly n when `fixed`, else 1 to n) from `s` at `i`.
bool ReadNumber(std::string_view s, size_t& i, size_t n, bool fixed, int& out) {
  size_t k = 0;
  out = 0;
  while (k < n && i + k < s.size() && s[i + k] >= '0' && s[i + k] <= '9') {
    out = out * 10 + (s[i + k] - '0');
    ++k;
  }
  if (k == 0 || (fixed && k != n)) return false;
  i += k;
  return true;
}

bool Expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Parses the time of a rotated name, 2006-01-02T15-04-05.000, into a number that
// orders like the time itself. False when the text is not such a time.
bool ParseBackupTime(std::string_view s, int64_t& key) {
  size_t i = 0;
  int year, month, day, hour, minute, second, millis;
  if (!ReadNumber(s, i, 4, true, year) || !Expect(s, i, '-') || !ReadNumber(s, i, 2, true, month) ||
      !Expect(s, i, '-') || !ReadNumber(s, i, 2, true, day) || !Expect(s, i, 'T') ||
      !ReadNumber(s, i, 2, false, hour) || !Expect(s, i, '-') ||
      !ReadNumber(s, i, 2, true, minute) || !Expect(s, i, '-') ||
      !ReadNumber(s, i, 2, true, second)) {
    return false;
  }
  if (i >= s.size() || (s[i] != '.' && s[i] != ',')) return false;
  ++i;
  if (!ReadNumber(s, i, 3, true, millis) || i != s.size()) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
  const int days_in_month = kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0);
  if (day < 1 || day > days_in_month) return false;
  key = ((((((int64_t{year} * 13 + month) * 32 + day) * 24 + hour) * 60 + minute) * 60 + second) *
         1000) +
        millis;
  return true;
}

// Megabytes to bytes: 0 (and a meaningless negative size) means 100 megabytes; sizes
// beyond what a file offset can hold are capped.
int64_t MaxBytesFor(int64_t max_size_mb) {
  if (max_size_mb <= 0) max_size_mb = kDefaultMaxSizeMB;
  return std::min(max_size_mb, INT64_MAX / kMegabyte) * kMegabyte;
}

}  // namespace

RotatingWriter::RotatingWriter(std::string filename, int64_t max_size_mb, int64_t keep, Clock now,
                               IO io)
    : filename_(std::move(filename)),
      dir_(DirOf(filename_)),
      prefix_([this] {
        const std::string base = BaseOf(filename_);
        return base.substr(0, base.size() - ExtOf(base).size()) + "-";
      }()),
      ext_(ExtOf(BaseOf(filename_))),
      max_bytes_(MaxBytesFor(max_size_mb)),
      keep_(keep),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      io_{io.write ? std::move(io.write)
                   : [](int fd, const void* buf, size_t len) { return ::write(fd, buf, len); },
          io.truncate ? std::move(io.truncate)
                      : [](int fd, off_t length) { return ::ftruncate(fd, length); }} {}

RotatingWriter::~RotatingWriter() {
  (void)Close();
  {
    std::lock_guard<std::mutex> lock(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
}

namespace {

// The end of the line that starts at `pos` (after its line feed; the end of `data` for
// a last line without one).
size_t LineEnd(std::string_view data, size_t pos) {
  const size_t nl = data.find('\n', pos);
  return nl == std::string_view::npos ? data.size() : nl + 1;
}

// The lines of `data` from `pos` on (a last one without a line feed counts).
size_t CountLines(std::string_view data, size_t pos) {
  if (pos >= data.size()) return 0;
  size_t n = 0;
  for (size_t k = pos; k < data.size(); k = LineEnd(data, k)) ++n;
  return n;
}

}  // namespace

base::Error RotatingWriter::Write(std::string_view data, size_t* lost) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t lost_lines = 0;
  bool kept = false;  // the rest of a line waits in unfinished_
  base::Error result = [&]() -> base::Error {
    if (!unfinished_.empty() && fd_ >= 0) {
      size_t written = 0;
      base::Error err = writeAll(unfinished_, written);
      unfinished_.erase(0, written);
      if (err) {
        lost_lines = CountLines(data, 0);
        return err;
      }
    }
    base::Error refused;  // a line too long for any file; the others still go
    size_t pos = 0;
    while (pos < data.size()) {
      const size_t first_len = LineEnd(data, pos) - pos;
      if (static_cast<int64_t>(first_len) > max_bytes_) {
        refused =
            base::Errorf("write length {} exceeds maximum file size {}", first_len, max_bytes_);
        ++lost_lines;
        pos += first_len;
        continue;
      }
      if (fd_ < 0) {
        // The rest of a line could only go into the file it began in.
        unfinished_.clear();
        if (base::Error err = openExistingOrNew(first_len)) {
          lost_lines += CountLines(data, pos);
          return err;
        }
      }
      if (size_ + static_cast<int64_t>(first_len) > max_bytes_) {
        if (base::Error err = rotate()) {
          lost_lines += CountLines(data, pos);
          return err;
        }
      }
      // The whole lines that fit below the limit go out in one write.
      const auto room = static_cast<size_t>(max_bytes_ - size_);
      size_t end = data.size();
      if (end - pos > room) end = data.rfind('\n', pos + room - 1) + 1;
      const std::string_view run = data.substr(pos, end - pos);
      size_t written = 0;
      if (base::Error err = writeAll(run, written)) {
        // Lines that went out whole stay; the one cut short is cut back, or its rest
        // kept for next time when the file cannot be cut.
        const size_t nl = written == 0 ? std::string_view::npos : run.rfind('\n', written - 1);
        const size_t whole = nl == std::string_view::npos ? 0 : nl + 1;
        const std::string_view cut = run.substr(whole, LineEnd(run, whole) - whole);
        kept = rollBack(cut, written - whole);
        lost_lines += CountLines(data, pos + whole) - (kept ? 1 : 0);
        return err;
      }
      pos = end;
    }
    return refused;
  }();
  noteOutcome(result, lost_lines, kept);
  if (lost != nullptr) *lost = lost_lines;
  return result;
}

base::Error RotatingWriter::writeAll(std::string_view data, size_t& written) {
  written = 0;
  while (written < data.size()) {
    const ssize_t n = io_.write(fd_, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // write(2) returns 0 only for an empty write; treat it as a full disk, never spin.
    if (n <= 0) return base::Error::New(PathErrorText("write", filename_, n < 0 ? errno : ENOSPC));
    written += static_cast<size_t>(n);
    size_ += n;
  }
  return {};
}

bool RotatingWriter::rollBack(std::string_view line, size_t written) {
  if (written == 0) return false;
  // The line began `written` bytes before the end the write left (O_APPEND: the offset
  // is the end), which is not size_ when someone else has cut the file meanwhile (a
  // rotation by copy and truncate): cutting to size_ would then fill it with zeros.
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  const int64_t line_start =
      (end >= 0 ? static_cast<int64_t>(end) : size_) - static_cast<int64_t>(written);
  // Cutting a file never needs space, so this works on a full disk.
  if (line_start >= 0 && io_.truncate(fd_, line_start) == 0) {
    size_ -= static_cast<int64_t>(written);
    return false;
  }
  unfinished_.assign(line.substr(written));
  return true;
}

void RotatingWriter::noteOutcome(const base::Error& err, size_t lost, bool kept) {
  if (err) {
    if (!failing_) LOGF("query log {}: writes failing, entries dropped: {}", filename_, err);
    failing_ = true;
    lost_ += lost;
    return;
  }
  // A line whose rest still waits is not written yet.
  if (!failing_ || kept || !unfinished_.empty()) return;
  LOGF("query log {}: writing again; {} entries were dropped", filename_, lost_);
  failing_ = false;
  lost_ = 0;
}

base::Error RotatingWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  return closeFile();
}

base::Error RotatingWriter::closeFile() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return base::Error::New(PathErrorText("close", filename_, errno));
  return {};
}

base::Error RotatingWriter::openExistingOrNew(size_t write_len) {
  scheduleCleanup();
  struct stat st {};
  if (stat(filename_.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return openNew();
    return base::Errorf("error getting log file info: {}", PathErrorText("stat", filename_, err));
  }
  // A file that the next line would fill is rotated before it is used again.
  if (st.st_size + static_cast<int64_t>(write_len) >= max_bytes_) return rotate();
  const int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();  // unusable as it is: move it aside and start afresh
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

base::Error RotatingWriter::openNew() {
  std::string failed;
  if (int err = MkdirAll(dir_, failed); err != 0) {
    return base::Errorf("can't make directories for new logfile: {}",
                        PathErrorText("mkdir", failed, err));
  }
  mode_t mode = kNewFileMode;
  struct stat st {};
  const bool existed = stat(filename_.c_str(), &st) == 0;
  if (existed) {
    mode = st.st_mode & 07777;
    const std::string backup = backupName();
    if (::rename(filename_.c_str(), backup.c_str()) != 0) {
      const int err = errno;
      return base::Errorf("can't rename log file: rename {} {}: {}", filename_, backup,
                          base::ErrnoText(err));
    }
  }
  // O_TRUNC: should someone have created the file since it was moved, start it afresh.
  // O_APPEND, as for a file opened again: when the file is cut back by someone else (a
  // rotation by copy and truncate), lines go on at its new end, never after a hole.
  const int fd =
      ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    return base::Errorf("can't open new logfile: {}", PathErrorText("open", filename_, errno));
  }
  if (existed) {
    struct stat now {};
    // Keep the owner of the file moved aside; a log line matters more than the owner,
    // so a refused change of owner is not an error.
    if (fstat(fd, &now) == 0 && (now.st_uid != st.st_uid || now.st_gid != st.st_gid)) {
      (void)fchown(fd, st.st_uid, st.st_gid);
    }
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

base::Error RotatingWriter::rotate() {
  if (base::Error err = closeFile()) return err;
  if (base::Error err = openNew()) return err;
  scheduleCleanup();
  return {};
}

std::string RotatingWriter::backupName() const {
  const auto t = now_();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  int64_t frac = ms.count() % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}/{}{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", dir_, prefix_,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     frac, ext_);
}

void RotatingWriter::scheduleCleanup() {
  if (keep_ <= 0) return;  // nothing is ever removed
  std::lock_guard<std::mutex> lock(cleanup_mu_);
  cleanup_pending_ = true;
  if (!cleanup_thread_.joinable()) cleanup_thread_ = std::thread([this] { cleanupLoop(); });
  cleanup_cv_.notify_all();
}

void RotatingWriter::WaitForCleanup() {
  std::unique_lock<std::mutex> lock(cleanup_mu_);
  cleanup_cv_.wait(lock, [this] { return !cleanup_pending_ && !cleanup_running_; });
}

void RotatingWriter::cleanupLoop() {
  std::unique_lock<std::mutex> lock(cleanup_mu_);
  for (;;) {
    cleanup_cv_.wait(lock, [this] { return cleanup_pending_ || stopping_; });
    if (stopping_) return;
    cleanup_pending_ = false;
    cleanup_running_ = true;
    lock.unlock();
    cleanupOnce();
    lock.lock();
    cleanup_running_ = false;
    cleanup_cv_.notify_all();
  }
}

void RotatingWriter::cleanupOnce() {
  DIR* d = opendir(dir_.c_str());
  if (d == nullptr) return;
  struct Rotated {
    int64_t key;
    std::string name;
  };
  std::vector<Rotated> rotated;
  while (const dirent* ent = readdir(d)) {
    const std::string_view name = ent->d_name;
    bool regular = ent->d_type == DT_REG;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular =
          fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular || !name.starts_with(prefix_)) continue;
    std::string_view rest = name.substr(prefix_.size());
    int64_t key = 0;
    bool match =
        rest.ends_with(ext_) && ParseBackupTime(rest.substr(0, rest.size() - ext_.size()), key);
    if (!match) {
      const std::string gz_ext = ext_ + std::string(kCompressSuffix);
      match = rest.ends_with(gz_ext) &&
              ParseBackupTime(rest.substr(0, rest.size() - gz_ext.size()), key);
    }
    if (match) rotated.push_back({key, std::string(name)});
  }
  closedir(d);
  if (static_cast<int64_t>(rotated.size()) <= keep_) return;

  std::sort(rotated.begin(), rotated.end(),
            [](const Rotated& a, const Rotated& b) { return a.key > b.key; });  // newest first
  // A rotated file and its compressed copy count once.
  std::set<std::string> preserved;
  for (const Rotated& r : rotated) {
    std::string_view base = r.name;
    if (base.ends_with(kCompressSuffix)) base.remove_suffix(kCompressSuffix.size());
    preserved.emplace(base);
    if (static_cast<int64_t>(preserved.size()) > keep_) {
      (void)::unlink((dir_ + "/" + r.name).c_str());
    }
  }
}

}  // namespace querylog
