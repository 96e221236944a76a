#include "zones/directory.h"

#include <dirent.h>
#include <fcntl.h>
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
#include <vector>

#include "applog/log.h"
#include "base/strings.h"
#include "zones/picker.h"

namespace zones {

namespace {

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

FileStamp stampOf(const struct stat& st) {
  return FileStamp{st.st_mtim, st.st_ctim, static_cast<int64_t>(st.st_size),
                   static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev)};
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

bool FileStamp::operator==(const FileStamp& o) const {
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return same(mtime, o.mtime) && same(ctime, o.ctime) && size == o.size && inode == o.inode &&
         device == o.device;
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
  r.err = r.directory->Reload();
  return r;
}

void ZoneDirectory::Run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    bool logged = false;
    if (auto err = reload(logged); err && !logged) LOGF("error reading zones: {}", err);
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, std::chrono::seconds(kReloadIntervalSeconds), [] { return false; });
  }
}

void ZoneDirectory::setupTarvoskZone() {
  std::shared_ptr<Zone> z = NewZone(kTarvoskZone);
  // A bare apex: no records, no TTL and no host limit of its own.
  Label& apex = z->AddLabel("");
  apex.MaxHosts = 0;
  apex.Ttl = 0;
  apex.Closest = false;
  z->addSOA();
  addZone(std::string(kTarvoskZone), std::move(z));
}

void ZoneDirectory::addZone(const std::string& name, std::shared_ptr<Zone> zone) {
  auto old = zones_.find(name);
  SetupMetrics(*zone, old != zones_.end() ? old->second.get() : nullptr);
  setupHealthTests(*zone, statuses_);
  std::shared_ptr<const Zone> registered = std::move(zone);
  zones_.insert_or_assign(name, registered);
  reg_.Add(name, std::move(registered));
}

base::Error ZoneDirectory::Reload() {
  bool logged = false;
  return reload(logged);
}

base::Error ZoneDirectory::reload(bool& logged) {
  base::Error err = scan(logged);
  status_.Publish();
  return err;
}

base::Error ZoneDirectory::scan(bool& logged) {
  auto listing = listDirectory(path_);
  if (!listing.ok()) return base::Errorf("could not read '{}': {}", path_, listing.error());

  std::set<std::string, std::less<>> seen;
  std::map<std::string, std::string, std::less<>> seen_file;  // zone name -> file name
  std::set<std::string, std::less<>> ignored;                 // files that repeat a zone name
  base::Error pass_err;

  for (const dirEntry& entry : *listing) {
    const std::string& file = entry.name;
    if (!endsWithJson(file) || file.front() == '.') continue;
    const std::string full = joinPath(path_, file);

    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0)
      return base::Errorf("lstat {}: {}", full, base::ErrnoText(errno));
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

    const FileStamp stamp = stampOf(st);
    auto rec = files_.find(name);
    if (rec != files_.end() && rec->second.stamp == stamp &&
        before(stamp.ctime, rec->second.read_at)) {
      continue;
    }
    // A file whose last read failed is read on every pass, and one changed within the
    // tick of its last read once more; only a change of content is reported.
    const bool again = rec != files_.end() && rec->second.failed_stamp == stamp;
    const bool quiet = again || (rec != files_.end() && rec->second.stamp == stamp);
    if (rec == files_.end()) {
      LOGF("Reading new file {}\n", file);
      rec = files_.emplace(name, ZoneFileState{}).first;
    } else if (!quiet) {
      LOGF("Reloading {}\n", file);
    }
    ZoneFileState& state = rec->second;
    // A failure already reported for this stamp and content is passed over in silence.
    const auto failed = [&](const base::Error& err, std::string digest) {
      if (again && digest == state.failed_hash) return;
      pass_err = base::Wrapf(err, "error reading zone '{}': {}", name, err);
      LOGF("{}", pass_err);
      status_.Failed(name, pass_err.Message());
      state.failed_stamp = stamp;
      state.failed_hash = std::move(digest);
    };

    // Read once: the digest and the zone come from the same bytes.
    timespec read_at{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &read_at);
    auto data = ReadZoneFileData(full);
    if (!data.ok()) {
      failed(data.error(), "");
      continue;
    }
    std::string digest = sha256Hex(data->bytes);
    if (again && digest == state.failed_hash) continue;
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

    std::shared_ptr<Zone> zone = NewZone(name);
    if (auto err = zone->ReadZoneData(full, *data, options_.max_labels)) {
      failed(err, std::move(digest));
      continue;
    }
    state.stamp = stamp;
    state.read_at = read_at;
    state.hash = std::move(digest);
    state.failed_stamp.reset();
    state.failed_hash.clear();
    addZone(name, zone);
    status_.Loaded(name, *zone, state.hash, std::chrono::system_clock::now());
  }

  for (auto it = zones_.begin(); it != zones_.end();) {
    const std::string name = it->first;
    if (name == kTarvoskZone || seen.contains(name)) {
      ++it;
      continue;
    }
    LOGF("Removing zone {}", it->second->Origin);
    it->second->Close();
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
  // Zone errors are logged where they happen; only the listing's needs the caller.
  logged = static_cast<bool>(pass_err);
  return pass_err;
}

}  // namespace zones
