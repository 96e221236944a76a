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

bool laterThan(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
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

std::string sha256File(const std::string& path) {
  // Non-blocking and regular files only: a FIFO named like a zone file must not hang the pass.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  unsigned char buf[64 * 1024];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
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
    if (auto err = Reload()) LOGF("error reading zones: {}", err);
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
  base::Error err = scan();
  status_.Publish();
  return err;
}

base::Error ZoneDirectory::scan() {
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

    auto rec = files_.find(name);
    if (rec != files_.end() && !laterThan(st.st_mtim, rec->second.time)) continue;
    if (rec != files_.end()) {
      LOGF("Reloading {}\n", file);
      rec->second.time = st.st_mtim;
    } else {
      LOGF("Reading new file {}\n", file);
      rec = files_.emplace(name, ZoneFileState{st.st_mtim, ""}).first;
    }

    const std::string digest = sha256File(full);
    if (digest == rec->second.hash) {
      LOGF("Skipping new file {} as hash is unchanged\n", full);
      status_.Settled(name);
      continue;
    }

    std::shared_ptr<Zone> zone = NewZone(name);
    if (auto err = zone->ReadZoneFile(full, options_.max_labels)) {
      pass_err = base::Wrapf(err, "error reading zone '{}': {}", name, err);
      LOGF("{}", pass_err);
      status_.Failed(name, pass_err.Message());
      continue;
    }
    rec->second.hash = digest;
    addZone(name, zone);
    status_.Loaded(name, *zone, digest, std::chrono::system_clock::now());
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
  return pass_err;
}

}  // namespace zones
