#include "zones/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "base/strings.h"
#include "zones/picker.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's call (sanitizer/allocator_interface.h, which g++ does not ship).
extern "C" void __sanitizer_purge_allocator();
#endif

namespace zones {

namespace {

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct dirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The directory's entries in file-name order, without "." and "..".
base::Result<std::vector<dirEntry>> listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return base::Errorf("open {}: {}", path, base::ErrnoText(errno));
  std::vector<dirEntry> entries;
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), d->d_type});
    errno = 0;
  }
  const int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return base::Errorf("readdirent {}: {}", path, base::ErrnoText(read_errno));
  std::sort(entries.begin(), entries.end(),
            [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return entries;
}

bool endsWithJson(std::string_view name) { return base::HasSuffixFoldAscii(name, ".json"); }

// Joins a directory and a file name as the operator wrote the directory.
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Gives the allocator's free memory back to the system.
void giveBackMemory() {
  ::malloc_trim(0);
#if defined(__SANITIZE_ADDRESS__)
  // In an AddressSanitizer build its allocator holds the freed memory (in quarantine and
  // in its own free lists), which malloc_trim does not reach.
  __sanitizer_purge_allocator();
#endif
}

}  // namespace

std::string zoneNameFromFile(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  return base::AsciiLower(dot == std::string_view::npos ? file_name : file_name.substr(0, dot));
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string sha256File(const std::string& path) {
  auto data = ReadZoneFileData(path);
  return data.ok() ? sha256Hex(data->bytes) : std::string();
}

// One zone file's bytes being parsed. The pass that read them fills in everything above
// `thread`; the thread that parses writes `zone`, `err` and `done` under `mu`, and the
// directory reads them once `done` is set.
struct ZoneDirectory::load {
  std::string name;
  std::string file;    // the file name, for log lines
  std::string path;    // names the file in errors
  ZoneFileData data;   // the bytes the pass read; freed once parsed
  std::string digest;  // of `data.bytes`
  FileStamp stamp;     // of the file when the pass read it
  timespec read_at{};  // when the pass read it
  bool big = false;    // a big file (DirectoryOptions::big_file_bytes)
  // The file went away while it was read: its zone is not installed.
  bool gone = false;
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<Zone> zone;
  base::Error err;

  // Parses the bytes into a fresh zone.
  void Read(const DirectoryOptions& options) {
    if (options.before_read) options.before_read(name);
    std::shared_ptr<Zone> z = NewZone(name);
    base::Error e = z->ReadZoneData(path, data, options.max_labels, options.geo.get());
    std::string().swap(data.bytes);
    std::lock_guard lock(mu);
    zone = std::move(z);
    err = std::move(e);
    done = true;
    cv.notify_all();
  }
  // Whether the parse ended within `d`.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return done; });
  }
  bool Done() {
    std::lock_guard lock(mu);
    return done;
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }
};

ZoneDirectory::~ZoneDirectory() {
  for (auto& [name, l] : loading_) l->Join();
}

ZoneDirectory::ZoneDirectory(std::string path, RegistrationAPI& reg,
                             std::shared_ptr<health::StatusTable> statuses,
                             DirectoryOptions options)
    : reg_(reg), statuses_(std::move(statuses)), options_(options), path_(std::move(path)) {}

NewZoneDirectoryResult NewZoneDirectory(std::string path, RegistrationAPI& reg,
                                        std::shared_ptr<health::StatusTable> statuses,
                                        DirectoryOptions options) {
  NewZoneDirectoryResult r;
  r.directory = std::make_unique<ZoneDirectory>(std::move(path), reg, std::move(statuses), options);
  r.directory->setupTarvoskZone();
  bool logged = false;
  r.err = r.directory->reload(/*wait=*/true, logged);
  return r;
}

