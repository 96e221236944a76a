// Status files: decoding and the load/lookup/close of one file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "applog/log.h"
#include "base/text_forms.h"
#include "health/health.h"

namespace health {

namespace {

using Json = nlohmann::json;

// The low byte of a decimal integer written as text ("-"? digits), for integers
// too long for 64 bits; negative values give the low byte of their two's complement.
StatusType LowByteOfDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  unsigned mod = 0;
  for (char c : text) mod = (mod * 10 + static_cast<unsigned>(c - '0')) % 256;
  if (negative) mod = (256 - mod) % 256;
  return static_cast<StatusType>(mod);
}

bool IsDecimalInteger(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Builds StatusFileData straight from the parser's events. Nothing deeper than
// the top object is accepted, so nesting never goes past one level.
class StatusFileSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StatusFileData data;
  std::string error;

  bool null() {
    if (!InObject("null")) return false;
    data.insert_or_assign(key_, Service{});
    return true;
  }
  bool boolean(bool v) { return Refuse(v ? "true" : "false", "boolean"); }
  bool number_integer(number_integer_t v) {
    // Conversion to an unsigned type keeps the low byte of the two's complement.
    return Set(static_cast<StatusType>(v), "number");
  }
  bool number_unsigned(number_unsigned_t v) { return Set(static_cast<StatusType>(v), "number"); }
  bool number_float(number_float_t, const string_t& text) {
    // Integers beyond 64 bits reach here too; fractions and exponent forms are refused.
    if (IsDecimalInteger(text)) return Set(LowByteOfDecimal(text), "number");
    return Refuse(text, "number");
  }
  bool string(string_t& v) { return Refuse(base::Quote(v), "string"); }
  bool binary(binary_t&) { return Refuse("binary", "binary"); }
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return Refuse("{...}", "object");
  }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    depth_ = 0;
    return true;
  }
  bool start_array(std::size_t) { return Refuse("[...]", "array"); }
  bool end_array() { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error = std::string(what);
    return false;
  }

 private:
  bool InObject(std::string_view kind) {
    if (depth_ == 1) return true;
    error = fmt::format("expected a JSON object of service statuses, got {}", kind);
    return false;
  }
  bool Set(StatusType s, std::string_view kind) {
    if (!InObject(kind)) return false;
    data.insert_or_assign(key_, Service{s});
    return true;
  }
  bool Refuse(std::string_view value, std::string_view kind) {
    if (!InObject(kind)) return false;
    error =
        fmt::format("service {}: status {} is not an integer ({})", base::Quote(key_), value, kind);
    return false;
  }

  int depth_ = 0;
  std::string key_;
};

// Reads a whole regular file of at most kMaxStatusFileBytes; `modified` gets its
// modification time as soon as the file could be examined.
base::Result<std::string> ReadStatusFile(const std::string& path,
                                         std::chrono::system_clock::time_point& modified) {
  // O_NONBLOCK: a FIFO named like a status file must not hang the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Errorf("stat {}: {}", path, std::strerror(errno));
  modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (!S_ISREG(st.st_mode)) return base::Errorf("read {}: not a regular file", path);
  if (static_cast<uint64_t>(st.st_size) > kMaxStatusFileBytes) {
    return base::Errorf("read {}: file larger than {} bytes", path, kMaxStatusFileBytes);
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      // The file grew while being read.
      if (out.size() > kMaxStatusFileBytes) {
        return base::Errorf("read {}: file larger than {} bytes", path, kMaxStatusFileBytes);
      }
      out.resize(std::min(out.size() * 2, kMaxStatusFileBytes + 1));
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("read {}: {}", path, std::strerror(errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace

base::Result<StatusFileData> ParseStatusFile(std::string_view text) {
  StatusFileSax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception& e) {
    // The parser reports through parse_error; this only guards against a throw
    // from inside the library (e.g. allocation failure).
    return base::Errorf("{}", e.what());
  }
  if (!ok) return base::Error::New(sax.error.empty() ? "invalid status file" : sax.error);
  return std::move(sax.data);
}

base::Error StatusFile::Load(const std::string& path) {
  std::chrono::system_clock::time_point modified{};
  base::Result<StatusFileData> data = [&]() -> base::Result<StatusFileData> {
    auto text = ReadStatusFile(path, modified);
    if (!text.ok()) return text.error();
    return ParseStatusFile(*text);
  }();
  if (!data.ok()) {
    std::unique_lock lock(mu_);
    if (modified != std::chrono::system_clock::time_point{}) modified_ = modified;
    error_ = data.error().Message();
    // A file that cannot even be examined counts as one version (no time).
    if (failed_reads_ == 0 || modified != failed_modified_) {
      failed_modified_ = modified;
      failed_reads_ = 0;
      failure_reported_ = false;
    }
    ++failed_reads_;
    return data.error();
  }
  std::map<StatusType, size_t> counts;
  for (const auto& [service, entry] : *data) ++counts[entry.Status];
  std::optional<StatusFileData> old(std::move(*data));
  {
    std::unique_lock lock(mu_);
    m_.swap(old);
    modified_ = modified;
    data_modified_ = modified;
    loaded_ = true;
    counts_.swap(counts);
    error_.clear();
    failed_reads_ = 0;
    failure_reported_ = false;
  }
  // The old data is freed here, after the lock is released.
  return {};
}

FileStatus StatusFile::Describe() const {
  std::shared_lock lock(mu_);
  FileStatus out;
  out.modified = modified_;
  // A closed file has no statuses in force.
  out.loaded = loaded_ && m_.has_value();
  if (out.loaded) out.services = counts_;
  out.error = error_;
  out.stale = out.loaded && stale_;
  out.errors = errors_;
  return out;
}

void StatusFile::Age(std::chrono::system_clock::time_point now, std::chrono::nanoseconds max_age) {
  std::unique_lock lock(mu_);
  const auto oldest = std::min(data_modified_, modified_);
  stale_ = loaded_ && max_age.count() > 0 && now - oldest > max_age;
}

bool StatusFile::TakeFailureReport(int reads) {
  std::unique_lock lock(mu_);
  if (failed_reads_ < reads || failure_reported_) return false;
  failure_reported_ = true;
  ++errors_;
  return true;
}

base::Error StatusFile::Reload() {
  if (filename_.empty()) return {};
  return Load(filename_);
}

void StatusFile::Close() {
  std::optional<StatusFileData> old;
  std::unique_lock lock(mu_);
  m_.swap(old);
  lock.unlock();
}

ServiceStatus StatusFile::Find(std::string_view service) const {
  std::shared_lock lock(mu_);
  if (!m_) return {};
  if (auto it = m_->find(service); it != m_->end()) return {it->second.Status, false, stale_};
  return {kStatusUnknown, true, stale_};
}

}  // namespace health
