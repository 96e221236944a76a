// The health directory reader: a pass over the directory every second.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "applog/log.h"
#include "base/strings.h"
#include "health/health.h"
#include "health/statuses.h"

namespace health {

namespace {

bool HasJsonSuffix(std::string_view name) { return base::HasSuffixFoldAscii(name, ".json"); }

// Whether a file of this name is a status file (directories aside), and its key.
bool StatusFileKey(std::string_view name, std::string_view& key) {
  if (!HasJsonSuffix(name) || name.front() == '.') return false;
  key = name.substr(0, name.rfind('.'));
  return true;
}

// The events that show a file under a name: created, renamed in, written.
constexpr uint32_t kAppearEvents = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE;

// The directory's change events, read between passes: which status files appeared.
class AppearWatch {
 public:
  explicit AppearWatch(const std::string& dir) : dir_(dir) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    arm();
  }
  ~AppearWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  AppearWatch(const AppearWatch&) = delete;
  AppearWatch& operator=(const AppearWatch&) = delete;

  // The keys whose files appeared since the last call. Without a watch (the directory
  // missing, inotify refused), none; after lost events, every key of `registry`.
  StringSet Take(const StatusRegistry& registry) {
    StringSet appeared;
    if (wd_ < 0) {
      arm();  // the directory may exist now: events count from here
      return appeared;
    }
    alignas(inotify_event) char buf[4096];
    while (true) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + off, sizeof ev);
        const std::string_view name(ev.len > 0 ? buf + off + sizeof ev : "");
        off += static_cast<ssize_t>(sizeof ev + ev.len);
        if (ev.mask & IN_Q_OVERFLOW) {
          for (std::string& key : registry.Keys()) appeared.insert(std::move(key));
        } else if (ev.mask & IN_IGNORED) {
          wd_ = -1;  // the directory went: watch it again next time
        } else if (std::string_view key;
                   (ev.mask & kAppearEvents) && !(ev.mask & IN_ISDIR) && StatusFileKey(name, key)) {
          appeared.emplace(key);
        }
      }
    }
    return appeared;
  }

 private:
  void arm() {
    if (fd_ >= 0) wd_ = ::inotify_add_watch(fd_, dir_.c_str(), kAppearEvents | IN_ONLYDIR);
  }

  const std::string& dir_;
  int fd_ = -1;
  int wd_ = -1;
};

struct DirEntry {
  std::string name;
  bool is_dir;
};

}  // namespace

base::Error reloadDirectory(StatusRegistry& registry, const std::string& dir,
                            const StringSet& appeared, const Freshness& freshness) {
  namespace fs = std::filesystem;
  std::vector<DirEntry> entries;
  {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      // Follows symbolic links: a link to a directory is skipped like one.
      const bool is_dir = it->is_directory(type_ec);
      entries.push_back({it->path().filename().string(), is_dir});
    }
    if (ec) {
      base::Error err = base::Errorf("could not read '{}': {}", dir, ec.message());
      DirectoryStatus seen_before = *registry.Files();
      seen_before.error = err.Message();
      registry.PublishFiles(std::move(seen_before));
      return err;
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

  StringSet seen;
  DirectoryStatus status;
  base::Error result;
  for (const auto& entry : entries) {
    std::string_view key_text;
    if (entry.is_dir || !StatusFileKey(entry.name, key_text)) continue;
    std::string key(key_text);
    std::shared_ptr<Status> known = registry.Find(key);
    seen.insert(key);
    if (known) {
      // A file that no longer parses keeps its previous statuses (until they are stale);
      // the status page shows why at once, the log once the version proves broken.
      if (base::Error err = known->Reload();
          err && known->TakeFailureReport(kFailedReadsBeforeReport)) {
        LOGF("error loading '{}': {}", entry.name, err);
        result = err;
      }
      known->Age(freshness.now, freshness.max_age);
      status.files.push_back(known->Describe());
      status.files.back().file = entry.name;
      continue;
    }
    auto file = std::make_shared<StatusFile>((fs::path(dir) / entry.name).lexically_normal());
    if (base::Error err = file->Load(file->filename()); err && file->TakeFailureReport(1)) {
      LOGF("error loading '{}': {}", entry.name, err);
      result = err;
    }
    file->Age(freshness.now, freshness.max_age);
    status.files.push_back(file->Describe());
    status.files.back().file = entry.name;
    // Registered even when the first load failed; later passes reload it.
    registry.Add(std::move(key), std::move(file));
  }
  registry.Sweep(seen, appeared, kPassesBeforeRemoval);
  registry.PublishFiles(std::move(status));
  return result;
}

void DirectoryReader(std::stop_token stop, const std::string& dir, ReaderOptions options) {
  AppearWatch watch(dir);
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    const StringSet appeared = watch.Take(*options.registry);
    const Freshness freshness{options.max_age, std::chrono::system_clock::now()};
    if (base::Error err = reloadDirectory(*options.registry, dir, appeared, freshness)) {
      LOGF("loading health data: {}", err);
    }
    if (options.statuses != nullptr) options.statuses->Refresh();
    std::unique_lock lock(mu);
    // Wakes early only when stop is requested.
    cv.wait_for(lock, stop, options.period, [] { return false; });
  }
}

}  // namespace health