void ZoneDirectory::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    bool logged = false;
    if (auto err = reload(/*wait=*/false, logged); err && !logged) {
      LOGF("error reading zones: {}", err);
    }
    const auto next = std::chrono::steady_clock::now() + options_.pass_interval;
    while (!stop.stop_requested()) {
      // While zones are leaving, the pause is cut into steps that free them.
      const auto now = std::chrono::steady_clock::now();
      if (now >= next) break;
      const auto step = leaving_.empty() && !reg_holds_
                            ? next
                            : std::min(next, now + std::chrono::milliseconds(kReclaimMillis));
      std::unique_lock lock(wake_mu_);
      if (!wake_cv_.wait_until(lock, stop, step, [&] { return load_ended_; })) {
        lock.unlock();
        releaseFreed();
        continue;
      }
      load_ended_ = false;
      lock.unlock();
      // A failed load's error is logged as the load is installed.
      (void)FinishLoads();
    }
  }
}

std::shared_ptr<ZoneDirectory::load> ZoneDirectory::startLoad(
    const std::string& name, const std::string& file, const std::string& path, ZoneFileData data,
    std::string digest, const FileStamp& stamp, const timespec& read_at) {
  auto l = std::make_shared<load>();
  l->name = name;
  l->file = file;
  l->path = path;
  l->big = data.bytes.size() >= options_.big_file_bytes;
  l->data = std::move(data);
  l->digest = std::move(digest);
  l->stamp = stamp;
  l->read_at = read_at;
  try {
    l->thread = std::thread([this, l] {
      l->Read(options_);
      std::lock_guard lock(wake_mu_);
      load_ended_ = true;
      wake_cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    LOGF("Reading {} without a thread of its own: {}", file, e.what());
    l->Read(options_);
  }
  return l;
}

base::Error ZoneDirectory::finishLoad(load& l) {
  l.Join();
  if (l.big) big_read_ = true;
  // A file still present has its record; a load whose file went away is `gone`.
  auto rec = files_.find(l.name);
  if (l.gone || rec == files_.end()) return {};
  ZoneFileState& state = rec->second;
  if (l.err) {
    // The pass passes over a failure already recorded for this stamp and content, so
    // this one is new: logged once, and the file is read again on every pass.
    base::Error err = base::Wrapf(l.err, "error reading zone '{}': {}", l.name, l.err);
    LOGF("{}", err);
    status_.Failed(l.name, err.Message());
    state.failed_stamp = l.stamp;
    state.failed_hash = std::move(l.digest);
    state.failed_read_at = l.read_at;
    return err;
  }
  leaving(l.name);
  state.stamp = l.stamp;
  state.read_at = l.read_at;
  state.hash = std::move(l.digest);
  state.failed_stamp.reset();
  state.failed_hash.clear();
  state.big = l.big;
  std::shared_ptr<ZoneStats> stats = addZone(l.name, l.zone);
  status_.Loaded(l.name, *l.zone, state.hash, std::chrono::system_clock::now(), std::move(stats));
  l.zone.reset();
  return {};
}

base::Error ZoneDirectory::FinishLoads() {
  base::Error err = finishEnded();
  status_.Publish();
  return err;
}

base::Error ZoneDirectory::finishEnded() {
  base::Error last;
  for (auto it = loading_.begin(); it != loading_.end();) {
    if (!it->second->Done()) {
      ++it;
      continue;
    }
    if (auto err = finishLoad(*it->second)) last = err;
    it = loading_.erase(it);
  }
  releaseFreed();
  return last;
}

base::Error ZoneDirectory::WaitForLoads() {
  base::Error last;
  for (auto& [name, l] : loading_) {
    l->Join();
    if (auto err = finishLoad(*l)) last = err;
  }
  loading_.clear();
  releaseFreed();
  status_.Publish();
  return last;
}

std::vector<std::string> ZoneDirectory::Loading() const {
  std::vector<std::string> names;
  for (const auto& [name, l] : loading_) names.push_back(name);
  return names;
}

void ZoneDirectory::leaving(const std::string& name) {
  auto zone = zones_.find(name);
  if (zone == zones_.end()) return;
  auto rec = files_.find(name);
  leaving_.push_back({zone->second, rec != files_.end() && rec->second.big});
}

void ZoneDirectory::releaseFreed() {
  reg_holds_ = reg_.Reclaim();
  bool big_freed = false;
  // Only the directory holds a zone whose count is 1, and nobody can take a new
  // reference from it: it is destroyed here, on this thread.
  std::erase_if(leaving_, [&](leavingZone& z) {
    if (z.zone.use_count() != 1) return false;
    big_freed = big_freed || z.big;
    z.zone.reset();
    return true;
  });
  if (!big_freed && !big_read_) return;
  big_read_ = false;
  if (options_.release_memory) {
    options_.release_memory();
  } else {
    giveBackMemory();
  }
}

void ZoneDirectory::setupTarvoskZone() {
  std::shared_ptr<Zone> z = NewZone(kTarvoskZone);
  // A bare apex: no records, no TTL and no host limit of its own.
  Label& apex = z->AddLabel("");
  apex.MaxHosts = 0;
  apex.Ttl = 0;
  apex.Closest = false;
  z->AddSOA();
  addZone(std::string(kTarvoskZone), std::move(z));
}

std::shared_ptr<ZoneStats> ZoneDirectory::addZone(const std::string& name,
                                                  std::shared_ptr<Zone> zone) {
  std::shared_ptr<ZoneStats>& stats = stats_[name];
  if (!stats) stats = std::make_shared<ZoneStats>();
  setupHealthTests(*zone, statuses_);
  std::shared_ptr<const Zone> registered = std::move(zone);
  zones_.insert_or_assign(name, registered);
  reg_.Add(name, std::move(registered), stats);
  return stats;
}

std::shared_ptr<ZoneStats> ZoneDirectory::StatsOf(std::string_view name) const {
  const auto it = stats_.find(name);
  return it == stats_.end() ? nullptr : it->second;
}

base::Error ZoneDirectory::Reload() {
  bool logged = false;
  return reload(/*wait=*/false, logged);
}

base::Error ZoneDirectory::reload(bool wait, bool& logged) {
  base::Error err = scan(wait, logged);
  status_.Publish();
  return err;
}

base::Error ZoneDirectory::scan(bool wait, bool& logged) {
  // Loads that ended since the last pass: their errors are logged as they are installed.
  base::Error pass_err = finishEnded();
  logged = static_cast<bool>(pass_err);
  auto listing = listDirectory(path_);
  if (!listing.ok()) {
    logged = false;
    return base::Errorf("could not read '{}': {}", path_, listing.error());
  }

  std::set<std::string, std::less<>> seen;
  std::map<std::string, std::string, std::less<>> seen_file;  // zone name -> file name
  std::set<std::string, std::less<>> ignored;                 // files that repeat a zone name

  for (const dirEntry& entry : *listing) {
    const std::string& file = entry.name;
    if (!endsWithJson(file) || file.front() == '.') continue;
    const std::string full = joinPath(path_, file);

    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      logged = false;
      return base::Errorf("lstat {}: {}", full, base::ErrnoText(errno));
    }
    // A symbolic link counts as a file, whatever it points to.
    if (S_ISDIR(st.st_mode)) continue;

    const std::string name = zoneNameFromFile(file);
    if (auto it = seen_file.find(name); it != seen_file.end()) {
      if (!ignored_.contains(file)) {
        LOGF("Ignoring {}: zone '{}' is already read from {}", file, name, it->second);
      }
      ignored.insert(file);
      continue;
    }
    seen.insert(name);
    seen_file.emplace(name, file);
    // Still being read: looked at again once that load has ended.
    if (loading_.contains(name)) continue;

    const FileStamp stamp = FileStamp::Of(st);
    auto rec = files_.find(name);
    if (rec != files_.end() && rec->second.stamp == stamp &&
        before(stamp.ctime, rec->second.read_at)) {
      continue;
    }
    // A file whose last read failed is not read again while it stays as it was then; one
    // that could not be read at all (no digest) is tried on every pass (a dangling link
    // whose target may come), and one changed within the tick of its last read once
    // more. Only a change of content is reported.
    const bool again = rec != files_.end() && rec->second.failed_stamp == stamp;
    if (again && !rec->second.failed_hash.empty() &&
        before(stamp.ctime, rec->second.failed_read_at)) {
      continue;
    }
    const bool quiet = again || (rec != files_.end() && rec->second.stamp == stamp);
    if (rec == files_.end()) {
      LOGF("Reading new file {}\n", file);
      rec = files_.emplace(name, ZoneFileState{}).first;
    } else if (!quiet) {
      LOGF("Reloading {}\n", file);
    }
    ZoneFileState& state = rec->second;
    // Read once: the digest and the zone come from the same bytes.
    timespec read_at{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &read_at);
    // A failure already reported for this stamp and content is passed over in silence.
    const auto failed = [&](const base::Error& err, std::string digest) {
      state.failed_read_at = read_at;
      if (again && digest == state.failed_hash) return;
      pass_err = base::Wrapf(err, "error reading zone '{}': {}", name, err);
      LOGF("{}", pass_err);
      status_.Failed(name, pass_err.Message());
      state.failed_stamp = stamp;
      state.failed_hash = std::move(digest);
    };

    ++state.reads;
    auto data = ReadZoneFileData(full);
    if (!data.ok()) {
      failed(data.error(), "");
      continue;
    }
    std::string digest = sha256Hex(data->bytes);
    if (again && digest == state.failed_hash) {
      state.failed_read_at = read_at;
      continue;
    }
    if (digest == state.hash) {
      if (!quiet) LOGF("Skipping new file {} as hash is unchanged\n", full);
      status_.Settled(name);
      state.stamp = stamp;
      state.read_at = read_at;
      state.failed_stamp.reset();
      state.failed_hash.clear();
      continue;
    }
    if (quiet) LOGF("Reloading {}\n", file);

    // The bytes just read and digested are parsed on a thread of their own; the stamp
    // is recorded when that load ends (finishLoad).
    std::shared_ptr<load> l =
        startLoad(name, file, full, std::move(*data), std::move(digest), stamp, read_at);
    if (!wait && loading_.size() < kMaxLoadsBeside && !l->WaitFor(options_.load_wait)) {
      LOGF("{} still loading after {} ms; the other files go on", file, options_.load_wait.count());
      loading_.emplace(name, std::move(l));
      continue;
    }
    if (auto err = finishLoad(*l)) pass_err = err;
  }

  for (auto it = zones_.begin(); it != zones_.end();) {
    const std::string name = it->first;
    if (name == kTarvoskZone || seen.contains(name)) {
      ++it;
      continue;
    }
    LOGF("Removing zone {}", it->second->Origin);
    leaving(name);
    // Queries still running on the zone add nothing more; a zone of the same name that
    // comes back starts with empty rings.
    if (auto s = stats_.extract(name)) s.mapped()->Close();
    files_.erase(name);
    status_.Removed(name);
    it = zones_.erase(it);
    reg_.Remove(name);
  }
  // A file that is gone is forgotten also when it never loaded (or when it was
  // tarvosk.json), so that it is read again when it comes back, whatever its time stamp.
  ignored_ = std::move(ignored);
  std::erase_if(files_, [&](const auto& rec) {
    const bool gone = !seen.contains(rec.first) && !zones_.contains(rec.first);
    if (gone) status_.Removed(rec.first);
    return gone;
  });
  // A file that went away while it was read: its zone is not installed when the read
  // ends, and the file is read afresh when it comes back.
  for (auto& [name, l] : loading_) {
    if (!seen.contains(name)) l->gone = true;
  }
  releaseFreed();
  // Zone errors are logged where they happen; only the listing's needs the caller.
  logged = static_cast<bool>(pass_err);
  return pass_err;
}

}  // namespace zones
